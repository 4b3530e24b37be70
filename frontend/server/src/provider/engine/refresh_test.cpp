/*
 * Tests the host's exchange with the backend by running a real ProviderHost against a fake HTTP
 * backend and a recording mining link. Most tests set the backend's replies, run one or more
 * refreshes, and then check the host's caches, the requests sent and the captured log. Others
 * cover the residency test, publishing a policy and the periodic loop. Those that refresh
 * repeatedly set the minimum interval to zero, since a second refresh would otherwise return
 * without asking. Time limits and loop ticks run in real time, so their bounds leave room for a
 * slow machine.
 */
#include "provider/engine/host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture_test.hpp"
#include "provider/engine/fake_engine_test.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "provider/placement/policy/builtin.hpp"
#include "provider/placement/policy/config.hpp"
#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/tcp_peers.hpp"

namespace velantrine::server::provider::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::bare_spec;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// search in the caller.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Requests to the backend, as "METHOD path".
std::vector<std::string> calls(const vtn::testing::FakeBackend& backend) {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) out.push_back(r.method + " " + r.path);
    return out;
}

// Holds the backend, the registry and the mining link that a test's host talks to. A host is
// created inside the test body and so goes away before them.
class ProviderRefreshTest : public ::testing::Test {
protected:
    // The music model is included because refreshes treat it differently: its footprint is asked
    // for, its checkpoint is not.
    std::shared_ptr<ProviderHost> make_host(RefreshTimings timings = {}) {
        ProviderConfig config = fx_.config({bare_spec("m", Modality::Chat), bare_spec("music", Modality::Music),
                                            bare_spec("t", Modality::Tts)},
                                           backend_.base_url());
        config.timings = timings;
        config.mining = mining_;
        return ProviderHost::create(std::move(config), fx_.registry);
    }

    testing::HostFixture fx_;
    vtn::testing::FakeBackend backend_;
    std::shared_ptr<testing::RecordingMiningLink> mining_ = std::make_shared<testing::RecordingMiningLink>();
};

TEST_F(ProviderRefreshTest, FillsEveryCacheOncePerInterval) {
    backend_.set_model("m", {{"active_checkpoint", "ck-7"}, {"footprint", {{"resident_mb", 2048}}}});
    // The checkpoint is set although it should not be requested; if it were, it would turn up in
    // the cache and fail the check below.
    backend_.set_model("music", {{"active_checkpoint", "never-asked"}, {"footprint", {{"expected_load_ms", 9000}}}});
    // "elsewhere" is minable but has no spec here, and "music" has a spec but is not minable. The
    // logged set therefore counts 3 models, while only "m" and "t" are hostable.
    backend_.set_minable({"m", "t", "elsewhere"});
    backend_.set_policy({{"enabled", true}, {"active_preset", "night"}});
    auto host = make_host();
    server::testing::LogCapture log;

    fx_.run(host->refresh_active_checkpoints());
    // The whole list is compared, so the order of the requests is checked along with their number.
    // The models are asked twice because checkpoints and footprints are fetched in separate
    // rounds.
    EXPECT_EQ(calls(backend_), (std::vector<std::string>{
                                   "GET /api/models/m", "GET /api/models/t",  // checkpoints: music is never asked
                                   "GET /api/models/m", "GET /api/models/music", "GET /api/models/t",  // footprints
                                   "GET /api/mining/models", "GET /api/mining/policy"}));
    EXPECT_EQ(host->active_checkpoint_for("m"), "ck-7");
    EXPECT_FALSE(host->active_checkpoint_for("music"));
    EXPECT_EQ(host->footprint_for("m"), (Footprint{.resident_mb = 2048}));
    EXPECT_EQ(host->footprint_for("music"), (Footprint{.expected_load_ms = 9000}));
    EXPECT_FALSE(host->footprint_for("t")) << "404 stores nothing";
    EXPECT_TRUE(log.contains("info provider: canonical minable set = 3 models"));
    EXPECT_FALSE(host->spec_for("music")) << "not minable";
    EXPECT_EQ(host->hostable_models().size(), 2u);

    // The policy sent above names "night" without defining it, so it is in force only because the
    // built-in presets were merged in.
    const RouterRuntime router = host->refresh_router();
    EXPECT_TRUE(router.enabled) << "the backend's policy is in force";
    EXPECT_EQ(router.active_preset, "night");
    auto saved = placement::policy::load_config(fx_.policy_path());
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enabled) << "and written to mining-router.json";

    // Forgets the first round, so that any request recorded from here on belongs to the second
    // refresh.
    backend_.server().clear_requests();
    fx_.run(host->refresh_active_checkpoints());
    EXPECT_TRUE(calls(backend_).empty()) << "a second refresh within 15 s sends nothing";
}

// A good refresh fills the caches, then each kind of request fails in its own way, and the old
// values must survive.
TEST_F(ProviderRefreshTest, FailedFetchesKeepWhatWasCached) {
    backend_.set_model("m", {{"active_checkpoint", "ck-1"}, {"footprint", {{"resident_mb", 1}}}});
    backend_.set_minable({"m"});
    // With an interval of zero every call goes to the backend; otherwise the later refreshes would
    // be skipped and prove nothing.
    auto host = make_host({.min_interval = 0s});
    fx_.run(host->refresh_active_checkpoints());

    // An error status for the model, an error status for the list, and a policy that arrives with
    // status 200 but has a string where a boolean belongs.
    backend_.set_model("m", json::object(), 500);
    backend_.reply("GET", "/api/mining/models", 503, "down");
    backend_.reply("GET", "/api/mining/policy", 200, R"({"policy": {"enabled": "yes"}})");  // unreadable
    server::testing::LogCapture log;
    fx_.run(host->refresh_active_checkpoints());
    EXPECT_EQ(host->active_checkpoint_for("m"), "ck-1");
    EXPECT_EQ(host->footprint_for("m"), (Footprint{.resident_mb = 1}));
    EXPECT_TRUE(host->spec_for("m"));
    // "t" was not in the list of the first refresh, so the kept set still leaves it out.
    EXPECT_FALSE(host->spec_for("t"));
    EXPECT_TRUE(log.contains("warning provider: minable fetch failed: || CODE: General || Message: "
                             "`GET /api/mining/models -> HTTP 503 Service Unavailable` ||"))
        << log.text();
    EXPECT_FALSE(fs::exists(fx_.policy_path())) << "an unreadable policy is ignored";
    EXPECT_FALSE(log.contains("policy")) << "and says nothing";

    // The counterpart to the failed fetch: a successful answer with no models must clear the set.
    backend_.set_minable({});
    log.clear();
    fx_.run(host->refresh_active_checkpoints());
    EXPECT_TRUE(log.contains("canonical minable set = 0 models"));
    EXPECT_TRUE(host->hostable_models().empty()) << "an empty list makes nothing minable";
    EXPECT_FALSE(host->spec_for("m"));
}

// "nope" is neither defined in the policy sent nor built in, so it fails validation after the
// merge. Neither the file nor the cached policy may change.
TEST_F(ProviderRefreshTest, AnInvalidBackendPolicyIsIgnoredWithAWarning) {
    auto host = make_host({.min_interval = 0s});
    backend_.set_policy({{"enabled", true}, {"active_preset", "nope"}});
    server::testing::LogCapture log;
    fx_.run(host->refresh_active_checkpoints());
    EXPECT_TRUE(log.contains("warning provider: ignoring the backend's mining policy: active_preset 'nope' is not defined"))
        << log.text();
    EXPECT_FALSE(fs::exists(fx_.policy_path()));
    EXPECT_FALSE(host->refresh_router().enabled) << "the cache stays empty";
}

TEST_F(ProviderRefreshTest, ABackendThatNeverAnswersIsBoundedByTheTimeLimits) {
    backend_.set_model("m", {{"active_checkpoint", "ck-1"}});
    backend_.set_minable({"m", "t"});
    auto host = make_host({.min_interval = 0s, .per_model = 100ms, .per_list = 200ms});
    // One quick round first, so that there are cached values for the timeouts to leave alone.
    fx_.run(host->refresh_active_checkpoints());

    // The slow backend would now answer differently. If a late reply were still taken in, the
    // checkpoint would become "ck-2" and "t" would no longer be minable.
    backend_.set_model("m", {{"active_checkpoint", "ck-2"}});
    backend_.set_minable({});
    backend_.set_delay(5s);  // far beyond every limit, so one uncut request shows
    server::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    fx_.run(host->refresh_active_checkpoints());
    const auto took = std::chrono::steady_clock::now() - start;
    // 2 checkpoints + 3 footprints at 100 ms, 2 lists at 200 ms.
    EXPECT_GE(took, 800ms);
    // The limits add up to 5 x 100 ms + 2 x 200 ms = 900 ms. The lower bound sits a little under
    // that, and the upper one below the 5 s that a single uncut request would take.
    EXPECT_LT(took, 4s) << "each request was cut at its limit";
    EXPECT_TRUE(log.contains("warning provider: minable fetch timed out"));
    EXPECT_EQ(host->active_checkpoint_for("m"), "ck-1");
    EXPECT_TRUE(host->spec_for("t")) << "the previous minable set stays";
}

// A backend that stays down fails every refresh: the log gets the start and a
// line a minute, not one per refresh; an answer again ends the run.
TEST_F(ProviderRefreshTest, AnUnreachableBackendWritesABoundedNumberOfLines) {
    // Nothing listens on this port, so each request fails quickly and the loop below needs little
    // real time.
    ProviderConfig config = fx_.config({bare_spec("m", Modality::Chat)},
                                       "http://127.0.0.1:" + std::to_string(vtn::testing::closed_port()));
    config.timings = {.min_interval = 0s};
    // The clock reads this variable by reference, so it is declared before the host and outlives
    // it.
    std::uint64_t seconds = 1'000'000;
    config.clock = [&] { return seconds; };
    auto host = ProviderHost::create(std::move(config), fx_.registry);
    server::testing::LogCapture log;
    // Every 15 s for ten minutes.
    for (int i = 0; i < 40; ++i) {
        fx_.run(host->refresh_active_checkpoints());
        seconds += 15;
    }
    auto failures = [&] {
        std::size_t n = 0;
        std::istringstream in(log.text());
        // Counts lines and not occurrences, so a line that sums up several failures counts once.
        for (std::string line; std::getline(in, line);) n += line.find("provider: minable fetch failed") != std::string::npos;
        return n;
    };
    // One line at the start and one for each full minute up to 540 s make ten, where unlimited
    // logging would have written 40.
    EXPECT_EQ(failures(), 10u) << log.text();
    EXPECT_TRUE(log.contains("… and 4 more in the last minute")) << log.text();
}

TEST_F(ProviderRefreshTest, ConcurrentCallersRefreshOnce) {
    // Keeps the first refresh waiting for its answers while the second one starts; with instant
    // replies the two might not overlap.
    backend_.set_delay(50ms);
    auto host = make_host();
    // The host is passed as a parameter and not captured, because parameters live in the
    // coroutine's own frame while captures live in the lambda object.
    auto both = [](std::shared_ptr<ProviderHost> h) -> boost::asio::awaitable<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Neither call starts running when it is made; both begin when the combined awaitable is
        // awaited, and so they run side by side.
        auto first = h->refresh_active_checkpoints();
        auto second = h->refresh_active_checkpoints();  // finds the stamp set and returns at once
        co_await (std::move(first) && std::move(second));
    };
    fx_.run(both(host));
    EXPECT_EQ(backend_.count("GET", "/api/mining/models"), 1u);
}

TEST_F(ProviderRefreshTest, ResidencyFollowsTheActiveCheckpoint) {
    backend_.set_model("m", {{"active_checkpoint", "A"}});
    auto host = make_host();
    fx_.run(host->refresh_active_checkpoints());
    // Obtained once, before anything is mounted. The checks below change the registry and the
    // recorded checkpoints behind it, so they also show that it reads live state.
    const ResidencyTest resident = host->residency_test();
    // Writes the loaded checkpoint straight into the host's cell, so no real mount is needed.
    const auto loaded = [&](const std::string& key, std::optional<std::string> checkpoint) {
        host->loaded_checkpoints_cell()->write([&](CheckpointMap& map) { map[key] = std::move(checkpoint); });
    };

    EXPECT_FALSE(resident("m", std::nullopt)) << "not mounted";
    fx_.registry->mount("m", testing::fake_engine("m", Modality::Chat));
    // Being mounted is not enough here, because "A" is known to be the active checkpoint of "m".
    EXPECT_FALSE(resident("m", std::nullopt)) << "no checkpoint recorded";
    loaded("m", std::nullopt);
    EXPECT_FALSE(resident("m", std::nullopt)) << "recorded without a checkpoint";
    loaded("m", "B");
    EXPECT_FALSE(resident("m", std::nullopt)) << "another checkpoint";
    loaded("m", "A");
    EXPECT_TRUE(resident("m", std::nullopt));
    // The mount key includes the quantization, so the engine under "m" does not answer for "m"
    // with "Q4".
    EXPECT_FALSE(resident("m", "Q4")) << "that quantization is not mounted";

    fx_.registry->mount("t::Q4", testing::fake_engine("t", Modality::Tts));
    EXPECT_TRUE(resident("t", "Q4")) << "no active checkpoint known for the model";
    // The record for "m" still says "A", but without a mounted engine that counts for nothing.
    fx_.registry->unmount("m");
    EXPECT_FALSE(resident("m", std::nullopt));
}

TEST_F(ProviderRefreshTest, RegistersItsResidencyTestWithTheMiningClient) {
    // Only "t" is minable, so the other two ids in the registration show that the list is not
    // filtered by the minable set.
    backend_.set_minable({"t"});
    auto host = make_host();
    fx_.run(host->refresh_active_checkpoints());
    fx_.run(host->register_residency_authority());
    const auto authorities = mining_->authorities();
    ASSERT_EQ(authorities.size(), 1u);
    EXPECT_EQ(authorities[0].device_id, "device-1");
    EXPECT_EQ(authorities[0].model_ids, (std::vector<std::string>{"m", "music", "t"})) << "minable or not";
    fx_.registry->mount("m", testing::fake_engine("m", Modality::Chat));
    // The backend has named no active checkpoint for "m", so the registered test accepts it as
    // soon as it is mounted.
    EXPECT_TRUE(authorities[0].test("m", std::nullopt));
}

// The same edit is published twice, first to a backend that refuses it and then to one that
// accepts it. After the refusal, neither the file nor the cached policy may have changed.
TEST_F(ProviderRefreshTest, PublishedPolicyIsStoredOnlyAfterTheBackendTookIt) {
    auto host = make_host();
    RouterConfig edited = RouterConfig::default_config();
    edited.enabled = true;
    edited.active_preset = "mine";
    // The only preset of the user's own, told apart from the built-in ones by its name.
    edited.presets["mine"] = placement::policy::Preset{.idle_teardown_secs = 42};

    backend_.reply("POST", "/api/mining/policy", 500, "{}");
    const auto failed = fx_.run(host->persist_policy(edited));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("POST /api/mining/policy -> HTTP 500"), std::string::npos) << failed.error();
    EXPECT_FALSE(fs::exists(fx_.policy_path()));
    EXPECT_FALSE(host->refresh_router().enabled) << "cache unchanged";

    // The refused request still reached the backend, so its body can be checked. It carries "mine"
    // alone.
    const auto sent = backend_.bodies("POST", "/api/mining/policy");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["presets"].size(), 1u) << "built-in presets stay home";
    EXPECT_TRUE(sent[0]["presets"].contains("mine"));

    backend_.reply("POST", "/api/mining/policy", 200, "{}");
    ASSERT_TRUE(fx_.run(host->persist_policy(edited)));
    // After the accepted post the cache holds the edit and the built-in presets together, although
    // only "mine" was sent.
    const RouterRuntime router = host->refresh_router();
    EXPECT_TRUE(router.enabled);
    EXPECT_EQ(router.active_preset, "mine");
    EXPECT_TRUE(router.config.presets.contains("balanced")) << "cached with the built-ins";
    EXPECT_NE(read_file(fx_.policy_path()).find("\"mine\""), std::string::npos);
}

// Without a listener there is no HTTP status to judge, so the failure has to come through as a
// request error that names the path.
TEST_F(ProviderRefreshTest, PublishingWithoutABackendReportsTheTransportError) {
    ProviderConfig config = fx_.config({}, "http://127.0.0.1:1");
    auto host = ProviderHost::create(std::move(config), fx_.registry);
    const auto result = fx_.run(host->persist_policy(RouterConfig::default_config()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("mining REST call /api/mining/policy"), std::string::npos) << result.error();
}

// The number of recorded starts tells a pass which one it is. The vector is passed by pointer and
// has to outlive the loop.
boost::asio::awaitable<void> record_pass(std::vector<std::chrono::steady_clock::time_point>* starts) {
    starts->push_back(std::chrono::steady_clock::now());
    if (starts->size() == 1) {  // the first pass overruns five periods
        boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, 520ms);
        co_await slow.async_wait(boost::asio::use_awaitable);
    }
    // The third pass falls into the catch-up run, so the error also shows that the ticks still due
    // after it are carried out.
    if (starts->size() == 3) throw std::runtime_error("pass blew up");
}

// run_periodically does not return by itself, so the time limit is what ends it. This works only
// because the loop lets cancellation through.
boost::asio::awaitable<void> loop_for(std::chrono::milliseconds period, std::chrono::milliseconds total,
                                      std::vector<std::chrono::steady_clock::time_point>* starts) {
    std::function<boost::asio::awaitable<void>()> pass = [starts] { return record_pass(starts); };
    auto loop = run_periodically(period, std::move(pass));
    co_await fennimar_utils::async::with_timeout(std::move(loop), total);
}

TEST(ReconcileLoop, CatchesUpMissedTicksBackToBack) {
    std::vector<std::chrono::steady_clock::time_point> starts;
    server::testing::LogCapture log;
    // Periods long enough that a loaded machine's scheduling delays stay well inside half of one.
    vtn::testing::run_async(loop_for(100ms, 1200ms, &starts));
    // The first pass ends at about 520 ms, the ticks at 100 to 500 ms follow at once, and the
    // schedule goes on from 600 ms. That gives about twelve starts in 1200 ms, and asking for
    // eight leaves room for delays.
    ASSERT_GE(starts.size(), 8u);
    // Ticks at 100..500 ms fell due during the first pass: they run at once after it.
    for (std::size_t i = 2; i <= 5; ++i) EXPECT_LT(starts[i] - starts[i - 1], 50ms) << "pass " << i;
    // The last two passes lie on the regular schedule about 100 ms apart, so half a period
    // separates them clearly from the catch-up passes.
    EXPECT_GE(starts.back() - starts[starts.size() - 2], 50ms) << "then the schedule resumes";
    EXPECT_TRUE(log.contains("error reconcile pass failed: pass blew up")) << "a failing pass does not end the loop";
}

}  // namespace
}  // namespace velantrine::server::provider::engine
