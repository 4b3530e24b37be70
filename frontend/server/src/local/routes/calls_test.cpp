#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <thread>

#include "local/call.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend_calls.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

using namespace std::chrono_literals;
using vtn::testing::eventually;
constexpr const char* kCall = "/api/web/personas/p/sessions/s/call";

// One part of a multipart body.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string data;
    std::string type;
};

std::string form_body(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--B\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\n";
        if (!p.type.empty()) body += "Content-Type: " + p.type + "\r\n";
        body += "\r\n" + p.data + "\r\n";
    }
    return body + "--B--\r\n";
}

// Persona "p" with a runtime whose tasks run on a thread of their own, the
// speech and vision routes on the fake backend.
struct CallRoutes : PersonaRoutes {
    CallRoutes() {
        sign_in();
        add_persona("p");
        TurnServices services;
        services.executor = ioc.get_executor();
        rt->set_services(std::move(services));
        call_registry = call::Registry::create({.base_url = [this] { return backend.base_url(); }});
        use_services(recording_services());
    }
    ~CallRoutes() override {
        call_registry->stop("p", "s");
        work.reset();
        ioc.stop();
        thread.join();
        drain_store();
    }

    net::Response post_form(const std::string& what, std::vector<Part> parts) {
        return call("POST", std::string(kCall) + "/" + what, form_body(parts),
                    {{"Content-Type", "multipart/form-data; boundary=B"}});
    }
    // An audio chunk: the clip and the given text fields.
    net::Response audio(std::vector<std::pair<std::string, std::string>> fields, std::string clip = "RIFF") {
        std::vector<Part> parts{{"audio", "chunk.webm", std::move(clip), "audio/webm;codecs=opus"}};
        for (auto& [k, v] : fields) parts.push_back({k, std::nullopt, v, ""});
        return post_form("audio", std::move(parts));
    }
    Json state() { return parsed(call("GET", kCall)); }
    static std::string error_of(const net::Response& r) { return text_of(parsed(r), "error"); }

    vtn::testing::FakeCallTools tools{backend};
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    std::thread thread{[this] { ioc.run(); }};
};

TEST_F(CallRoutes, ASimpleChatHasNoCallRoutes) {
    add_persona("simple", {{"is_simple_chat", true}});
    const std::string base = "/api/web/personas/simple/sessions/s/call";
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", base}, {"POST", base}, {"POST", base + "/heartbeat"}, {"POST", base + "/audio"},
             {"POST", base + "/video"}}) {
        const auto r = call(method, path);
        EXPECT_EQ(r.status, 400u) << method << " " << path;
        EXPECT_EQ(error_of(r), "call mode is not available for simple chats") << path;
    }
    EXPECT_EQ(call_registry->engine_for("simple", "s"), nullptr);
}

TEST_F(CallRoutes, WithoutACallOnlyTheStateAndTheStopAnswer) {
    EXPECT_EQ(state(), (Json{{"active", false}, {"session_id", "s"}}));
    const auto off = call("POST", kCall, R"({"enabled": false})");
    EXPECT_EQ(off.status, 200u);
    EXPECT_EQ(parsed(off), (Json{{"active", false}, {"session_id", "s"}}));
    for (const char* what : {"heartbeat", "audio", "video"}) {
        const auto r = what == std::string("heartbeat") ? call("POST", std::string(kCall) + "/heartbeat")
                                                        : post_form(what, {{"f", "c", "x", "audio/webm"}});
        EXPECT_EQ(r.status, 404u) << what;
        EXPECT_EQ(error_of(r), "no active call") << what;
    }
}

TEST_F(CallRoutes, TheToggleReadsItsFlagsLeniently) {
    struct Case {
        std::string body;
        bool mic, camera;
    };
    const std::vector<Case> cases{
        {"", true, false},
        {"not json", true, false},
        {R"({"mic": "no", "camera": 1})", true, false},
        {R"({"enabled": "false", "mic": false, "camera": true})", false, true},
        {R"({"enabled": true, "camera": true})", true, true},
    };
    std::optional<Json> first;
    for (const auto& c : cases) {
        const auto r = call("POST", kCall, c.body);
        ASSERT_EQ(r.status, 200u) << c.body << " " << r.body;
        const Json s = parsed(r);
        EXPECT_EQ(s["mic"], c.mic) << c.body;
        EXPECT_EQ(s["camera"], c.camera) << c.body;
        if (!first) first = s;
        EXPECT_EQ(s["started_at_ms"], (*first)["started_at_ms"]) << "the same call: " << c.body;
    }
    const Json s = state();
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["stopping"], false);
    EXPECT_EQ(s["session_id"], "s");
    EXPECT_EQ(s["chunks"], 0);
    EXPECT_EQ(s["failed"], nullptr);
    EXPECT_EQ(s["working"], false);
    EXPECT_TRUE(s["silent_secs"].is_number_unsigned());
    EXPECT_EQ(call("POST", std::string(kCall) + "/heartbeat").body, R"({"ok":true})");

    // Stopped is gone at once, while the engine still winds down.
    (void)call("POST", kCall, R"({"enabled": false})");
    EXPECT_EQ(state(), (Json{{"active", false}, {"session_id", "s"}}));
    EXPECT_EQ(call("POST", std::string(kCall) + "/heartbeat").status, 404u);
}

TEST_F(CallRoutes, StartingWhileSignedOutIsAConflict) {
    backend::proxy::WebSessionStore(default_session_file()).set_session(std::nullopt, std::nullopt);
    const auto r = call("POST", kCall);
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(error_of(r), "sign in to use call mode");
}

TEST_F(CallRoutes, AudioChunksAreCheckedBeforeTheyAreTranscribed) {
    ASSERT_EQ(call("POST", kCall).status, 200u);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> fields;
        unsigned status;
        Json answer;  // the error text, or the whole answer
        bool transcribed = false;
    };
    const auto heard = [](std::string text, std::uint64_t start, std::uint64_t end, std::uint64_t voiced) {
        return Json{{"text", std::move(text)}, {"start_ms", start}, {"end_ms", end}, {"voiced_ms", voiced}};
    };
    const std::vector<Case> cases{
        {"no end", {{"seq", "1"}, {"start_ms", "100"}}, 400, "invalid audio span"},
        {"reversed", {{"seq", "1"}, {"start_ms", "100"}, {"end_ms", "50"}}, 400, "invalid audio span"},
        {"too long", {{"seq", "1"}, {"start_ms", "0"}, {"end_ms", "10001"}}, 400, "invalid audio span"},
        {"longest", {{"seq", "1"}, {"start_ms", "0"}, {"end_ms", "10000"}}, 200, heard("hello there", 0, 10000, 0), true},
        {"seq seen", {{"seq", "1"}, {"start_ms", "0"}, {"end_ms", "100"}}, 400, "duplicate audio chunk"},
        {"seq older", {{"seq", "+0001"}, {"start_ms", "0"}, {"end_ms", "100"}}, 400, "duplicate audio chunk"},
        {"too short", {{"seq", "5"}, {"start_ms", "0"}, {"end_ms", "1000"}, {"voiced_ms", "299"}}, 200,
         heard("", 0, 1000, 299)},
        {"after a short one", {{"seq", "5"}, {"start_ms", "0"}, {"end_ms", "1000"}}, 400, "duplicate audio chunk"},
        {"voiced enough", {{"seq", "6"}, {"start_ms", "+20"}, {"end_ms", "1000"}, {"voiced_ms", "300"}}, 200,
         heard("hello there", 20, 1000, 300), true},
        {"no seq", {{"start_ms", "0"}, {"end_ms", "100"}, {"voiced_ms", "x"}}, 200, heard("hello there", 0, 100, 0),
         true},
        {"no seq again", {{"seq", "0"}, {"start_ms", " 7 "}, {"end_ms", "100"}}, 200, heard("hello there", 7, 100, 0),
         true},
        {"start not a number", {{"seq", "-9"}, {"start_ms", "-5"}, {"end_ms", "100"}}, 200,
         heard("hello there", 0, 100, 0), true},
        {"start overflows", {{"start_ms", "18446744073709551616"}, {"end_ms", "9"}}, 200, heard("hello there", 0, 9, 0),
         true},
        {"lone sign", {{"start_ms", "+"}, {"end_ms", "1e3"}}, 400, "invalid audio span"},
    };
    std::size_t transcriptions = 0;
    for (const auto& c : cases) {
        const auto r = audio(c.fields);
        EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
        if (c.answer.is_string()) EXPECT_EQ(error_of(r), c.answer) << c.what;
        else EXPECT_EQ(parsed(r), c.answer) << c.what;
        if (c.transcribed) ++transcriptions;
        EXPECT_EQ(tools.stt_forms().size(), transcriptions) << c.what;
    }
    const auto forms = tools.stt_forms();
    ASSERT_FALSE(forms.empty());
    EXPECT_EQ(forms[0].content_type, "audio/webm");
    EXPECT_EQ(forms[0].data, "RIFF");
}

TEST_F(CallRoutes, TheAudioFormTakesItsFirstFileUpToEightMebibytes) {
    ASSERT_EQ(call("POST", kCall).status, 200u);
    constexpr std::size_t kLimit = 8'388'608;
    const std::vector<Part> span{{"start_ms", std::nullopt, "0", ""}, {"end_ms", std::nullopt, "500", ""}};
    auto with = [&](std::vector<Part> files) {
        files.insert(files.end(), span.begin(), span.end());
        return post_form("audio", std::move(files));
    };

    EXPECT_EQ(with({}).status, 400u);
    EXPECT_EQ(error_of(with({})), "missing audio file");
    // A part named "file" without a file name is the clip.
    EXPECT_EQ(with({{"file", std::nullopt, "CLIP", ""}}).status, 200u);
    EXPECT_EQ(tools.stt_forms().back().data, "CLIP");
    EXPECT_EQ(tools.stt_forms().back().content_type, "application/octet-stream");

    EXPECT_EQ(with({{"clip", "a.webm", std::string(kLimit, 'x'), "audio/webm"}}).status, 200u);
    EXPECT_EQ(tools.stt_forms().back().data.size(), kLimit);
    const auto over = with({{"clip", "a.webm", std::string(kLimit + 1, 'x'), "audio/webm"}});
    EXPECT_EQ(over.status, 400u);
    EXPECT_EQ(error_of(over), "field 'clip' exceeds the 8388608 byte limit");
    EXPECT_EQ(tools.stt_forms().size(), 2u);

    const auto not_form = call("POST", std::string(kCall) + "/audio", "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(not_form.status, 400u);
    EXPECT_TRUE(error_of(not_form).starts_with("invalid multipart body: ")) << not_form.body;

    net::Request media = request("POST", std::string(kCall) + "/video", "");
    EXPECT_TRUE(app->streams(media));
}

TEST_F(CallRoutes, ATranscriptionRefusedForCreditsEndsTheCall) {
    tools.script_stt({net::Response::json(402, Json{{"error", "balance"}})});
    ASSERT_EQ(call("POST", kCall).status, 200u);
    const auto refused = audio({{"seq", "1"}, {"start_ms", "0"}, {"end_ms", "100"}});
    EXPECT_EQ(refused.status, 402u);
    EXPECT_EQ(error_of(refused), "insufficient credits");

    const Json s = state();
    EXPECT_EQ(s["stopping"], true);
    EXPECT_EQ(s["failed"], "insufficient credits");
    const auto late = audio({{"seq", "2"}, {"start_ms", "0"}, {"end_ms", "100"}});
    EXPECT_EQ(late.status, 409u);
    EXPECT_EQ(error_of(late), "the call has ended");
    const auto restart = call("POST", kCall);
    EXPECT_EQ(restart.status, 409u);
    EXPECT_EQ(error_of(restart), "the call is ending");

    (void)call("POST", kCall, R"({"enabled": false})");
    EXPECT_EQ(state(), (Json{{"active", false}, {"session_id", "s"}}));
    EXPECT_EQ(call("POST", kCall).status, 200u);
}

TEST_F(CallRoutes, VideoClipsAreAcceptedOnceAndDescribedAside) {
    ASSERT_EQ(call("POST", kCall, R"({"camera": true})").status, 200u);
    const auto clip = [&](std::string seq, std::string data) {
        return post_form("video", {{"v", "c.webm", std::move(data), "video/webm"}, {"seq", std::nullopt, seq, ""}});
    };
    const auto first = clip("3", "FRAME-1");
    EXPECT_EQ(first.status, 202u);
    EXPECT_EQ(parsed(first), (Json{{"accepted", true}}));
    ASSERT_TRUE(eventually([&] { return tools.vision_forms().size() == 1; }));
    EXPECT_EQ(tools.vision_forms()[0].data, "FRAME-1");
    EXPECT_EQ(tools.vision_forms()[0].content_type, "video/webm");

    const auto again = clip("3", "FRAME-2");
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(error_of(again), "duplicate video chunk");
    const auto none = post_form("video", {{"seq", std::nullopt, "4", ""}});
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(error_of(none), "missing video file");
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
