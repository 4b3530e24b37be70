/*
 * Turns the active preset, current demand and leases into an ordered list of mount keys to load.
 * policy_intent first collects candidates without duplicates, then sorts them by score and key,
 * and last takes them greedily within the model and memory limits. The order of collection
 * matters: warm entries come first, so a key that is also in use or leased keeps its warm score.
 * Everything is computed from the arguments, with no state kept between calls.
 */
#include "provider/placement/policy/intent.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace velantrine::server::provider::placement::policy {

namespace {

constexpr std::uint64_t kDefaultInUseWindow = 600;

struct Candidate {
    std::int64_t score = 0;
    std::string key;
};

// Without "::" find gives npos and substr returns the whole key. "A::Q8_0" gives "A". The view
// points into key, so it must not outlive it.
std::string_view model_id_of(std::string_view key) { return key.substr(0, key.find("::")); }

// The warm entry's model: itself, or for "*" and "" the first profile of its modality.
std::optional<std::string> resolve_model(const WarmEntry& entry, std::span<const ModelProfile> profiles) {
    if (entry.model_id != "*" && !entry.model_id.empty()) return entry.model_id;
    for (const ModelProfile& p : profiles) {
        if (p.modality == entry.modality) return p.model_id;
    }
    return std::nullopt;
}

// A condition that is not set matches everything, so a bg_only rule with an empty predicate
// excludes all warm entries. Only modality and model_id are looked at; the other predicate members
// have no effect here.
bool background_only(const Preset& preset, const WarmEntry& entry, std::string_view model_id) {
    return std::any_of(preset.rules.begin(), preset.rules.end(), [&](const Rule& r) {
        if (!r.bg_only) return false;
        const bool modality = !r.when.modality || r.when.modality->contains(entry.modality);
        const bool model = !r.when.model_id || *r.when.model_id == model_id;
        return modality && model;
    });
}

// The pointer goes into the vector and is valid only until the next push_back.
Candidate* find_key(std::vector<Candidate>& list, std::string_view key) {
    const auto it = std::find_if(list.begin(), list.end(), [key](const Candidate& c) { return c.key == key; });
    return it == list.end() ? nullptr : &*it;
}

// An unknown model or an undeclared size weighs 0 and so fits any budget.
std::uint64_t weight_of(std::string_view key, std::span<const ModelProfile> profiles) {
    const std::string_view model = model_id_of(key);
    for (const ModelProfile& p : profiles) {
        if (p.model_id == model) return p.resident_mb.value_or(0);
    }
    return 0;
}

}  // namespace

std::uint64_t in_use_window_secs(const RouterConfig& config) {
    if (const Preset* preset = active_preset(config); preset && preset->idle_teardown_secs)
        return *preset->idle_teardown_secs;
    return config.defaults.idle_teardown_secs.value_or(kDefaultInUseWindow);
}

DemandView demand_view(std::string mount_key, std::uint64_t last_used, std::uint64_t now_secs,
                       std::uint64_t window_secs) {
    // Unsigned subtraction would wrap to a huge idle time if last_used lay in the future.
    const std::uint64_t idle = now_secs > last_used ? now_secs - last_used : 0;
    return DemandView{.last_used = last_used, .mount_key = std::move(mount_key), .in_use = idle <= window_secs};
}

std::vector<std::string> policy_intent(const RouterConfig& config, std::span<const ModelProfile> profiles,
                                       std::span<const DemandView> demand, std::span<const std::string> leased,
                                       std::uint64_t vram_budget_mb, std::uint64_t model_limit) {
    std::vector<Candidate> work;
    if (const Preset* preset = active_preset(config)) {
        for (const WarmEntry& entry : preset->warm) {
            const auto model = resolve_model(entry, profiles);
            if (!model || background_only(*preset, entry, *model)) continue;
            std::string key = entry.quantization ? *model + "::" + *entry.quantization : *model;
            const std::int64_t score = entry.priority.value_or(0);
            // Two entries for one key would count twice against the limits:
            // keep one, with the better score.
            if (Candidate* seen = find_key(work, key)) {
                seen->score = std::max(seen->score, score);
                continue;
            }
            work.push_back(Candidate{score, std::move(key)});
        }
    }
    // Idle engines are left out unless a warm entry or a lease names them.
    for (const DemandView& d : demand) {
        if (d.in_use && !find_key(work, d.mount_key)) work.push_back(Candidate{0, d.mount_key});
    }
    for (const std::string& key : leased) {
        if (!find_key(work, key)) work.push_back(Candidate{0, key});
    }
    std::stable_sort(work.begin(), work.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.key < b.key;
    });

    std::vector<std::string> result;
    std::uint64_t total = 0;
    for (Candidate& c : work) {
        // The model limit ends the loop, since no later key could fit; the budget only skips one
        // key.
        if (model_limit != 0 && result.size() >= model_limit) break;
        const std::uint64_t w = weight_of(c.key, profiles);
        // total never exceeds a set budget, so the subtraction cannot wrap. With 10000 MB, 12000
        // is skipped and 9000 is taken, leaving 1000.
        if (vram_budget_mb != 0 && w > vram_budget_mb - total) continue;  // a lighter one may still fit
        total += w;
        result.push_back(std::move(c.key));
    }
    return result;
}

}  // namespace velantrine::server::provider::placement::policy
