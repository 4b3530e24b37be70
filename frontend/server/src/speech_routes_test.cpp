// The speech job routes end to end over HTTP: the REST application with its
// JSON intake, real speech engines over the stand-in libraries, and a raw
// client that leaves in the middle of a stream.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/curl.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "provider/speech/speech_fixture_test.hpp"
#include "provider/speech/stt.hpp"
#include "provider/speech/tts.hpp"
#include "rest_app.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"
#include "velantrine/net/http_server.hpp"

namespace velantrine::server {
namespace {

namespace asio = boost::asio;
namespace speech = provider::speech;
using namespace std::chrono_literals;
using fennimar_utils::http::CurlClient;
using fennimar_utils::http::HttpRequest;
using fennimar_utils::http::HttpResponse;
using provider::engine::Modality;
using json = nlohmann::json;

// The stand-ins are built beside the runtime stand-in.
std::string standin(const char* name) {
    return (std::filesystem::path(FAKE_RUNTIME_PATH).parent_path() / name).string();
}



// The tests compare whole bodies as text, so key order and spacing count. The compact dump puts
// message before type: {"error":{"message":"engine saturated","type":"engine_busy"}}.
std::string error_body(const std::string& message, const std::string& type) {
    return nlohmann::ordered_json{{"error", {{"message", message}, {"type", type}}}}.dump();
}

// Each test gets its own server, engines and record folders. Requests go over a real local port to
// handlers on the fixture's threads, while the test thread looks at the engines directly:
// in_flight() shows permits still held, and the recorded calls show which requests reached a
// library.
struct SpeechRoutes : ::testing::Test {
    vtn::testing::TempHome home;
    provider::engine::testing::HostFixture fx;
    asio::io_context ioc;
    // Keeps ioc.run() from returning whenever no handler happens to be pending; TearDown releases
    // it.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::vector<std::thread> threads;
    state::SharedState shared = std::make_shared<state::StateLock>();
    // Stays null when SetUp stops at an earlier assertion, which is why TearDown tests it.
    std::shared_ptr<net::HttpServer> rest;
    // One folder per engine: its model file is the stand-in's script, its calls.jsonl the record.
    speech::testing::ScratchDir whisper_dir, broken_dir, kokoro_dir, low_rate_dir;
    std::shared_ptr<speech::WhisperEngine> whisper;
    std::shared_ptr<speech::KokoroEngine> kokoro;

    // A failed ASSERT here leaves SetUp at once, and gtest then skips the test body but still runs
    // TearDown. The engines are mounted before the server starts, so no request can meet a
    // half-filled registry.
    void SetUp() override {
        ASSERT_TRUE(state::verify_runtime());
        ASSERT_TRUE(std::filesystem::exists(standin("libwhisper.so")) &&
                    std::filesystem::exists(standin("libsherpa-onnx-c-api.so")))
            << "build the whisper_standin and sherpa_standin targets";
        // The host's HTTP client works on the fixture's own context, so its transfers advance only
        // once the threads started at the end of SetUp run it.
        auto c = fx.config({});
        c.http = std::make_shared<CurlClient>(ioc.get_executor());
        auto host = provider::engine::ProviderHost::create(std::move(c), fx.registry);
        shared->write([&](state::AppState& s) { s.provider_host = host; });

        // The padded segments let a test see that the reply is trimmed to "Hello world". The
        // pointer is kept beside the mounted engine so that tests can read its permit count.
        whisper = load_whisper("org/whisper", whisper_dir, {{"segments", {" Hello ", "world"}}, {"delay_ms", 300}});
        fx.registry->mount("org/whisper", whisper);
        fx.registry->mount("org/whisper-broken", load_whisper("org/whisper-broken", broken_dir, {{"fail_full", 3}}));
        kokoro = load_kokoro("org/kokoro", kokoro_dir, {{"samples_per_sentence", 4800}, {"sample_rate", 24000}});
        fx.registry->mount("org/kokoro", kokoro);
        // A rate of 7000 is outside the MPEG set, so MP3 encoding fails for this engine while WAV
        // still works.
        fx.registry->mount("org/kokoro-7k", load_kokoro("org/kokoro-7k", low_rate_dir, {{"sample_rate", 7000}}));
        // Mounted under a valid name but with the wrong modality: the transcription route must
        // answer for it exactly as for an unknown model.
        fx.registry->mount("org/chat", provider::engine::testing::fake_engine("org/chat", Modality::Chat));

        auto app = build_rest_app({.state = shared,
                                   .shutdown = std::make_shared<ShutdownHandles>(),
                                   .sync_nudge = std::make_shared<fennimar_utils::async::Notify>(),
                                   .native = true});
        // Port 0 lets the system pick a free port, so parallel test runs do not collide; requests
        // read the real one from rest->port().
        auto r = bind_rest_app(ioc.get_executor(), "127.0.0.1", 0, app);
        ASSERT_TRUE(r);
        rest = *r;
        rest->start();
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
    }
    // The server stops first, then the guard is released and the context stopped, so that run()
    // returns even with operations pending. The joins must come last but cannot be left out:
    // destroying a joinable std::thread ends the process. After an early SetUp failure the thread
    // list is empty and the loop does nothing.
    void TearDown() override {
        if (rest) rest->stop();
        work.reset();
        ioc.stop();
        for (auto& t : threads) t.join();
    }

    static std::shared_ptr<speech::WhisperEngine> load_whisper(const std::string& id,
                                                                const speech::testing::ScratchDir& dir, json script) {
        // The script is a by-value copy, so adding the record path leaves the caller's JSON alone.
        // The file has to be written before load(), which is handed the folder that holds it.
        script["record"] = (dir / "calls.jsonl").string();
        speech::testing::write_file(dir / "model.bin", script.dump());
        auto api = speech::open_whisper(standin("libwhisper.so"));
        EXPECT_TRUE(api);
        auto e = speech::WhisperEngine::load(provider::engine::testing::bare_spec(id, Modality::Stt, "whisper"),
                                             dir.path(), 1, *api);
        EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
        return *e;
    }
    static std::shared_ptr<speech::KokoroEngine> load_kokoro(const std::string& id,
                                                              const speech::testing::ScratchDir& dir, json script) {
        script["record"] = (dir / "calls.jsonl").string();
        // Same scheme as load_whisper, but the script sits in model.onnx.
        speech::testing::write_file(dir / "model.onnx", script.dump());
        auto api = speech::open_sherpa(standin("libsherpa-onnx-c-api.so"));
        EXPECT_TRUE(api);
        auto e = speech::KokoroEngine::load(provider::engine::testing::bare_spec(id, Modality::Tts, "kokoro"),
                                            dir.path(), 1, *api);
        EXPECT_TRUE(e) << (e ? "" : e.error().to_string());
        return *e;
    }

    // `content_type` empty: no Content-Type header.
    HttpResponse post(const std::string& path, const std::string& body,
                      const std::string& content_type = "application/json") {
        HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(rest->port()) + path;
        if (!content_type.empty()) req.headers.emplace_back("Content-Type", content_type);
        req.body = body;
        // Bounds the whole exchange, so a route that hangs fails the test instead of blocking the
        // run.
        req.total_timeout = 30s;
        // Blocks the test thread until the reply is complete. The coroutine uses its captures by
        // reference, which holds because the lambda object and the locals outlive the full
        // expression that run_async is called in.
        return vtn::testing::run_async([&]() -> asio::awaitable<HttpResponse> {
            CurlClient client(co_await asio::this_coro::executor);
            auto res = co_await client.send(req, fennimar_utils::http::kJsonReplyLimit);
            // Only a failed transfer throws. A 4xx or 5xx reply is an ordinary result, whose
            // status the tests check.
            if (!res) throw std::runtime_error(res.error().to_string());
            co_return *res;
        }());
    }
    // dump() yields a std::string, so this picks the overload above and its default JSON content
    // type.
    HttpResponse post(const std::string& path, const json& body) { return post(path, body.dump()); }

    // A raw request head on a socket of its own, for what curl cannot do.
    void send_head(asio::ip::tcp::socket& socket, const std::string& path, std::size_t content_length) {
        // Only the head is written, and content_length is whatever the caller claims. A test can
        // therefore declare a huge body without sending a byte of it, or write the real body
        // itself afterwards.
        socket.connect({asio::ip::make_address("127.0.0.1"), rest->port()});
        const std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rest->port()) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(content_length) + "\r\n\r\n";
        asio::write(socket, asio::buffer(head));
    }

    // Polls for up to 200 x 50 ms, about 10 seconds, and asks once more at the end so that a
    // change during the last sleep still counts. The condition is evaluated again after it has
    // held, so it must be repeatable and free of side effects.
    static bool eventually(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(50ms);
        return done();
    }
};

// Names match without regard to case and the first match wins. An absent header gives an empty
// string, the same as a header with an empty value.
std::string header(const HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
        if (net::iequals(k, name)) return v;
    }
    return {};
}

// ---- Speech to text -----------------------------------------------------------

TEST_F(SpeechRoutes, BodiesOverTheJsonLimitAre413) {
    // The declared length decides before any byte of the body is read.
    for (const char* path : {"/api/stt/transcriptions", "/v1/audio/transcriptions", "/api/tts/speech",
                             "/v1/audio/speech"}) {
        SCOPED_TRACE(path);
        asio::io_context client_ioc;
        asio::ip::tcp::socket socket(client_ioc);
        // One byte over the limit, with no body following: a server that waited for the body
        // before answering would leave this test without a reply.
        send_head(socket, path, kJsonBodyLimit + 1);
        std::string got;
        char buf[1024];
        // The loop reads until an error, normally end of file, so it relies on the server closing
        // the connection after its refusal. The read runs before append copies from buf, and a
        // failed read returns 0 and so adds nothing.
        boost::system::error_code ec;
        while (!ec) got.append(buf, socket.read_some(asio::buffer(buf), ec));
        EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with(R"({"error":"request body too large"})")) << got;
    }
}

// A job body above its route's limit is refused from the declared length,
// with that route's own text rather than the server's plain 413.
TEST_F(SpeechRoutes, JobBodiesOverTheirLimitGetTheRoutesOwnText) {
    struct Case {
        const char* path;
        std::size_t length;
        const char* message;
    };
    // Three lengths sit one byte past their limit: 64 x 1024 x 1024 is 67,108,864, 128 MB is
    // 134,217,728 and 16 MB is 16,777,216. The images row is far beyond its limit and must get the
    // same text as a narrow miss.
    const std::vector<Case> cases = {
        {"/v1/chat/completions", 67'108'865, "request body exceeds the 64 MB job limit"},
        {"/api/v1/images", 200'000'000, "request body exceeds the 64 MB job limit"},
        {"/api/v1/music", 134'217'729, "request body exceeds the 128 MB job limit"},
        {"/v1/decide", 16'777'217, "request body exceeds the 16 MB job limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        asio::io_context client_ioc;
        asio::ip::tcp::socket socket(client_ioc);
        send_head(socket, c.path, c.length);
        std::string got;
        char buf[1024];
        boost::system::error_code ec;
        while (!ec) got.append(buf, socket.read_some(asio::buffer(buf), ec));
        EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got;
        // The body starts after the four bytes of the blank line. Parsing all that remains also
        // checks that nothing follows the JSON document.
        const auto body = json::parse(got.substr(got.find("\r\n\r\n") + 4));
        EXPECT_EQ(body["error"]["message"], c.message);
    }
}

TEST_F(SpeechRoutes, SttRefusalsComeInTheirOrder) {
    const std::string pcm = fennimar_utils::base64_encode(speech::testing::pcm_second());
    // A body of exactly the JSON limit is read and parsed.
    std::string at_limit = json{{"model", "org/none"}}.dump();
    // Trailing spaces are legal JSON whitespace, so the padded text still parses. It holds no
    // audio, so the expected answer is the 400 for missing data and not a 413, which shows that
    // the limit itself is allowed.
    at_limit.resize(kJsonBodyLimit, ' ');
    struct Case {
        const char* name;
        std::string path, body, content_type;
        unsigned status;
        std::string answer;
    };
    const std::string not_loaded_none = error_body("model 'org/none' is not loaded by this node", "invalid_request_error");
    // Where a row breaks two rules at once, its answer tells which check runs first: an unknown
    // model with empty data is told about the data. The rows on models carry valid audio, so
    // nothing else can refuse them. In the padding row, "ab" encodes to "YWI=" and is cut to
    // "YWI", which must be refused.
    const std::vector<Case> cases = {
        {"no JSON content type", "/v1/audio/transcriptions", "{}", "text/plain", 400,
         R"({"error":"Content type error: expected application/json"})"},
        {"at the JSON limit", "/api/stt/transcriptions", at_limit, "application/json", 400,
         error_body("'input_audio.data' is required", "invalid_request_error")},
        {"data before model", "/api/stt/transcriptions",
         json{{"model", "org/none"}, {"input_audio", {{"data", ""}}}}.dump(), "application/json", 400,
         error_body("'input_audio.data' is required", "invalid_request_error")},
        {"data of another type", "/api/stt/transcriptions",
         json{{"model", "org/whisper"}, {"input_audio", {{"data", 12}}}}.dump(), "application/json", 400,
         error_body("'input_audio.data' is required", "invalid_request_error")},
        {"unknown model", "/v1/audio/transcriptions",
         json{{"model", "org/none"}, {"input_audio", {{"data", pcm}}}}.dump(), "application/json", 400,
         not_loaded_none},
        {"no model", "/v1/audio/transcriptions", json{{"input_audio", {{"data", pcm}}}}.dump(), "application/json",
         400, error_body("model '' is not loaded by this node", "invalid_request_error")},
        {"a chat model", "/api/stt/transcriptions",
         json{{"model", "org/chat"}, {"input_audio", {{"data", pcm}}}}.dump(), "application/json", 400,
         error_body("model 'org/chat' is not loaded by this node", "invalid_request_error")},
        {"a text-to-speech model", "/api/stt/transcriptions",
         json{{"model", "org/kokoro"}, {"input_audio", {{"data", pcm}}}}.dump(), "application/json", 400,
         error_body("model 'org/kokoro' is not loaded by this node", "invalid_request_error")},
        {"a data URL", "/api/stt/transcriptions",
         json{{"model", "org/whisper"}, {"input_audio", {{"data", "data:audio/wav;base64," + pcm}}}}.dump(),
         "application/json", 400, error_body("invalid base64 audio", "invalid_request_error")},
        {"padding left off", "/api/stt/transcriptions",
         json{{"model", "org/whisper"}, {"input_audio", {{"data", fennimar_utils::base64_encode("ab").substr(0, 3)}}}}.dump(),
         "application/json", 400, error_body("invalid base64 audio", "invalid_request_error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post(c.path, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_TRUE(speech::testing::records(whisper_dir / "calls.jsonl", "full").empty()) << "no refusal reached whisper";
    EXPECT_EQ(whisper->in_flight(), 0u);
}

TEST_F(SpeechRoutes, SttTranscribesAndMapsJobFailuresTo422) {
    const std::string wav = speech::testing::make_clip(whisper_dir, "tone.wav", 16000, 2, {"-c:a", "pcm_s16le"});
    ASSERT_FALSE(wav.empty()) << "ffmpeg could not make the clip";

    auto ok = post("/v1/audio/transcriptions",
                   json{{"model", "org/whisper"}, {"input_audio", {{"data", fennimar_utils::base64_encode(wav)}, {"format", "wav"}}},
                        {"language", "de"}});
    EXPECT_EQ(ok.status, 200u);
    // The two scripted segments arrive as one text without the outer space. One second of audio
    // matches the 16000 samples recorded below, that is 16 kHz.
    EXPECT_EQ(ok.body, R"({"duration":1.0,"text":"Hello world","usage":{"seconds":1.0}})");
    const auto full = speech::testing::records(whisper_dir / "calls.jsonl", "full");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0]["language"], "de");
    EXPECT_EQ(full[0]["n_samples"], 16000);

    struct Case {
        const char* name;
        std::string model, audio;
        std::optional<std::string> format;
        std::string message;  // a prefix of the 422 message
    };
    // All three requests pass the checks on the request itself and fail inside the job, hence 422
    // and decode_error instead of 400. The 3 in the last message is the fail_full value scripted
    // for the broken engine.
    const std::vector<Case> cases = {
        {"undecodable audio", "org/whisper", std::string(4096, 'x'), "wav", "|| CODE: General || Message: `probing"},
        {"one byte of PCM", "org/whisper", "x", "pcm", "empty audio"},
        {"the library fails", "org/whisper-broken", speech::testing::pcm_second(), "pcm",
         "whisper inference failed: whisper_full_with_state returned 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json body{{"model", c.model}, {"input_audio", {{"data", fennimar_utils::base64_encode(c.audio)}}}};
        if (c.format) body["input_audio"]["format"] = *c.format;
        const auto r = post("/api/stt/transcriptions", body);
        EXPECT_EQ(r.status, 422u);
        const auto doc = json::parse(r.body, nullptr, false);
        EXPECT_EQ(doc["error"]["type"], "decode_error") << r.body;
        EXPECT_TRUE(doc["error"]["message"].get<std::string>().starts_with(c.message)) << r.body;
    }
    EXPECT_EQ(whisper->in_flight(), 0u) << "every job gave its permit back";
}

TEST_F(SpeechRoutes, SttBusyEngineAnswers503AtOnce) {
    // A job far longer than a refusal can take, even on a loaded machine.
    fx.registry->unmount("org/whisper");
    speech::testing::ScratchDir slow_dir;
    auto slow = load_whisper("org/whisper", slow_dir, {{"segments", {"slow"}}, {"delay_ms", 3000}});
    fx.registry->mount("org/whisper", slow);
    const json body{{"model", "org/whisper"}, {"input_audio", {{"data", fennimar_utils::base64_encode(speech::testing::pcm_second())},
                                                                {"format", "pcm"}}}};
    // Runs on a thread of its own because post() blocks. The future is declared after body, so its
    // destructor, which waits for the thread, runs while the captured body still exists.
    auto first = std::async(std::launch::async, [&] { return post("/api/stt/transcriptions", body); });
    // The second request may go out only once the first holds the permit; otherwise either of them
    // could be the one refused.
    ASSERT_TRUE(eventually([&] { return slow->in_flight() == 1; }));
    const auto busy = post("/api/stt/transcriptions", body);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "refused without waiting for the running job";
    EXPECT_EQ(busy.status, 503u);
    EXPECT_EQ(busy.body, error_body("engine saturated", "engine_busy"));
    EXPECT_EQ(first.get().status, 200u);
    // One record for two requests: the refused one did not get as far as the library.
    EXPECT_EQ(speech::testing::records(slow_dir / "calls.jsonl", "full").size(), 1u);
}

// ---- Text to speech -----------------------------------------------------------

TEST_F(SpeechRoutes, TtsRefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        json body;
        std::string answer;  // a 400 with this message, or the raw body for framework replies
        unsigned status = 400;
    };
    // The rows fix the order input, model, then format: a blank input is reported although the
    // model is unknown, and an unknown model although opus is unsupported. Blank covers the
    // ideographic space as well as ASCII ones. Speeds of 4.5 and 0 lie on either side of the
    // accepted range.
    const std::vector<Case> cases = {
        {"blank input before the model", {{"model", "org/none"}, {"input", "   "}},
         "'input' is required and must be non-empty"},
        {"ideographic space only", {{"model", "org/kokoro"}, {"input", "\u3000"}},
         "'input' is required and must be non-empty"},
        {"input of another type", {{"model", "org/kokoro"}, {"input", 5}}, "'input' is required and must be non-empty"},
        {"no model", {{"input", "Hi."}}, "model '' is not loaded by this node"},
        {"a speech-to-text model", {{"model", "org/whisper"}, {"input", "Hi."}},
         "model 'org/whisper' is not loaded by this node"},
        {"format before a mounted check", {{"model", "org/none"}, {"input", "Hi."}, {"response_format", "opus"}},
         "model 'org/none' is not loaded by this node"},
        {"upper-case format", {{"model", "org/kokoro"}, {"input", "Hi."}, {"response_format", "MP3"}},
         "response_format 'MP3' is not supported by this node"},
        {"opus", {{"model", "org/kokoro"}, {"input", "Hi."}, {"response_format", "opus"}},
         "response_format 'opus' is not supported by this node"},
        {"speed too high", {{"model", "org/kokoro"}, {"input", "Hi."}, {"speed", 4.5}},
         "'speed' must be a number from 0.25 to 4.0"},
        {"speed zero", {{"model", "org/kokoro"}, {"input", "Hi."}, {"speed", 0}},
         "'speed' must be a number from 0.25 to 4.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post("/api/tts/speech", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, error_body(c.answer, "invalid_request_error"));
    }
    // The empty content type makes post() leave the header out; the answer equals the one for a
    // wrong type.
    const auto no_type = post("/v1/audio/speech", json{{"model", "org/kokoro"}, {"input", "Hi."}}.dump(), "");
    EXPECT_EQ(no_type.status, 400u);
    EXPECT_EQ(no_type.body, R"({"error":"Content type error: expected application/json"})");
    EXPECT_TRUE(speech::testing::records(kokoro_dir / "calls.jsonl", "generate").empty());
    EXPECT_EQ(kokoro->in_flight(), 0u);
}

TEST_F(SpeechRoutes, TtsStreamsEachFormat) {
    // Three sentences of 4800 samples at 24 kHz.
    const std::string input = "One. Two! Three?";
    struct Case {
        const char* name;
        json extra;
        std::string content_type;
        std::int64_t sid;
        double speed;
    };
    // Voice and speed reach the library as sid and speed, and the default voice has sid 3. A speed
    // that is not a number falls back to 1.0, unlike a number out of range, which is refused. The
    // integer 2 is accepted as 2.0.
    const std::vector<Case> cases = {
        {"defaults: mp3, af_heart, 1.0", json::object(), "audio/mpeg", 3, 1.0},
        {"speed as a string is 1.0", {{"speed", "fast"}, {"voice", "zm_yunyang"}}, "audio/mpeg", 52, 1.0},
        {"wav, integer speed", {{"response_format", "wav"}, {"speed", 2}}, "audio/wav", 3, 2.0},
        {"pcm", {{"response_format", "pcm"}, {"voice", "AF_HEART"}}, "audio/pcm", 3, 1.0},
    };
    // Even rows use one path and odd rows the other, so both routes are covered. The rows share
    // one record file that grows by a line per request, so row i expects i + 1 records and reads
    // the one at index i.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        json body{{"model", "org/kokoro"}, {"input", input}};
        body.update(c.extra);
        const auto r = post(i % 2 ? "/v1/audio/speech" : "/api/tts/speech", body);
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(header(r, "Content-Type"), c.content_type);
        if (c.content_type == "audio/mpeg") {
            // At 24 kHz an MP3 frame holds 576 samples, so 3 x 4800 = 14400 samples need at least
            // 25 frames. Up to 31 are accepted, which leaves room for the encoder's delay and
            // padding.
            const int frames = speech::testing::mp3_frames(r.body);
            EXPECT_GE(frames, 3 * 4800 / 576) << "every sample is in a frame, and every frame is whole";
            EXPECT_LE(frames, 3 * 4800 / 576 + 6);
        } else if (c.content_type == "audio/wav") {
            // A 44-byte header plus 14400 samples of two bytes: 28844 bytes in all.
            ASSERT_EQ(r.body.size(), 44u + 3 * 4800 * 2);
            EXPECT_EQ(r.body.substr(0, 4), "RIFF");
        } else {
            EXPECT_EQ(r.body.size(), 3u * 4800 * 2);
        }
        const auto gen = speech::testing::records(kokoro_dir / "calls.jsonl", "generate");
        ASSERT_EQ(gen.size(), i + 1);
        // The whole input goes to the library in one call, which then reports back once per
        // sentence.
        EXPECT_EQ(gen[i]["text"], input);
        EXPECT_EQ(gen[i]["sid"], c.sid);
        EXPECT_DOUBLE_EQ(gen[i]["speed"].get<double>(), c.speed);
        EXPECT_EQ(gen[i]["callbacks"], 3);
    }
    EXPECT_TRUE(eventually([&] { return kokoro->in_flight() == 0; }));
}

TEST_F(SpeechRoutes, TtsFailuresAnswer500OrEndTheStreamEarly) {
    // The engine refuses a NUL inside the text: 500 with the error's debug text.
    const auto nul = post("/api/tts/speech", json{{"model", "org/kokoro"}, {"input", std::string("a\0b.", 4)}});
    EXPECT_EQ(nul.status, 500u);
    EXPECT_EQ(nul.body, error_body(R"(Failed("input must not contain a NUL character"))", "engine_error"));

    // 7 kHz is no MPEG rate: the stream has begun with 200 and ends without audio;
    // the same voice as WAV is fine.
    const auto mp3 = post("/api/tts/speech", json{{"model", "org/kokoro-7k"}, {"input", "Hello there."}});
    EXPECT_EQ(mp3.status, 200u);
    EXPECT_EQ(header(mp3, "Content-Type"), "audio/mpeg");
    EXPECT_EQ(mp3.body, "");
    // The slot is given back just after the stream's end reaches the client.
    EXPECT_TRUE(eventually([&] { return fx.registry->get_key("org/kokoro-7k")->in_flight() == 0; }));
    const auto wav =
        post("/api/tts/speech", json{{"model", "org/kokoro-7k"}, {"input", "Hello there."}, {"response_format", "wav"}});
    EXPECT_EQ(wav.status, 200u);
    EXPECT_EQ(wav.body.size(), 44u + 480 * 2);
    EXPECT_EQ(kokoro->in_flight(), 0u);
}

TEST_F(SpeechRoutes, TtsClientLeavingStopsTheSynthesisAndFreesTheSlot) {
    // 40 sentences at 100 ms each: far longer than the test waits.
    fx.registry->unmount("org/kokoro");
    speech::testing::ScratchDir slow_dir;
    auto slow = load_kokoro("org/kokoro", slow_dir, {{"samples_per_sentence", 4800}, {"delay_ms", 100}});
    fx.registry->mount("org/kokoro", slow);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "Sentence. ";
    // Dumped once, so that the declared length and the bytes sent below come from the same string.
    const std::string body = json{{"model", "org/kokoro"}, {"input", text}, {"response_format", "pcm"}}.dump();

    asio::io_context client_ioc;
    asio::ip::tcp::socket socket(client_ioc);
    send_head(socket, "/api/tts/speech", body.size());
    asio::write(socket, asio::buffer(body));
    std::string got;
    char buf[4096];
    // Waits for the end of the head and then 9600 more bytes, the size of one sentence at 4800
    // two-byte samples. By then synthesis is clearly under way with most sentences to come. This
    // read has no error code, so a connection closed too soon throws and fails the test.
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < got.find("\r\n\r\n") + 4 + 9600) {
        got.append(buf, socket.read_some(asio::buffer(buf)));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 40);

    // While the stream runs its slot is taken.
    EXPECT_EQ(post("/v1/audio/speech", json{{"model", "org/kokoro"}, {"input", "Hi."}}).status, 503u);

    socket.close();
    ASSERT_TRUE(eventually([&] { return slow->in_flight() == 0; })) << "the permit comes back";
    const auto gen = speech::testing::records(slow_dir / "calls.jsonl", "generate");
    // The request answered with 503 left no record. The one that did run was told to stop, and its
    // callback count stays below the 40 sentences it was given.
    ASSERT_EQ(gen.size(), 1u);
    EXPECT_EQ(gen[0]["stopped"], true);
    EXPECT_LT(gen[0]["callbacks"].get<int>(), 40);

    // The freed slot must also be usable: a new request completes with one sentence, 9600 bytes.
    const auto next = post("/v1/audio/speech", json{{"model", "org/kokoro"}, {"input", "Hi."}, {"response_format", "pcm"}});
    EXPECT_EQ(next.status, 200u);
    EXPECT_EQ(next.body.size(), 4800u * 2);
}

}  // namespace
}  // namespace velantrine::server
