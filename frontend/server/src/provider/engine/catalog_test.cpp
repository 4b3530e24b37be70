#include "provider/engine/catalog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider/engine/builtin_models.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "support/fake_backend.hpp"

namespace velantrine::server::provider::engine {
namespace {

class ModelRecordTest : public ::testing::Test {
protected:
    BackendAccess access(std::string base) const {
        return {.http = fx_.http, .base_url = std::move(base), .sessions = [] { return std::optional<std::string>("tok"); }};
    }
    BackendAccess access() const { return access(backend_.base_url()); }

    testing::HostFixture fx_;
    vtn::testing::FakeBackend backend_;
};

TEST_F(ModelRecordTest, FootprintAcceptsOnlyNonNegativeIntegers) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<Footprint> expected;
    };
    const std::vector<Case> cases = {
        {200, R"({"footprint": {"resident_mb": 1536, "expected_load_ms": 800}})", Footprint{1536, 800}},
        {200, R"({"footprint": {"resident_mb": 1536.5, "expected_load_ms": -1}})", Footprint{}},
        {200, R"({"footprint": {"resident_mb": "1536", "expected_load_ms": 0}})", Footprint{std::nullopt, 0}},
        {200, R"({"footprint": {}})", Footprint{}},
        {200, R"({"footprint": 7})", Footprint{}},
        {200, R"({"footprint": null})", std::nullopt},
        {200, R"({"id": "m"})", std::nullopt},
        {200, R"([1, 2])", std::nullopt},
        {200, "<html>oops</html>", std::nullopt},
        {404, R"({"footprint": {"resident_mb": 1}})", std::nullopt},
    };
    for (const Case& c : cases) {
        backend_.reply("GET", "/api/models/org/m", c.status, c.body);
        EXPECT_EQ(fx_.run(fetch_footprint(access(), "org/m")), c.expected) << c.status << " " << c.body;
    }
}

TEST_F(ModelRecordTest, ActiveCheckpointIsAStringMemberOrNothing) {
    struct Case {
        unsigned status;
        std::string body;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {200, R"({"active_checkpoint": "ck-9"})", "ck-9"},
        {200, R"({"active_checkpoint": ""})", ""},
        {200, R"({"active_checkpoint": null})", std::nullopt},
        {200, R"({"active_checkpoint": 42})", std::nullopt},
        {200, R"({})", std::nullopt},
        {200, "<html>error</html>", std::nullopt},
        {404, R"({"active_checkpoint": "ck-9"})", std::nullopt},
    };
    for (const Case& c : cases) {
        backend_.reply("GET", "/api/models/org/m", c.status, c.body);
        EXPECT_EQ(fx_.run(fetch_active_checkpoint(access(), "org/m")), c.expected) << c.status << " " << c.body;
    }
}

TEST_F(ModelRecordTest, TheIdGoesIntoThePathUnescapedWithoutCredentials) {
    backend_.set_model("google/gemma-4-e4b", {{"active_checkpoint", "a"}});
    EXPECT_EQ(fx_.run(fetch_active_checkpoint(access(backend_.base_url() + "//"), "google/gemma-4-e4b")), "a");
    const auto requests = backend_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/api/models/google/gemma-4-e4b");
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_FALSE(requests[0].header("cookie"));
    EXPECT_FALSE(fx_.run(fetch_footprint(access("http://127.0.0.1:1"), "m"))) << "unreachable";
}

TEST(ModelProfile, FromSpecAndFootprint) {
    const ModelProfile decision = ModelProfile::from_spec(pelmor_spec("d"), Footprint{512, 900});
    EXPECT_EQ(decision, (ModelProfile{.model_id = "d",
                                      .modality = Modality::Decision,
                                      .family = "pelmor",
                                      .runtime = "pelmor",
                                      .min_ram_mb = 6144,
                                      .resident_mb = 512,
                                      .expected_load_ms = 900}));
    const ModelProfile stt = ModelProfile::from_spec(whisper_spec("s"), std::nullopt);
    EXPECT_FALSE(stt.runtime);
    EXPECT_FALSE(stt.min_ram_mb);
    EXPECT_FALSE(stt.resident_mb);

    EngineSpec odd = whisper_spec("s");
    odd.min_ram_bytes = (std::uint64_t{3} << 20) + 1;  // the remainder is dropped
    EXPECT_EQ(ModelProfile::from_spec(odd, std::nullopt).min_ram_mb, 3u);

    const auto for_policy = decision.for_policy();
    EXPECT_EQ(for_policy.modality, "decision");
    EXPECT_EQ(for_policy.model_id, "d");
    EXPECT_EQ(for_policy.resident_mb, 512u);
}

}  // namespace
}  // namespace velantrine::server::provider::engine
