/*
 * Drives the cloud helpers against a fake backend in the same process and checks both what they
 * return and what was sent. A test signs in by writing the session file, sets the fake's answers,
 * runs a helper to its end and then reads the recorded requests in the order they came. The later
 * tests send bodies at or past the size limits and measure heap growth during the call, which
 * tells a body that was streamed or cut from one that was held whole. The path encoder of the sync
 * namespace is checked here as well, without a backend.
 */
#include "local/cloud.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <fmt/format.h>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "fennimar_utils/fs.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using fennimar_utils::http::JsonKind;
using vtn::testing::FakeBackend;
using vtn::testing::run_async;
using vtn::testing::TempHome;

// Each test gets its own home directory, in-memory credential store and fake backend; nobody is
// signed in until sign_in is called.
class CloudTest : public ::testing::Test {
protected:
    CloudTest() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
    }
    ~CloudTest() override { backend::credentials::set_credential_store(nullptr); }

    void sign_in(const std::string& token) {
        backend::proxy::WebSessionStore store(default_session_file());
        store.set_session(token, std::string("0xabc"));
    }
    // Cookie header of the i-th request in order of arrival; nullopt stands both for no such
    // request and for a request without the header.
    std::optional<std::string> cookie_sent(std::size_t i = 0) const {
        auto all = backend.requests();
        if (i >= all.size()) return std::nullopt;
        auto v = all[i].header("Cookie");
        return v ? std::optional<std::string>(*v) : std::nullopt;
    }

    TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    FakeBackend backend;
};

// Each helper called here has to give up before it touches the network, so the paths and bodies
// don't matter.
TEST_F(CloudTest, WithoutASessionNothingIsSent) {
    EXPECT_FALSE(cloud::signed_in());
    auto got = run_async(cloud::get_json(JsonKind::Personas, "/api/web/personas"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "not signed in");
    EXPECT_FALSE(run_async(cloud::post_json(JsonKind::Acknowledgement, "/x", nlohmann::json::object())));
    EXPECT_FALSE(run_async(cloud::post_empty(JsonKind::Acknowledgement, "/x")));
    EXPECT_FALSE(run_async(cloud::post_bytes("/x", "b", "text/plain")));
    EXPECT_FALSE(run_async(cloud::get_bytes("/x", 1024)));
    EXPECT_FALSE(run_async(cloud::del("/x")));
    // Failing alone could also come from a refused request; the empty record shows that none was
    // sent.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CloudTest, EveryCallReadsTheSessionFileAfresh) {
    backend.reply_json("GET", "/api/web/personas", 200, {{"personas", nlohmann::json::array()}});
    sign_in("first");
    ASSERT_TRUE(run_async(cloud::get_json(JsonKind::Personas, "/api/web/personas")));
    // No client is rebuilt between the two calls, so a cached cookie would send the first token
    // again.
    sign_in("second");
    ASSERT_TRUE(run_async(cloud::get_json(JsonKind::Personas, "/api/web/personas")));
    EXPECT_EQ(cookie_sent(0), "vtn_web=first");
    EXPECT_EQ(cookie_sent(1), "vtn_web=second");
}

TEST_F(CloudTest, StatusesAreTheCallersToJudge) {
    sign_in("t");
    // An error status is still a value, not a failed Result: 500 comes back with its parsed body.
    backend.reply_json("GET", "/err", 500, {{"error", "x"}});
    backend.reply("POST", "/empty", 204, "");
    // Neither an empty body nor one that isn't JSON fails the call; both give a null body.
    backend.reply("POST", "/text", 200, "not json", "text/plain");
    backend.reply_json("POST", "/ack", 200, {{"ok", true}});
    auto got = run_async(cloud::get_json(JsonKind::Personas, "/err"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 500);
    EXPECT_EQ(got->body, nlohmann::json({{"error", "x"}}));
    auto empty = run_async(cloud::post_json(JsonKind::Acknowledgement, "/empty", {{"a", 1}}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    EXPECT_TRUE(empty->body.is_null());
    auto text = run_async(cloud::post_bytes("/text", "raw", "text/csv"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->body.is_null());
    auto ack = run_async(cloud::post_empty(JsonKind::Acknowledgement, "/ack"));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->body, nlohmann::json({{"ok", true}}));
    auto sent = backend.requests();
    // The indexes below follow the order of the calls: 0 is the GET, 1 /empty, 2 /text and 3 /ack.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[1].body, R"({"a":1})");
    EXPECT_EQ(sent[2].header("Content-Type"), "text/csv");
    EXPECT_EQ(sent[2].body, "raw");
    // An empty POST carries no content type of its own (libcurl would add a form type).
    EXPECT_EQ(sent[3].method, "POST");
    EXPECT_FALSE(sent[3].header("Content-Type").has_value());
    EXPECT_TRUE(sent[3].body.empty());
}

// 404 counts as success because the thing to delete is gone either way; 403 and 500 leave it in
// doubt and must reach the caller as errors.
TEST_F(CloudTest, DeleteAcceptsOnly2xxAnd404) {
    sign_in("t");
    const std::pair<unsigned, bool> cases[] = {{200, true}, {204, true}, {404, true}, {403, false}, {500, false}};
    for (const auto& [status, ok] : cases) {
        backend.reply("DELETE", "/api/web/personas/p", status, "");
        auto done = run_async(cloud::del("/api/web/personas/p"));
        EXPECT_EQ(done.has_value(), ok) << status;
        if (!ok) {
            EXPECT_EQ(done.error().message, fmt::format("backend delete /api/web/personas/p failed ({})", status));
        }
    }
}

TEST_F(CloudTest, GetBytesTakesTheMainContentType) {
    sign_in("t");
    backend.reply("GET", "/typed", 200, "hello", "text/plain; charset=utf-8");
    backend.server().on("GET", "/untyped", [](const vtn::testing::Request&) {
        vtn::testing::Response r;
        r.body = "b";
        return r;
    });
    auto typed = run_async(cloud::get_bytes("/typed", 1024));
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->body, "hello");
    // The charset parameter is cut off at the semicolon: "text/plain; charset=utf-8" becomes
    // "text/plain".
    EXPECT_EQ(typed->content_type, "text/plain");
    auto untyped = run_async(cloud::get_bytes("/untyped", 1024));
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->content_type, std::nullopt);
}

TEST_F(CloudTest, UnreachableBackendNamesThePath) {
    sign_in("secret-token-7");
    ::setenv("VELANTRINE_NATIVE_BACKEND", vtn::testing::kNoBackend, 1);
    auto got = run_async(cloud::get_json(JsonKind::Personas, "/api/x"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message->starts_with("backend request /api/x: ")) << *got.error().message;
    // The session token belongs in the Cookie header alone and must not leak into any part of the
    // error's text.
    EXPECT_EQ(got.error().to_string().find("secret-token-7"), std::string::npos);
}

// A backend that answers 1 GiB to anything (declared or chunked, made as it
// is sent): each helper fails naming its ceiling, and holds less than twice it.
TEST_F(CloudTest, AHugeReplyFailsEveryHelperNamingItsLimit) {
    constexpr std::uint64_t kHuge = std::uint64_t{1} << 30;
    // 8 MiB, so the two byte-limited helpers must report "response body exceeds 8388608 bytes".
    constexpr std::size_t kBytesCap = std::size_t{8} << 20;
    sign_in("t");
    // The trailing star matters: the room poll case appends its own path and query to /declared.
    backend.server().on("*", "/declared*", [](const vtn::testing::Request&) {
        return vtn::testing::filler_response(kHuge, true, "application/json");
    });
    backend.server().on("*", "/chunked*", [](const vtn::testing::Request&) {
        return vtn::testing::filler_response(kHuge, false, "application/json");
    });
    const auto upload = home.path() / "upload.bin";
    ASSERT_TRUE(fennimar_utils::fs::write_new_file(upload, "file body"));
    using Call = std::function<fennimar_utils::Status(const std::string&)>;
    // Drops the value and keeps the error, so helpers with different reply types fit the one Call
    // signature.
    const auto status_of = [](auto result) -> fennimar_utils::Status {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    struct Case {
        const char* name;
        Call call;
        std::size_t cap;
        std::string says;
    };
    // Takes limit and wording from the kind's own row, so a changed ceiling needs no edit here.
    const auto json_case = [](const char* name, Call call, JsonKind kind) {
        return Case{name, std::move(call), fennimar_utils::http::json_ceiling(kind),
                    fennimar_utils::http::json_ceiling_text(kind)};
    };
    // post_bytes, post_file and del take no kind from their caller and are held to the
    // Acknowledgement ceiling.
    const std::vector<Case> cases = {
        json_case("get_json", [&](const std::string& p) { return status_of(run_async(cloud::get_json(JsonKind::Personas, p))); },
                  JsonKind::Personas),
        json_case("the room poll",
                  [&](const std::string& p) {
                      return status_of(run_async(
                          cloud::get_json(JsonKind::RoomPoll, p + "/api/web/tools/local-turns?device_id=d")));
                  },
                  JsonKind::RoomPoll),
        json_case("post_json",
                  [&](const std::string& p) { return status_of(run_async(cloud::post_json(JsonKind::RoomTurn, p, {{"a", 1}}))); },
                  JsonKind::RoomTurn),
        json_case("post_empty",
                  [&](const std::string& p) { return status_of(run_async(cloud::post_empty(JsonKind::Acknowledgement, p))); },
                  JsonKind::Acknowledgement),
        json_case("post_bytes",
                  [&](const std::string& p) { return status_of(run_async(cloud::post_bytes(p, "b", "text/plain"))); },
                  JsonKind::Acknowledgement),
        json_case("post_file",
                  [&](const std::string& p) { return status_of(run_async(cloud::post_file(p, upload, "text/plain"))); },
                  JsonKind::Acknowledgement),
        {"get_bytes", [&](const std::string& p) { return status_of(run_async(cloud::get_bytes(p, kBytesCap))); },
         kBytesCap, fmt::format("response body exceeds {} bytes", kBytesCap)},
        {"get_file",
         [&](const std::string& p) {
             return status_of(run_async(cloud::get_file(p, home.path() / "fetched.bin", kBytesCap)));
         },
         kBytesCap, fmt::format("response body exceeds {} bytes", kBytesCap)},
        json_case("del", [&](const std::string& p) { return run_async(cloud::del(p)); }, JsonKind::Acknowledgement),
    };
    for (const auto& c : cases) {
        for (const std::string path : {"/declared", "/chunked"}) {
            fennimar_utils::Status got;
            // got is assigned inside the measured call and judged outside it, so that the checks'
            // own allocations aren't counted.
            const auto growth = vtn::testing::heap_growth_during([&] { got = c.call(path); });
            ASSERT_FALSE(got) << c.name << " " << path;
            EXPECT_NE(got.error().message->find(c.says), std::string::npos)
                << c.name << " " << path << ": " << *got.error().message;
            // Twice the ceiling, and the transfer's own buffers beside it.
            EXPECT_LT(growth, 2 * c.cap + (std::size_t{4} << 20)) << c.name << " " << path;
            // Matters for get_file: a refused body leaves nothing behind, and the chunked round
            // finds the name free again.
            EXPECT_FALSE(std::filesystem::exists(home.path() / "fetched.bin")) << c.name << " " << path;
        }
    }
}

// The largest legitimate replies: a JSON document at its kind's ceiling, and
// a file far past what a reply in memory may hold, written whole.
TEST_F(CloudTest, RepliesAtTheirLimitsArriveWhole) {
    sign_in("t");
    const std::size_t kJsonCap = fennimar_utils::http::json_ceiling(JsonKind::JobAnswer);
    // Two bytes before the run of a's and two after it, so the document is exactly kJsonCap bytes
    // long and the limit is shown to be inclusive.
    const std::string document = "[\"" + std::string(kJsonCap - 4, 'a') + "\"]";
    backend.reply("GET", "/doc", 200, document, "application/json");
    // 512 MiB, passed below as max_bytes too, so a file of exactly the limit is accepted.
    constexpr std::uint64_t kFile = std::uint64_t{512} << 20;
    backend.server().on("GET", "/file", [](const vtn::testing::Request&) {
        return vtn::testing::filler_response(kFile, false, "video/mp4");
    });
    auto doc = run_async(cloud::get_json(JsonKind::JobAnswer, "/doc"));
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_EQ(doc->body.at(0).get_ref<const std::string&>().size(), kJsonCap - 4);

    cloud::FileReply got;
    const auto file = home.path() / "video.mp4";
    const auto growth = vtn::testing::heap_growth_during([&] {
        auto r = run_async(cloud::get_file("/file", file, kFile));
        ASSERT_TRUE(r) << r.error().to_string();
        got = *r;
    });
    EXPECT_EQ(got.size, kFile);
    EXPECT_EQ(got.content_type, "video/mp4");
    EXPECT_EQ(std::filesystem::file_size(file), kFile);
    // A sixteenth of the file's size: the body can't have been collected in memory before it was
    // written.
    EXPECT_LT(growth, std::size_t{32} << 20);
}

// An error reply is read for its message: its first 64 KiB are kept and the
// rest is dropped, whatever the call would take of a success.
TEST_F(CloudTest, ErrorRepliesKeepTheirMessageOnly) {
    sign_in("t");
    constexpr std::uint64_t kError = std::uint64_t{64} << 20;  // scaled from a gigabyte
    // The fake backend in this process holds a 1 MiB piece or two as it sends.
    constexpr std::size_t kMostGrowth = std::size_t{8} << 20;
    // A declared length lets a client refuse early, a chunked body doesn't; an error reply has to
    // be cut and accepted in both forms.
    for (const bool declared : {true, false}) {
        // declared is captured by value because the handler stays registered after this round's
        // variable is gone.
        backend.server().on("GET", "/gone", [declared](const vtn::testing::Request&) {
            auto r = vtn::testing::filler_response(kError, declared, "text/plain");
            r.status = 404;
            return r;
        });
        const auto file = home.path() / "fetched.bin";
        cloud::FileReply fetched;
        auto growth = vtn::testing::heap_growth_during([&] {
            // 16 GiB is far above the 64 MiB reply, so the caller's limit can't be what keeps the
            // growth small.
            auto r = run_async(cloud::get_file("/gone", file, std::uint64_t{16} << 30));
            ASSERT_TRUE(r) << r.error().to_string();
            fetched = *r;
        });
        EXPECT_EQ(fetched.status, 404);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_LT(growth, kMostGrowth) << "declared " << declared;

        cloud::BytesReply bytes;
        growth = vtn::testing::heap_growth_during([&] {
            auto r = run_async(cloud::get_bytes("/gone", std::size_t{512} << 20));
            ASSERT_TRUE(r) << r.error().to_string();
            bytes = std::move(*r);
        });
        EXPECT_EQ(bytes.status, 404);
        // 64 * 1024 = 65536 filler bytes, with Overflow left at Fail: the cut of an error reply
        // isn't an overflow.
        EXPECT_EQ(bytes.body, std::string(64 * 1024, 'x')) << "declared " << declared;
        EXPECT_LT(growth, kMostGrowth) << "declared " << declared;
    }
}

TEST(EncodePath, KeepsSlashesAndEncodesTheRest) {
    // Encoding goes byte by byte, so the two-byte UTF-8 character gives two escapes. A percent
    // sign is escaped too, which means that encoding a path twice changes it: "%" gives "%25",
    // then "%2525".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a/b c/d.txt", "a/b%20c/d.txt"},
        {"\xC3\xBC~%", "%C3%BC%7E%25"},
        {"A-z_0.9", "A-z_0.9"},
        {"q?x=1&y", "q%3Fx%3D1%26y"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sync::encode_path(in), want) << in;
}

// Each JSON kind of the table through the helpers: its largest legitimate
// reply (a quarter of its ceiling, records of a few short members) is
// served; a reply past its ceiling is refused naming it, holding under
// 16 MiB; a reply of empty objects within the ceiling, which would parse
// to some 28 times its size, is refused by its values, holding a few times
// the ceiling at most.
TEST_F(CloudTest, EveryJsonKindHasItsCeilingAndItsParseBound) {
    namespace http = fennimar_utils::http;
    constexpr std::size_t MiB = std::size_t{1} << 20;
    sign_in("t");
    backend.server().on("GET", "/huge", [](const vtn::testing::Request&) {
        return vtn::testing::filler_response(std::uint64_t{1} << 30, false, "application/json");
    });
    // Records of nine values in 80 bytes, a value every 9 bytes.
    const std::string record = R"({"id":"0123456789","status":"queued","n":1700000000,"tags":["a","b"],"ok":true})";
    // Reads the table itself, so a kind added there is tested without a change here.
    for (const http::JsonCeiling& row : http::json_ceilings()) {
        SCOPED_TRACE(std::string(row.name));
        // Grows by whole records while there is room for another one and the closing one below a
        // quarter of the ceiling; the last record goes on without a comma.
        std::string legit = "[";
        while (legit.size() + 2 * (record.size() + 1) < row.bytes / 4) legit += record + ",";
        legit += record + "]";
        backend.reply("GET", "/legit", 200, legit, "application/json");
        auto served = run_async(cloud::get_json(row.kind, "/legit"));
        ASSERT_TRUE(served) << served.error().to_string();
        ASSERT_TRUE(served->body.is_array());
        // A document of n records is 1 + n * 80 bytes, as a record and the comma or bracket after
        // it take 80: three records make 241 bytes, and (241 - 1) / 80 gives 3.
        EXPECT_EQ(served->body.size(), (legit.size() - 1) / (record.size() + 1));

        // The call at `path` fails saying `says`; what the server held meanwhile.
        const auto refused = [&](const std::string& path, const std::string& says) {
            fennimar_utils::Result<cloud::JsonReply> got;
            const auto growth = vtn::testing::heap_growth_during([&] { got = run_async(cloud::get_json(row.kind, path)); });
            EXPECT_FALSE(got);
            // EXPECT_FALSE doesn't end the lambda, and a Result holding a value has no error to
            // read.
            if (!got) {
                EXPECT_NE(got.error().message->find(says), std::string::npos) << *got.error().message;
            }
            RecordProperty(fmt::format("{} {}", row.name, path), std::to_string(growth));
            return growth;
        };
        const auto huge_growth = refused("/huge", http::json_ceiling_text(row.kind));
        if (row.kind == JsonKind::Forwarded) {
            EXPECT_LT(huge_growth, 2 * row.bytes);  // held for the page, never parsed by the server
            continue;
        }
        // Held up to its ceiling at most: under 16 MiB for every kind of a few MiB.
        EXPECT_LT(huge_growth, std::max(16 * MiB, 2 * row.bytes));

        // Each round adds 3 bytes and needs 6 free, which leaves 3 for the closing "{}]". With a
        // ceiling of 10 the length goes 1, 4, 7 and ends at 10, never past the ceiling.
        std::string tiny = "[";
        while (tiny.size() + 6 <= row.bytes) tiny += "{},";  // ends within the ceiling
        tiny += "{}]";
        backend.reply("GET", "/tiny", 200, tiny, "application/json");
        // Valid JSON within the size limit, so the refusal has to come from the value count and
        // before the whole tree is built.
        EXPECT_LT(refused("/tiny", http::json_values_text(row.kind)), 16 * MiB + 4 * row.bytes);
    }
}

}  // namespace
}  // namespace velantrine::server::local
