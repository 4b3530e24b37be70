/*
 * Runs the upload route, the artifact route that serves its files, the cap on uploads in flight
 * and the speech-to-text client against real files and in-process servers. Bodies come from
 * sources that make or hash them piece by piece, so tests with large files can measure the
 * server's memory without holding the data themselves. The upload fixture posts such a body
 * through the app and records what the model, transcript and message services were asked. A
 * streaming backend stands in for the cloud and keeps a running hash, which is compared with the
 * hash of what was sent.
 */
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "local/tools/transcribe.hpp"
#include "local/routes/handlers.hpp"
#include "local/routes/routes_fixture_test.hpp"
#include "local/workspace.hpp"
#include "support/fake_http_server.hpp"
#include "support/heap_peak.hpp"
#include "support/peer_rules.hpp"
#include "support/scoped_env.hpp"
#include "velantrine/net/http_server.hpp"
#include "velantrine/net/multipart.hpp"

namespace velantrine::server::local::routes::testing {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kUpload = "/api/web/personas/p/sessions/s/upload";
// 100 × 1,048,576 bytes, or 100 MiB: the largest single file the route accepts.
constexpr std::size_t kLimit = 104'857'600;

// A multipart body made on demand, one piece at a time: large files without
// holding them.
class FormSource final : public net::BodySource {
public:
    // A part is sent as its head with "data", followed by "size" filler bytes. Tests set one of
    // the two, or neither for an empty part.
    struct Part {
        std::string disposition, type;
        std::size_t size;  // bytes of 'x', or `data` when empty
        std::string data;
    };
    explicit FormSource(std::vector<Part> parts) : parts_(std::move(parts)) {}
    // Steps through each part in turn: head and data in one piece, then the filler, then the line
    // break that ends the part. After the last part comes the closing boundary once, then nullopt
    // for the end of the body.
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        // One mebibyte, so a part of kLimit bytes takes 100 pieces, and one byte more takes a last
        // piece of a single byte.
        constexpr std::size_t kPiece = 1 << 20;
        if (index_ == parts_.size()) {
            // Without this flag the closing boundary would be sent again on each call and the body
            // would never end.
            if (done_) co_return std::nullopt;
            done_ = true;
            co_return std::string("--B--\r\n");
        }
        const Part& p = parts_[index_];
        if (!opened_) {
            opened_ = true;
            std::string head = "--B\r\nContent-Disposition: form-data; " + p.disposition + "\r\n";
            if (!p.type.empty()) head += "Content-Type: " + p.type + "\r\n";
            co_return head + "\r\n" + p.data;
        }
        const std::size_t left = p.size - sent_;
        // Reached right after the head when a part has no filler. Resets the state for the next
        // part, whose boundary must start on a new line.
        if (left == 0) {
            ++index_;
            opened_ = false;
            sent_ = 0;
            co_return std::string("\r\n");
        }
        const std::size_t n = std::min(left, kPiece);
        sent_ += n;
        co_return std::string(n, 'x');
    }

private:
    std::vector<Part> parts_;
    std::size_t index_ = 0, sent_ = 0;
    bool opened_ = false, done_ = false;
};

// FNV-1a over every byte seen, to tell two long bodies equal without keeping either.
struct BodyHash {
    std::uint64_t value = 14695981039346656037ull;
    std::uint64_t size = 0;
    void add(std::string_view bytes) {
        // The hash depends on the order of the bytes but not on how they are cut into pieces, so
        // sender and receiver may split the body differently. The cast keeps bytes above 127 from
        // being sign-extended, and the product wraps modulo 2^64.
        for (const char c : bytes) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        size += bytes.size();
    }
};

// Hashes what its source yields as it passes.
class HashedSource final : public net::BodySource {
public:
    // Keeps a reference to the hash, so the caller's BodyHash must outlive the source.
    HashedSource(std::shared_ptr<net::BodySource> inner, BodyHash& hash) : inner_(std::move(inner)), hash_(hash) {}
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        auto piece = co_await inner_->next();
        // An error or the end of the body is passed on without touching the hash.
        if (piece && *piece) hash_.add(**piece);
        co_return piece;
    }

private:
    std::shared_ptr<net::BodySource> inner_;
    BodyHash& hash_;
};

// A backend that reads a body as it arrives and keeps only its hash, set as
// the process's backend while it lives.
struct StreamingBackend {
    asio::io_context ioc;
    // Keeps run() from returning while there is no connection to serve.
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
    std::shared_ptr<net::HttpServer> server;
    std::thread thread;
    // Filled on the server's thread and not reset between requests. A test reads it after the
    // answer has come back, and it matches a body only if that was the only one.
    BodyHash received;
    std::atomic<int> requests{0};
    std::optional<vtn::testing::ScopedEnv> url, native;

    StreamingBackend() {
        // Port 0 lets the system pick a free port; the real one is read from the server when the
        // base URL is built.
        auto bound = net::HttpServer::bind(ioc.get_executor(), "127.0.0.1", 0,
                                           vtn::testing::every_peer_local(),
                                           [this](net::Request& r) -> asio::awaitable<net::Response> {
                                               ++requests;
                                               const auto body = net::body_pieces(r);
                                               // Reads to the end before answering, so a 200 means
                                               // that the whole body has been added to the hash.
                                               for (;;) {
                                                   auto piece = co_await body->next();
                                                   if (!piece) co_return net::Response::text(400, "read failed");
                                                   if (!*piece) break;
                                                   received.add(**piece);
                                               }
                                               co_return net::Response::json(200, Json{{"stored", true}});
                                           });
        if (!bound) throw std::runtime_error(bound.error().to_string());
        server = *bound;
        // One gibibyte, well above the 48 MiB that the largest test here sends to this backend.
        server->set_body_limit([](const net::Request&) { return std::size_t{1} << 30; });
        // Hands the body to the handler as it arrives. Set, like the limit, before the server
        // starts.
        server->set_stream_body([](const net::Request&) { return true; });
        server->start();
        thread = std::thread([this] { ioc.run(); });
        const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
        url.emplace("VELANTRINE_BACKEND_URL", base.c_str());
        native.emplace("VELANTRINE_NATIVE_BACKEND", base.c_str());
    }
    ~StreamingBackend() {
        // The loop is stopped before the join, which would otherwise wait for a run() that does
        // not return. The join itself is needed because destroying a joinable std::thread ends the
        // process.
        server->stop();
        work.reset();
        ioc.stop();
        thread.join();
    }
};

struct SentMessage {
    std::string session, text;
    std::vector<Json> attachments;
};

// The lambdas read "images" and "transcript" when called, so a test sets them before it posts. By
// default the model sees images and no recording is understood.
struct Uploads : PersonaRoutes {
    Uploads() {
        sign_in();
        add_persona("p", {{"model", "vision-model"}});
        Services s = recording_services();
        s.model_supports_image = [this](std::string model) -> asio::awaitable<bool> {
            models_asked.push_back(model);
            co_return images;
        };
        s.transcribe = [this](std::string bytes, std::string name, std::string mime)
            -> asio::awaitable<std::optional<std::string>> {
            // Records name, type and bytes in one string, so a single comparison shows that the
            // recording was read back whole and passed on under its stored name.
            heard_files.push_back(name + " " + mime + " " + bytes);
            co_return transcript;
        };
        s.send_message = [this](std::shared_ptr<LocalRuntime>, Json persona, std::string session, std::string text,
                                std::vector<Json> attachments) -> fennimar_utils::Result<std::string> {
            EXPECT_EQ(text_of(persona, "id"), "p");
            sent.push_back({std::move(session), std::move(text), std::move(attachments)});
            return std::string("turn-1");
        };
        use_services(std::move(s));
    }
    // Sends the parts as a streamed body with the boundary "B" that FormSource writes. The same
    // parts can go to another URL, and with "hash" given the bytes are hashed as the app reads
    // them.
    net::Response post(std::vector<FormSource::Part> parts, const char* target = kUpload, BodyHash* hash = nullptr) {
        net::Request r = request("POST", target, "");
        r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
        r.body_stream = std::make_shared<FormSource>(std::move(parts));
        // Wraps the source already in place, so the hash covers heads and boundaries as well as
        // the files.
        if (hash) r.body_stream = std::make_shared<HashedSource>(r.body_stream, *hash);
        return run_async(app->handle(r));
    }
    // Sets the filler size to 0, so the content is exactly "data".
    static FormSource::Part file(std::string name, std::string type, std::string data) {
        return {"name=\"f\"; filename=\"" + name + "\"", std::move(type), 0, std::move(data)};
    }
    std::string stored(const std::string& path) { return slurp(workspace("p") / path); }

    bool images = true;
    std::optional<std::string> transcript;
    std::vector<std::string> models_asked, heard_files;
    std::vector<SentMessage> sent;
};

// Covers the order of the cleaning steps. The tab in " a\tb " becomes an underscore before the
// spaces are trimmed, giving "a_b". The byte FF is not valid UTF-8 and still costs just one
// underscore, after which the scan goes on to ".txt".
TEST(SanitizeFilenameTest, KeepsPlainNamesAndDefusesTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"../../etc/passwd", "_.._etc_passwd"}, {".env", "env"},         {"...", "file"},
        {"   ", "file"},                        {"r\xC3\xA9sum\xC3\xA9.pdf", "r_sum_.pdf"},
        {"my photo.png", "my photo.png"},       {"", "file"},            {" a\tb ", "a_b"},
        {"\xFF.txt", "_.txt"},                  {"a-b_c.D9", "a-b_c.D9"},
    };
    for (const auto& [name, clean] : cases) EXPECT_EQ(sanitize_filename(name), clean) << name;
}

// Six parts go in and five come out: the empty one is dropped. The form field without a file name
// is stored too, as user/files/file.
TEST_F(Uploads, StoresEachFileByTypeAndQueuesOneMessage) {
    transcript = "say \"hi\" now";
    const auto r = post({
        file("photo.png", "image/png", "PNG"),
        file("rec.webm", "audio/webm;codecs=opus", "OGG"),
        file("../notes.pdf", "application/pdf", "PDF"),
        {"name=\"comment\"", "", 0, "typed text"},
        {"name=\"skipped\"; filename=\"empty.txt\"", "text/plain", 0, ""},
        file("photo.png", "image/png", "PNG2"),
    });
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(parsed(r), (Json{{"ok", true}}));
    // One question for the whole request, although two of the parts are images.
    EXPECT_EQ(models_asked, std::vector<std::string>{"vision-model"});
    // Only the audio part is sent to be transcribed, with its full type, codec parameter included.
    EXPECT_EQ(heard_files, std::vector<std::string>{"rec.webm audio/webm;codecs=opus OGG"});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session, "s");
    // The quotes inside the transcript have become single, and "../notes.pdf" has lost its dots
    // and had its slash replaced. The names follow the order of the parts, with photo.png listed
    // twice.
    EXPECT_EQ(sent[0].text,
              "[image user/images/photo.png] [voice message user/audio/rec.webm]: \"say 'hi' now\" "
              "[file user/files/_notes.pdf] [file user/files/file] [image user/images/photo.png]");
    ASSERT_EQ(sent[0].attachments.size(), 5u);
    const Json& audio = sent[0].attachments[1];
    EXPECT_EQ(audio["path"], "user/audio/rec.webm");
    EXPECT_EQ(audio["workspace_path"], "user/audio/rec.webm");
    EXPECT_EQ(audio["mime"], "audio/webm;codecs=opus");
    EXPECT_EQ(audio["size_bytes"], 3);
    EXPECT_EQ(audio["attach_pixels"], false);
    EXPECT_EQ(sent[0].attachments[0]["attach_pixels"], true);
    EXPECT_EQ(sent[0].attachments[3]["mime"], "application/octet-stream");
    // Each attachment names the artifact row of its own file.
    for (const auto& a : sent[0].attachments) {
        // Looks the id up in the store the app uses, so an id that was made up or belongs to
        // another file fails here.
        auto row = run_async(store->get_artifact(a["artifact_id"].get<std::string>()));
        ASSERT_TRUE(row && *row) << a.dump();
        EXPECT_EQ((**row)["path"], a["path"]);
    }
    // Both parts named photo.png went to the same path, so they share one artifact row, and the
    // second part's bytes are what remains on disk.
    EXPECT_EQ(sent[0].attachments[0]["artifact_id"], sent[0].attachments[4]["artifact_id"]);
    EXPECT_EQ(stored("user/images/photo.png"), "PNG2");
    EXPECT_EQ(stored("user/files/file"), "typed text");
}

// What the upload route and the workspace store is what the artifact route
// serves, at the top of the workspace and in folders.
TEST_F(Uploads, StoredFilesComeBackAsArtifacts) {
    // Must be a real video, because a thumbnail of it is asked for at the end.
    const std::string clip = test_clip(home.data_dir());
    const auto r = post({file("photo.png", "image/png", "PNG"), file("clip.mp4", "video/mp4", clip),
                         file("odd.txt", "text/plain\"", "odd")});
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].attachments.size(), 3u);
    // Ids are made when the files are stored, so they are taken from the queued attachments by
    // position.
    const auto id_of = [&](std::size_t i) { return sent[0].attachments[i]["artifact_id"].get<std::string>(); };
    // A type that does not parse is not kept.
    EXPECT_EQ(sent[0].attachments[2]["path"], "user/files/odd.txt");
    EXPECT_EQ(sent[0].attachments[2]["mime"], "application/octet-stream");

    // Opens the same workspace over the app's store and folders and writes to it without the
    // upload route. That covers a file at the top and one nested two folders deep.
    const Workspace ws(store, "p", rt->workspaces_root(), rt->blobs_root());
    const auto top = run_async(ws.write("notes.md", "# notes", "text/markdown"));
    const auto deep = run_async(ws.write("reports/2026/q1.pdf", "%PDF", "application/pdf"));
    ASSERT_TRUE(top && deep);

    // "view" is what follows the id in the URL. A "-" as disposition means that the header must be
    // absent, so the file is shown and not offered as a download.
    struct Case {
        std::string id, view;
        std::string body, type, disposition;
    };
    const std::vector<Case> cases{
        {id_of(0), "", "PNG", "image/png", "-"},
        {id_of(0), "/download", "PNG", "image/png", "attachment; filename=\"photo.png\""},
        {id_of(0), "/thumbnail", "PNG", "image/png", "-"},
        {id_of(1), "/content", clip, "video/mp4", "-"},
        {id_of(1), "/download", clip, "video/mp4", "attachment; filename=\"clip.mp4\""},
        {id_of(2), "", "odd", "application/octet-stream", "-"},
        {*top, "", "# notes", "text/markdown", "-"},
        {*top, "/download", "# notes", "text/markdown", "attachment; filename=\"notes.md\""},
        {*deep, "/content", "%PDF", "application/pdf", "-"},
        {*deep, "/download", "%PDF", "application/pdf", "attachment; filename=\"q1.pdf\""},
    };
    for (const auto& c : cases) {
        const auto got = call("GET", "/api/web/artifacts/" + c.id + c.view);
        ASSERT_EQ(got.status, 200u) << c.id << c.view << " " << got.body;
        // Compared inside EXPECT_TRUE, so a mismatch prints the id and view and not the bytes of
        // the clip.
        EXPECT_TRUE(got.body == c.body) << c.id << c.view;
        EXPECT_EQ(net::get_header(got.headers, "Content-Type").value_or("-"), c.type) << c.id << c.view;
        EXPECT_EQ(net::get_header(got.headers, "Content-Disposition").value_or("-"), c.disposition) << c.id << c.view;
    }
    const auto thumb = call("GET", "/api/web/artifacts/" + id_of(1) + "/thumbnail");
    ASSERT_EQ(thumb.status, 200u);
    EXPECT_EQ(net::get_header(thumb.headers, "Content-Type").value_or("-"), "image/jpeg");
    // FF D8 is the marker that starts a JPEG file. The bytes of a thumbnail depend on the encoder,
    // so just this marker and the type are checked.
    EXPECT_TRUE(thumb.body.starts_with("\xFF\xD8")) << thumb.body.size();
    EXPECT_EQ(backend.requests().size(), 0u) << "served here, not by the cloud";
}

// With no transcript the recording is called a file, not a voice message. The image keeps its
// "[image ...]" name even when the model cannot see, and only its pixels are left out.
TEST_F(Uploads, DescribesPlainFilesWhenNothingIsHeardOrSeen) {
    images = false;
    const auto r = post({file("rec.webm", "audio/webm", "OGG"), file("a.png", "image/png", "PNG")});
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "[file user/audio/rec.webm] [image user/images/a.png]");
    EXPECT_EQ(sent[0].attachments[1]["attach_pixels"], false);
}

TEST_F(Uploads, RefusesWhatItCannotStore) {
    struct Case {
        const char* what;
        // A function and not a ready answer, because the rows need different kinds of request; it
        // runs in the loop below.
        std::function<net::Response()> send;
        unsigned status;
        std::string error;
    };
    const std::vector<Case> cases{
        {"only empty parts", [&] { return post({file("a", "text/plain", ""), {"name=\"x\"", "", 0, ""}}); }, 400,
         "no files uploaded"},
        {"not multipart",
         [&] { return call("POST", kUpload, "{}", {{"Content-Type", "application/json"}}); }, 400, "invalid upload"},
        {"cut short",
         [&] {
             // The body ends inside the part, without a closing boundary, so the reader reports it
             // as malformed and not as a failed read.
             return call("POST", kUpload, "--B\r\nContent-Disposition: form-data; name=f\r\n\r\nhalf",
                         {{"Content-Type", "multipart/form-data; boundary=B"}});
         },
         400, "invalid upload"},
        {"body that fails",
         [&] {
             net::Request r = request("POST", kUpload, "");
             r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=B");
             // The source yields the start of a part and then fails, which is the one case
             // answered "upload read failed".
             r.body_stream = vtn::testing::pieces_source({"--B\r\n\r\nx"}, std::chrono::milliseconds(0), true);
             return run_async(app->handle(r));
         },
         400, "upload read failed"},
    };
    for (const auto& c : cases) {
        const auto r = c.send();
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(text_of(parsed(r), "error"), c.error) << c.what;
    }
    EXPECT_TRUE(sent.empty());
}

// Each part goes to a file as it arrives: the largest file costs a few pieces
// of memory, not its size.
TEST_F(Uploads, AFileOfAHundredMebibytesIsTheLargestStored) {
    net::Response exact;
    // Sends exactly the limit, made as it is read, so the test's own body adds no more than a
    // piece at a time.
    const std::size_t growth = vtn::testing::heap_growth_during(
        [&] { exact = post({{"name=\"f\"; filename=\"big.bin\"", "", kLimit, ""}}); });
    EXPECT_EQ(exact.status, 200u) << exact.body;
    // 16 MiB against a file of 100 MiB: room for buffers, but not for the file.
    EXPECT_LT(growth, std::size_t{16} << 20);
    EXPECT_EQ(stdfs::file_size(workspace("p") / "user/files/big.bin"), kLimit);
    stdfs::remove(workspace("p") / "user/files/big.bin");

    // The second part passes the limit with its last byte. By then the first part has been moved
    // into the workspace and stays there, but the request ends before a message is queued.
    const auto over = post({file("first.txt", "text/plain", "kept"), {"name=\"f\"; filename=\"huge.bin\"", "", kLimit + 1, ""}});
    EXPECT_EQ(over.status, 413u);
    EXPECT_EQ(text_of(parsed(over), "error"), "file too large");
    EXPECT_EQ(stored("user/files/first.txt"), "kept");
    EXPECT_FALSE(stdfs::exists(workspace("p") / "user/files/huge.bin"));
    EXPECT_EQ(sent.size(), 1u);  // the first request's only
}

// The parts wait beside the workspaces, on their file system, and are moved
// into place: the system's temporary folder (a RAM disk on many systems)
// is never used, and nothing is left once the upload is stored.
TEST_F(Uploads, PartsWaitBesideTheWorkspacesNotInTheTemporaryFolder) {
    // This folder is never created, so an upload that relied on the temporary folder would fail or
    // leave it behind, and the checks below would show either.
    const stdfs::path nowhere = home.path() / "no-such-tmp";
    vtn::testing::ScopedEnv tmp("TMPDIR", nowhere.c_str());
    const auto r = post({file("notes.txt", "text/plain", "kept")});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(stored("user/files/notes.txt"), "kept");
    EXPECT_FALSE(stdfs::exists(nowhere));
    for (const auto& entry : stdfs::directory_iterator(scratch_parent(workspace("p").parent_path())))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".upload")) << entry.path();
}

// An upload for a persona of the cloud waits on disk and goes to the backend
// in pieces: memory holds a piece, not the body, and the backend gets it whole.
TEST_F(Uploads, AnUploadForTheBackendStreamsThroughWhole) {
    // No persona "cloud-p" is added here, so the app hands the request to the backend and not to
    // the local upload route.
    constexpr const char* kCloudUpload = "/api/web/personas/cloud-p/sessions/s/upload";
    // 48 × 1,048,576 = 50,331,648 bytes, three times the memory growth allowed below.
    constexpr std::size_t kBody = std::size_t{48} << 20;
    StreamingBackend up;
    BodyHash sent_hash;
    net::Response r;
    const std::size_t growth = vtn::testing::heap_growth_during(
        [&] { r = post({{"name=\"f\"; filename=\"big.bin\"", "", kBody, ""}}, kCloudUpload, &sent_hash); });
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(parsed(r), Json({{"stored", true}}));
    EXPECT_LT(growth, std::size_t{16} << 20);
    // The body also holds the part's head and the boundaries, so it must be longer than the file
    // alone. This shows too that the source was really read through the hash.
    EXPECT_GT(sent_hash.size, kBody);
    // Same length and same hash: nothing was lost, repeated or reordered on the way, including the
    // multipart framing.
    EXPECT_EQ(up.received.size, sent_hash.size);
    EXPECT_EQ(up.received.value, sent_hash.value);
    for (const auto& entry : stdfs::directory_iterator(scratch_parent(workspace("p").parent_path())))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".upload")) << entry.path();
}

// Every place taken (uploads that trickle in, each leaving its limit on
// disk): a newcomer, local or for the backend, is asked to come back; the
// last free place still takes an upload.
TEST_F(Uploads, UploadsInFlightAreBoundedInTotal) {
    StreamingBackend up;
    // Holding a Slot is enough to look like an upload in progress. The loop below stops one short
    // of the limit, so a single place stays free.
    std::vector<UploadSlots::Slot> held;
    while (held.size() + 1 < kUploadsInFlight) held.push_back(*upload_slots().take());
    EXPECT_EQ(post({file("last.txt", "text/plain", "fits")}).status, 200u);
    EXPECT_EQ(stored("user/files/last.txt"), "fits");
    // Succeeds only because the upload just finished gave its place back; dereferencing an empty
    // result here would be undefined.
    held.push_back(*upload_slots().take());
    // Local and cloud uploads draw on the same places, so both must be turned away.
    for (const char* target : {kUpload, "/api/web/personas/cloud-p/sessions/s/upload"}) {
        const auto busy = post({file("late.txt", "text/plain", "waits")}, target);
        EXPECT_EQ(busy.status, 503u) << target;
        EXPECT_TRUE(net::get_header(busy.headers, "Retry-After")) << target;
    }
    EXPECT_FALSE(stdfs::exists(workspace("p") / "user/files/late.txt"));
    // The cloud upload was refused before the backend was contacted.
    EXPECT_EQ(up.requests.load(), 0);
    // Destroying the slots frees their places, and the file refused above is then accepted.
    held.clear();
    EXPECT_EQ(post({file("late.txt", "text/plain", "waits")}).status, 200u);
}

TEST_F(Uploads, TheUploadBodyIsReadAsItArrives) {
    net::Request up = request("POST", kUpload, "");
    EXPECT_TRUE(app->streams(up));
    // The limit of 100 MiB is per file and checked by the route. The whole body may be larger,
    // since one request can carry several files.
    EXPECT_GT(app->body_limit(up), 2 * kLimit);
    // Streaming is chosen by route: a rename of the same session is not streamed.
    EXPECT_FALSE(app->streams(request("POST", "/api/web/personas/p/sessions/s/rename", "")));
}

// The speech-to-text route and its model list as the local server serves them.
struct Transcribe : ::testing::Test {
    vtn::testing::FakeHttpServer server;
    Json models = Json{{"data", Json::array({{{"id", "whisper"}}, {{"id", "other"}}})}};
    // The blanks around the text are there to show that the transcript comes back trimmed.
    net::Response reply = net::Response::json(200, Json{{"text", "  hello there \n"}});
    std::vector<std::string> forms;

    Transcribe() {
        server.on("GET", "/api/stt/models", [this](const net::Request&) { return net::Response::json(200, models); });
        server.on_async("POST", "/api/web/tools/stt", [this](const net::Request& r) -> asio::awaitable<net::Response> {
            auto form = co_await net::read_buffered(r, 1 << 20);
            if (!form) co_return net::Response::error(400, form.error());
            // Puts the whole form into one string, files first and then fields, so a test can
            // compare all of it at once.
            std::string seen;
            for (const auto& f : form->files) seen += f.filename + ":" + f.content_type + ":" + f.data + " ";
            for (const auto& [k, v] : form->fields) seen += k + "=" + v + " ";
            forms.push_back(seen);
            co_return reply;
        });
    }
    std::optional<std::string> run(std::string mime = "audio/webm") {
        return run_async(tools::transcribe_bytes(server.base_url(), "OGG", "rec.webm", std::move(mime)));
    }
};

TEST_F(Transcribe, PostsTheFileToTheFirstListedModel) {
    EXPECT_EQ(run(), "hello there");
    // "whisper" is the first of the two listed models; "other" is not used.
    EXPECT_EQ(forms, std::vector<std::string>{"rec.webm:audio/webm:OGG model=whisper response_format=json "});
}

// Each row breaks one thing and leaves the rest working, so the missing transcript can be traced
// to that thing.
TEST_F(Transcribe, AnyFailureGivesNoTranscript) {
    struct Case {
        const char* what;
        Json models;
        net::Response reply;
        std::string mime = "audio/webm";
    };
    // The first two rows copy the fixture's good answers here, before the loop below overwrites
    // them.
    const std::vector<Case> cases{
        {"no model listed", Json{{"data", Json::array()}}, reply},
        {"a type that does not parse", models, reply, "audio webm"},
        {"error status", models, net::Response::json(500, Json{{"text", "x"}})},
        {"not JSON", models, net::Response::text(200, "text")},
        {"no text", models, net::Response::json(200, Json{{"words", "x"}})},
        {"text not a string", models, net::Response::json(200, Json{{"text", 5}})},
        {"blank text", models, net::Response::json(200, Json{{"text", " \n"}})},
    };
    for (const auto& c : cases) {
        models = c.models;
        reply = c.reply;
        EXPECT_EQ(run(c.mime), std::nullopt) << c.what;
    }
}

// The list may be the body itself or stand under "data" or "models". A "data" that is present wins
// even when it is not a list, so the good "models" beside it is not used. Only the first entry
// counts: when it has no id, or one that is not a string, the result is nullopt and the second
// entry is not tried.
TEST(FirstModelTest, TakesTheFirstIdOfTheList) {
    const Json first = Json::array({{{"id", "a"}}, {{"id", "b"}}});
    const std::vector<std::pair<Json, std::optional<std::string>>> cases{
        {first, "a"},
        {Json{{"data", first}}, "a"},
        {Json{{"models", first}}, "a"},
        {Json{{"data", Json::object()}, {"models", first}}, std::nullopt},
        {Json{{"data", Json::array()}}, std::nullopt},
        {Json::array({{{"name", "a"}}, {{"id", "b"}}}), std::nullopt},
        {Json::array({{{"id", 1}}}), std::nullopt},
        {Json{{"other", first}}, std::nullopt},
        {Json("text"), std::nullopt},
    };
    for (const auto& [body, id] : cases) EXPECT_EQ(tools::first_model_in(body), id) << body.dump();
}

}  // namespace
}  // namespace velantrine::server::local::routes::testing
