/*
 * Runs usable_processors on a made-up cgroup tree: each case writes its limits into a temporary
 * directory and passes that in with a mask and cgroup text, so the limits of the machine itself
 * play no part.
 */
#include "fennimar_utils/cpu.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace fennimar_utils::cpu {
namespace {

cpu_set_t mask_of(int processors) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    // A mask of 3 holds processors 0, 2 and 4, so counting up to the highest number would give 5.
    for (int i = 0; i < processors; ++i) CPU_SET(i * 2, &mask);  // not contiguous on purpose
    return mask;
}

TEST(UsableProcessors, AffinityMaskAndQuotasUpTheTree) {
    struct Case {
        const char* name;
        int mask;
        const char* leaf_max;    // cpu.max of the process's own cgroup, "" for none
        const char* parent_max;  // of its parent
        const char* self_cgroup;
        unsigned want;
    };
    // In "v1 lines ignored" the leaf does hold a quota worth one processor, so a result of 4 shows
    // that it was not applied.
    const Case cases[] = {
        {"mask only", 3, "", "", "0::/app/leaf\n", 3},
        {"no limit", 8, "max 100000\n", "max 100000\n", "0::/app/leaf\n", 8},
        {"quota rounds up", 8, "150000 100000\n", "", "0::/app/leaf\n", 2},
        {"tiny quota still one", 8, "1000 100000", "", "0::/app/leaf", 1},
        {"parent is tighter", 8, "400000 100000", "200000 100000", "0::/app/leaf\n", 2},
        {"mask is tighter", 2, "400000 100000", "", "0::/app/leaf\n", 2},
        {"v1 lines ignored", 4, "100000 100000", "", "3:cpu,cpuacct:/app/leaf\n", 4},
        {"unified after v1 lines", 4, "100000 100000", "", "3:cpu:/x\n0::/app/leaf\n", 1},
        {"junk quota", 4, "lots 100000", "", "0::/app/leaf\n", 4},
        {"zero period", 4, "100000 0", "", "0::/app/leaf\n", 4},
    };
    for (const auto& c : cases) {
        vtn::testing::TempHome root;
        const auto leaf = root.path() / "app" / "leaf";
        std::filesystem::create_directories(leaf);
        // An empty string writes no file at all, which covers the missing cpu.max as well.
        if (*c.leaf_max) std::ofstream(leaf / "cpu.max") << c.leaf_max;
        if (*c.parent_max) std::ofstream(leaf.parent_path() / "cpu.max") << c.parent_max;
        EXPECT_EQ(usable_processors(mask_of(c.mask), root.path(), c.self_cgroup), c.want) << c.name;
    }
}

}  // namespace
}  // namespace fennimar_utils::cpu
