/*
 * Exercises the engine vocabulary and the registry with fake engines, from plain text functions up
 * to concurrent use. The text tests compare tables of inputs with exact results. The registry
 * tests mount fakes under chosen keys, look them up and read the last uses through demand(), with
 * a clock moved by hand where time matters. The slot and serve tests follow a permit through
 * acquire, move and release by reading in_flight(). The last test mixes lookups, permits and
 * remounts on several threads and checks the totals once all of them have joined.
 */
#include "provider/engine/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "provider/engine/fake_engine_test.hpp"
#include "support/run_async.hpp"

namespace velantrine::server::provider::engine {
namespace {

using testing::fake_engine;

// A null pointer stands for no quantization and must be caught here, since a string_view cannot be
// built from null. An empty string stays a given quantization, which names a different key: "m::"
// instead of "m".
std::optional<std::string_view> q(const char* s) {
    return s ? std::optional<std::string_view>(s) : std::nullopt;
}

// Copies the view into an ordered map, so that two snapshots compare equal whatever order the
// registry's hash map yields.
std::map<std::string, std::uint64_t> demand(const EngineRegistry& registry) {
    auto view = registry.demand_view();
    return {view.begin(), view.end()};
}

TEST(Modality, KeysRoundTripExactly) {
    const std::vector<std::pair<Modality, std::string_view>> table = {
        {Modality::Tts, "tts"},     {Modality::Stt, "stt"},     {Modality::Image, "image"},
        {Modality::Video, "video"}, {Modality::Chat, "chat"},   {Modality::Music, "music"},
        {Modality::Decision, "decision"},
    };
    // Guards the loop below, which indexes both lists with the same i; a modality added to only
    // one of them stops the test here.
    ASSERT_EQ(table.size(), kAllModalities.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(kAllModalities[i], table[i].first) << "declaration order";
        EXPECT_EQ(key(table[i].first), table[i].second);
        EXPECT_EQ(modality_from_key(table[i].second), table[i].first);
    }
    // Near misses in case or surrounding blanks must be refused, because the lookup neither trims
    // nor folds its input.
    for (const char* text : {"Chat", " chat", "TTS", "Decision", "", "chat "})
        EXPECT_FALSE(modality_from_key(text)) << text;
}

TEST(MountKey, BuildsAndSplitsAtTheFirstSeparator) {
    EXPECT_EQ(mount_key("google/gemma", std::nullopt), "google/gemma");
    EXPECT_EQ(mount_key("google/gemma", "Q4"), "google/gemma::Q4");
    EXPECT_EQ(mount_key("google/gemma", ""), "google/gemma::");

    // Only the first separator counts, so "m::q::extra" gives the model "m" and the quantization
    // "q::extra". A trailing "::" yields an empty quantization, not a missing one, which keeps
    // split_key() the inverse of mount_key() for "google/gemma::".
    const std::vector<std::pair<std::string_view, KeyParts>> splits = {
        {"google/gemma", {"google/gemma", std::nullopt}},
        {"google/gemma::Q4", {"google/gemma", "Q4"}},
        {"google/gemma::", {"google/gemma", ""}},
        {"m::q::extra", {"m", "q::extra"}},
        {"::q", {"", "q"}},
    };
    for (const auto& [key, parts] : splits) EXPECT_EQ(split_key(key), parts) << key;
}

TEST(EngineError, DebugTextEscapesLikeAStringLiteral) {
    const std::vector<std::pair<EngineError, std::string>> table = {
        {EngineError::not_served(), "NotServed"},
        {EngineError::busy(), "Busy"},
        {EngineError::failed("model file missing"), R"(Failed("model file missing"))"},
        {EngineError::failed(R"(say "hi" \ bye)"), R"(Failed("say \"hi\" \\ bye"))"},
        {EngineError::failed("a\nb\rc\td"), R"(Failed("a\nb\rc\td"))"},
        {EngineError::failed(std::string("nul\0!", 5)), R"(Failed("nul\0!"))"},
        {EngineError::failed("bell\x07 del\x7f"), R"(Failed("bell\u{7} del\u{7f}"))"},
        {EngineError::failed("c1 \xc2\x85 kept \xc3\xa9"), "Failed(\"c1 \\u{85} kept \xc3\xa9\")"},
    };
    for (const auto& [error, text] : table) EXPECT_EQ(error.debug_string(), text);
    // The 18 characters of the message plus 8 for the opening Failed(" and 2 for the closing quote
    // and bracket make 28.
    EXPECT_EQ(EngineError::failed("model file missing").debug_string().size(), 28u);
}

TEST(EngineRegistry, ResolvesKeysWithoutFallbackAcrossQuantizations) {
    struct Case {
        std::vector<std::string> mounted;
        const char* model;
        const char* quantization;
        std::vector<std::string> acceptable;  // empty: no engine
    };
    // A given quantization must match exactly: "Q8" finds nothing although "m" and "m::Q4" are
    // mounted. Without one, the bare id wins over quantized keys, and either of "m::A" and "m::B"
    // will do, as the hash map promises no order. The last two cases show that the prefix match
    // includes the separator, so "org/model" does not find "org/model-2::A".
    const std::vector<Case> cases = {
        {{"m", "m::Q4"}, "m", nullptr, {"m"}},
        {{"m", "m::Q4"}, "m", "Q4", {"m::Q4"}},
        {{"m", "m::Q4"}, "m", "Q8", {}},
        {{"m"}, "m", "Q4", {}},
        {{"m::A", "m::B"}, "m", nullptr, {"m::A", "m::B"}},
        {{"m::"}, "m", "", {"m::"}},
        {{"org/model-2::A", "org/model-2"}, "org/model", nullptr, {}},
        {{"org/model::A"}, "org/model-2", nullptr, {}},
    };
    for (const Case& c : cases) {
        EngineRegistry registry;
        // Maps an engine's address back to its key, since engines mounted for the same model share
        // a model id. The registry keeps them alive, so no address is reused within a case.
        std::map<const MiningEngine*, std::string> names;
        for (const auto& key : c.mounted) {
            auto engine = fake_engine(split_key(key).model_id, Modality::Chat);
            names[engine.get()] = key;
            registry.mount(key, engine);
        }
        const auto found = registry.get_for(c.model, q(c.quantization));
        const std::string label = std::string(c.model) + " / " + (c.quantization ? c.quantization : "(none)");
        if (c.acceptable.empty()) {
            EXPECT_FALSE(found) << label;
            continue;
        }
        ASSERT_TRUE(found) << label;
        // An engine missing from names would give an empty key here, which no case accepts, so a
        // stray result fails as well.
        EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), names[found.get()]), c.acceptable.end())
            << label << " gave " << names[found.get()];
    }
}

TEST(EngineRegistry, RecordsUseOnlyForTheResolvedKeyAndKeepsItAfterUnmount) {
    std::uint64_t now = 1000;
    // The clock reads now by reference, so changing the variable moves the registry's time.
    EngineRegistry registry([&] { return now; });
    registry.mount("m::A", fake_engine("m", Modality::Chat));
    registry.mount("m::B", fake_engine("m", Modality::Chat));
    registry.mount("other", fake_engine("other", Modality::Tts));
    const auto mounted_at = demand(registry);
    ASSERT_EQ(mounted_at.size(), 3u);

    now += 1;  // last uses are whole seconds
    const auto found = registry.get_for("m", std::nullopt);
    ASSERT_TRUE(found);
    auto after = demand(registry);
    // Adds two comparisons as 0 or 1. A sum of 2 would mean that the lookup refreshed both
    // quantizations, and 0 that it recorded nothing.
    const int refreshed = (after["m::A"] > mounted_at.at("m::A")) + (after["m::B"] > mounted_at.at("m::B"));
    EXPECT_EQ(refreshed, 1) << "one of the two quantizations";
    EXPECT_EQ(after["other"], mounted_at.at("other"));

    registry.touch("nobody", std::nullopt);
    registry.touch("other", "Q4");  // no fallback to the bare id
    EXPECT_EQ(demand(registry), after);
    // The clock stands at 1001 and "other" was last used at its mount at 1000, so this touch is
    // visible as a larger value.
    registry.touch("other", std::nullopt);
    EXPECT_GT(demand(registry)["other"], mounted_at.at("other"));

    EXPECT_FALSE(registry.unmount("never"));
    EXPECT_TRUE(registry.unmount("m::A"));
    EXPECT_FALSE(registry.get_key("m::A"));
    EXPECT_TRUE(demand(registry).contains("m::A")) << "last use outlives the mount";
    EXPECT_EQ(registry.keys().size(), 2u);
}

TEST(EngineRegistry, MountReplacesAndReleasesTheOldEngine) {
    EngineRegistry registry;
    auto first = fake_engine("m", Modality::Chat);
    std::weak_ptr<MiningEngine> watch = first;
    // Moving the handle in leaves the registry as the only owner, so the weak pointer expires
    // exactly when the replacement drops the old engine.
    registry.mount("m", std::move(first));
    auto second = fake_engine("m", Modality::Chat);
    registry.mount("m", second);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(registry.get_key("m"), second);
    EXPECT_EQ(registry.all().size(), 1u);
    EXPECT_FALSE(registry.is_empty());
}

TEST(EngineSlots, TakesWithoutWaitingAndCountsInFlight) {
    auto engine = fake_engine("m", Modality::Image, 2);
    EXPECT_EQ(engine->in_flight(), 0u);
    auto a = engine->try_acquire();
    auto b = engine->try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(engine->try_acquire()) << "all slots taken";
    EXPECT_EQ(engine->in_flight(), 2u);
    // Emptying the optional destroys the permit, which is what returns the slot.
    a.reset();
    EXPECT_EQ(engine->in_flight(), 1u);
    // The move leaves the permit inside b without its slot state, so destroying it next must not
    // return the slot a second time.
    EnginePermit moved = std::move(*b);
    b.reset();
    EXPECT_EQ(engine->in_flight(), 1u) << "a moved permit still holds its slot";
}

TEST(MiningEngine, AnotherModalitysRequestIsNotServedAndFreesThePermitAtOnce) {
    auto engine = fake_engine("m", Modality::Image);
    auto permit = engine->try_acquire();
    ASSERT_TRUE(permit);
    // The job is created but not yet run. The wrong variant must therefore be detected in the call
    // itself, or the permit would still sit in the waiting coroutine at the next check.
    auto pending = engine->serve(EngineRequest{EngineRequest::Tts{"hello", "af", 1.0f}}, std::move(*permit));
    EXPECT_EQ(engine->in_flight(), 0u) << "released before the future is awaited";
    auto result = vtn::testing::run_async(std::move(pending));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), EngineError::not_served());

    auto own = engine->try_acquire();
    ASSERT_TRUE(own);
    // For a matching request the permit moves into the pending job, so the slot counts as taken
    // even before the job runs and until it has ended.
    auto image = engine->serve(EngineRequest{EngineRequest::Image{.prompt = "a cat"}}, std::move(*own));
    EXPECT_EQ(engine->in_flight(), 1u) << "held while the job lives";
    EXPECT_TRUE(vtn::testing::run_async(std::move(image)));
    EXPECT_EQ(engine->in_flight(), 0u);
}

// Job routes and the reconcile pass hammer the registry from many threads
// while mounts come and go; nothing may deadlock or lose a slot.
TEST(EngineRegistry, ConcurrentLookupsUsesAndMountsStayConsistent) {
    EngineRegistry registry;
    const std::vector<std::string> models = {"a", "b", "c", "d"};
    // Keeps a handle to each engine, so that unmounting never destroys one and its slot count can
    // still be read at the end.
    std::vector<EngineHandle> engines;
    for (const auto& m : models) {
        engines.push_back(fake_engine(m, Modality::Chat, 4));
        registry.mount(m + "::Q4", engines.back());
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> served{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 4000; ++i) {
                const std::string& model = models[static_cast<std::size_t>(i + t) % models.size()];
                // Odd rounds ask for the exact key and even rounds for the bare id, which has to
                // search for a "{model}::" key; both paths thus run against the churn.
                auto engine = registry.get_for(model, i % 2 ? std::optional<std::string_view>("Q4") : std::nullopt);
                // Finding nothing is legitimate here, as the churn thread may have just unmounted
                // the key.
                if (!engine) continue;
                // The permit lives only for this statement, so a slot is held briefly and is
                // returned before the touch.
                if (auto permit = engine->try_acquire()) ++served;
                registry.touch(model, std::nullopt);
            }
        });
    }
    std::thread churn([&] {
        // The stop flag is read only between rounds. A round that has unmounted a key thus mounts
        // it again, which is why all four keys are present at the end.
        for (int i = 0; i < 2000 && !stop; ++i) {
            const auto& m = models[static_cast<std::size_t>(i) % models.size()];
            registry.unmount(m + "::Q4");
            (void)registry.keys();
            (void)registry.demand_view();
            registry.mount(m + "::Q4", engines[static_cast<std::size_t>(i) % models.size()]);
        }
    });
    for (auto& w : workers) w.join();
    stop = true;
    churn.join();

    EXPECT_GT(served.load(), 0u);
    for (const auto& engine : engines) EXPECT_EQ(engine->in_flight(), 0u);
    EXPECT_EQ(registry.keys().size(), models.size());
    // Uses are recorded under the resolved key such as "a::Q4"; a bare "a" recorded by mistake
    // would raise this count above four.
    EXPECT_EQ(registry.demand_view().size(), models.size());
}

}  // namespace
}  // namespace velantrine::server::provider::engine
