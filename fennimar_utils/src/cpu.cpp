/*
 * Works out how many processors this process may use: the size of its affinity mask, lowered by
 * any CPU quota on its cgroup or a parent of it. The inner function takes the mask, the cgroup
 * root and the cgroup text as arguments and so runs on any directory tree, while the outer ones
 * feed it the kernel's values and keep the first answer.
 */
#include "fennimar_utils/cpu.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace fennimar_utils::cpu {

namespace {

// A missing file gives empty text, which quota_processors then takes as no limit.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole text has to be digits, so "max", "lots" and an empty string all give none.
std::optional<unsigned long long> number(std::string_view text) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "max 100000" gives none; "150000 100000" gives 2 (rounded up).
std::optional<unsigned> quota_processors(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = number(cpu_max.substr(0, space));
    const auto period = number(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    // A quota of 0 would come out as 0 here, and the lower limit makes it 1.
    return static_cast<unsigned>(std::max<unsigned long long>(1, (*quota + *period - 1) / *period));
}

// The unified hierarchy's line of /proc/self/cgroup: "0::/some/path".
std::optional<std::string> unified_path(std::string_view self_cgroup) {
    while (!self_cgroup.empty()) {
        const auto nl = self_cgroup.find('\n');
        const std::string_view line = self_cgroup.substr(0, nl);
        self_cgroup = nl == std::string_view::npos ? std::string_view{} : self_cgroup.substr(nl + 1);
        if (line.starts_with("0::")) return std::string(line.substr(3));
    }
    return std::nullopt;
}

}  // namespace

unsigned usable_processors(const cpu_set_t& mask, const std::filesystem::path& cgroup_root,
                           std::string_view self_cgroup) {
    unsigned count = static_cast<unsigned>(std::max(1, CPU_COUNT(&mask)));
    // The path is absolute, and joined as it stands it would replace cgroup_root, so its leading
    // slash is dropped first.
    if (auto rel = unified_path(self_cgroup)) {
        // A limit may sit on any parent; the tightest one holds.
        std::filesystem::path dir = cgroup_root / std::filesystem::path(*rel).relative_path();
        for (;;) {
            if (auto q = quota_processors(read_text(dir / "cpu.max"))) count = std::min(count, *q);
            // The root's own cpu.max is read before stopping. The other two tests end the walk
            // when cgroup_root is never met.
            if (dir == cgroup_root || !dir.has_parent_path() || dir.parent_path() == dir) break;
            dir = dir.parent_path();
        }
    }
    return count;
}

std::optional<unsigned> known_usable_processors() {
    // Worked out once, on the first call; later changes to the mask or quota are not seen.
    static const std::optional<unsigned> count = []() -> std::optional<unsigned> {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return std::nullopt;
        return usable_processors(mask, "/sys/fs/cgroup", read_text("/proc/self/cgroup"));
    }();
    return count;
}

unsigned usable_processors() { return known_usable_processors().value_or(1); }

}  // namespace fennimar_utils::cpu
