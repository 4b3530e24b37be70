/*
 * Runs the shared job skeleton against an engine with a scripted outcome and compares status, body
 * and recorded use. Each table case mounts a fresh registry, parses its body with read_job_body()
 * and passes it to run_job() with a small decision route. The clock moves between mounting and the
 * job, so a use made by the job can be told from the mount. Further tests cover the size limit,
 * malformed JSON and the helpers that pick values out of a body.
 */
#include "provider/engine/routes.hpp"

#include <gtest/gtest.h>

#include "provider/engine/host_fixture_test.hpp"

namespace velantrine::server::provider::engine::routes {
namespace {

using testing::bare_spec;

// An engine whose every job ends with the scripted outcome.
class ScriptedEngine final : public MiningEngine {
public:
    // One slot by default, so a single permit held by a test saturates the engine.
    ScriptedEngine(EngineSpec spec, ServeResult outcome, std::uint32_t slots = 1)
        : spec_(std::move(spec)), outcome_(std::move(outcome)), slots_(slots) {}
    const EngineSpec& spec() const override { return spec_; }
    std::optional<EnginePermit> try_acquire() override { return slots_.try_acquire(); }
    std::uint32_t in_flight() const override { return slots_.in_flight(); }
    // A plain function, not a coroutine, so a mismatch is decided during the call and the permit
    // parameter is gone once the call is over. Only a matching request hands the permit on to
    // answer().
    boost::asio::awaitable<ServeResult> serve(EngineRequest request, EnginePermit permit) override {
        if (request_modality(request) != spec_.modality) return not_served();
        return answer(outcome_, std::move(permit));
    }
    int served = 0;

private:
    // Static and given its own copy of the outcome, so the running job does not depend on the
    // engine object.
    static boost::asio::awaitable<ServeResult> answer(ServeResult outcome, EnginePermit permit) {
        // As a local, the permit is destroyed when the body finishes; a parameter would last as
        // long as the coroutine frame.
        EnginePermit held = std::move(permit);
        co_return outcome;
    }
    EngineSpec spec_;
    ServeResult outcome_;
    EngineSlots slots_;
};

// The smallest complete route: build never refuses and moves the whole body into the request, and
// respond accepts only the Json variant. Any other variant gives none, which run_job() turns into
// the "unexpected engine response" answer.
JobRoute decision_route() {
    return JobRoute{
        .modality = Modality::Decision,
        .build = [](nlohmann::json& body) -> std::expected<EngineRequest, net::Response> {
            return EngineRequest{EngineRequest::Decision{std::move(body)}};
        },
        .respond = [](EngineResponse& r) -> std::optional<net::Response> {
            if (auto* json = std::get_if<EngineResponse::Json>(&r.value)) return net::Response::json_text(200, json->body);
            return std::nullopt;
        }};
}

TEST(JobRouteFrame, FindsAdmitsServesAndMapsEveryOutcome) {
    struct Case {
        const char* name;
        std::string body;
        ServeResult outcome;
        bool hold_the_slot;
        unsigned status;
        std::string answer;
        bool touched;  // org/dec's last use moves
    };
    const ServeResult ok = EngineResponse{EngineResponse::Json{R"({"decision":"yes"})"}};
    // The failed case is escaped twice: debug_string() turns each quote into \" and the JSON body
    // then turns that into \\\". In the wrong modality case org/chat is the key looked up, so
    // org/dec keeps its old time. The busy, failed and unexpected outcomes all count as uses
    // because the job was at least looked up and served.
    const std::vector<Case> cases = {
        {"served", R"({"model":"org/dec"})", ok, false, 200, R"({"decision":"yes"})", true},
        {"quantization given as a number is ignored", R"({"model":"org/dec","quantization":4})", ok, false, 200,
         R"({"decision":"yes"})", true},
        {"unknown quantization", R"({"model":"org/dec","quantization":"q4"})", ok, false, 400,
         R"({"error":{"message":"model 'org/dec' is not loaded by this node","type":"invalid_request_error"}})", false},
        {"not mounted", R"({"model":"org/other"})", ok, false, 400,
         R"({"error":{"message":"model 'org/other' is not loaded by this node","type":"invalid_request_error"}})", false},
        {"no model member", R"([1,2])", ok, false, 400,
         R"({"error":{"message":"model '' is not loaded by this node","type":"invalid_request_error"}})", false},
        {"wrong modality", R"({"model":"org/chat"})", ok, false, 400,
         R"({"error":{"message":"model 'org/chat' is not loaded by this node","type":"invalid_request_error"}})", false},
        // Not touched, but the lookup itself records the use.
        {"saturated", R"({"model":"org/dec"})", ok, true, 503,
         R"({"error":{"message":"engine saturated","type":"engine_busy"}})", true},
        {"engine busy", R"({"model":"org/dec"})", std::unexpected(EngineError::busy()), false, 503,
         R"({"error":{"message":"engine saturated","type":"engine_busy"}})", true},
        {"engine failed", R"({"model":"org/dec"})", std::unexpected(EngineError::failed("bad \"quote\"\n")), false,
         500, R"x({"error":{"message":"Failed(\"bad \\\"quote\\\"\\n\")","type":"engine_error"}})x", true},
        {"unexpected response", R"({"model":"org/dec"})", EngineResponse{EngineResponse::Video{"mp4"}}, false, 500,
         R"({"error":{"message":"unexpected engine response","type":"engine_error"}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ioc;
        // Declared before the registry, whose clock refers to it, so it outlives the registry in
        // every round.
        std::uint64_t now = 1000;
        auto registry = std::make_shared<EngineRegistry>([&] { return now; });
        auto engine = std::make_shared<ScriptedEngine>(bare_spec("org/dec", Modality::Decision), c.outcome);
        registry->mount("org/dec", engine);
        registry->mount("org/chat", testing::fake_engine("org/chat", Modality::Chat));
        // Last uses as the registry records them before the job.
        const auto before = registry->demand_view();
        std::optional<EnginePermit> held;
        // The permit stays in held until the round ends, so the engine's only slot is taken while
        // run_job() asks for one.
        if (c.hold_the_slot) held = engine->try_acquire();
        auto body = read_job_body(c.body, kLimit16);
        ASSERT_TRUE(body);
        // Mounting recorded 1000, so any use during the job reads 1001 and passes the strict
        // comparison at the end; without the step both times would be equal.
        now += 1;  // a use is recorded in whole seconds
        const auto res = testing::run_on(ioc, run_job(registry, std::move(*body), decision_route()));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.answer);
        // Zero would remain only if org/dec were missing from the view, but each round mounts it,
        // so both loops find a time.
        std::uint64_t used_before = 0, used_after = 0;
        for (const auto& [k, t] : before) {
            if (k == "org/dec") used_before = t;
        }
        for (const auto& [k, t] : registry->demand_view()) {
            if (k == "org/dec") used_after = t;
        }
        // Compares two truth values, so a case fails both when an expected use is missing and when
        // an unexpected one appears.
        EXPECT_EQ(used_after > used_before, c.touched);
    }
}

TEST(JobRouteFrame, BodyIntakeIsBoundedAndMustBeJson) {
    // The byte count and the text are independent parts of a limit, so 16 bytes can carry the 16
    // MB text and the boundary is tested without a large body.
    const JobLimit small{16, "request body exceeds the 16 MB job limit"};
    EXPECT_TRUE(read_job_body(R"({"model":"abcd"})", small));  // exactly 16 bytes
    // One letter more makes 17 bytes, the first size to be refused. The text is valid JSON, so
    // only the size can be the cause.
    const auto over = read_job_body(R"({"model":"abcde"})", small);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().status, 413u);
    EXPECT_EQ(over.error().body,
              R"({"error":{"message":"request body exceeds the 16 MB job limit","type":"invalid_request_error"}})");
    // Nothing at all, text after a complete value, and an object cut short: the intake wants
    // exactly one whole JSON value.
    for (const char* bad : {"", "{\"a\":1} x", "{"}) {
        const auto r = read_job_body(bad, kLimit64);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().status, 400u);
        EXPECT_NE(r.error().body.find("invalid JSON body: "), std::string::npos);
    }
    // Blanks around the value are fine, and so is an array. The intake does not ask for an object;
    // run_job() later treats such a body as having no model.
    EXPECT_TRUE(read_job_body("  [1, 2]\n", kLimit64));
}

TEST(JobRouteFrame, RequestValueHelpers) {
    EXPECT_EQ(strip_data_url("data:image/png;base64,QUJD"), "QUJD");
    EXPECT_EQ(strip_data_url("QUJD"), "QUJD");
    // Both signs of a data URL are needed: this value has the marker but not the "data:" start,
    // and the next has the start but no marker, so both come back unchanged.
    EXPECT_EQ(strip_data_url("x;base64,QUJD"), "x;base64,QUJD");
    EXPECT_EQ(strip_data_url("data:text/plain,hi"), "data:text/plain,hi");
    EXPECT_EQ(extract_image_entry("abc"), "abc");
    EXPECT_EQ(extract_image_entry(nlohmann::json{{"image_url", {{"url", "u"}}}}), "u");
    // A bare string is accepted only as the entry itself, not as the value of image_url, which
    // must be an object holding a string url.
    EXPECT_EQ(extract_image_entry(nlohmann::json{{"image_url", "u"}}), std::nullopt);
    EXPECT_EQ(extract_image_entry(nlohmann::json{{"url", "u"}}), std::nullopt);
    EXPECT_EQ(extract_image_entry(nlohmann::json{{"image_url", {{"url", 3}}}}), std::nullopt);
    EXPECT_EQ(body_quantization(nlohmann::json{{"quantization", "q8"}}), "q8");
    // An explicit null is read as no quantization, the same as leaving the member out.
    EXPECT_EQ(body_quantization(nlohmann::json{{"quantization", nullptr}}), std::nullopt);
}

}  // namespace
}  // namespace velantrine::server::provider::engine::routes
