#include "local/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "backend/credential_store.hpp"
#include "backend/web_session.hpp"
#include "config.hpp"
#include "local/db.hpp"
#include "log_capture_test.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backend_sync.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using vtn::testing::FakeBackend;
using vtn::testing::FakePersonaCloud;
using vtn::testing::Request;
using vtn::testing::run_async;
using vtn::testing::TempHome;

json linked(const std::string& id, json extra = json::object()) {
    json doc{{"id", id}, {"user_address", "0xA"}, {"cloud_identity", true}, {"cloud_sync", true}};
    doc.update(extra);
    return doc;
}

json image_message(const std::string& artifact_id) {
    return json{{"id", "m-" + artifact_id}, {"role", "user"}, {"image_attachments", {{{"artifact_id", artifact_id}}}}};
}

class SyncTest : public ::testing::Test {
protected:
    SyncTest() {
        backend::credentials::set_credential_store(creds);
        backend.use_as_backend();
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        sign_in("tok");
    }
    ~SyncTest() override { backend::credentials::set_credential_store(nullptr); }

    void sign_in(const std::string& token) {
        backend::proxy::WebSessionStore session(default_session_file());
        session.set_session(token, std::string("0xA"));
    }
    void sign_out() {
        backend::proxy::WebSessionStore session(default_session_file());
        session.set_session(std::nullopt, std::nullopt);
    }

    stdfs::path blobs() const { return home.path() / "blobs"; }
    sync::PushContext context() const { return {blobs(), "dev-1"}; }
    Workspace workspace(const std::string& persona = "p1") const {
        return Workspace(store, persona, home.path() / "ws", blobs());
    }
    void add_persona(const json& doc) { ASSERT_TRUE(run_async(store->insert_persona(doc))); }
    void add_session(const std::string& persona, json doc) {
        ASSERT_TRUE(run_async(store->upsert_session(persona, doc)));
    }
    // A workspace file with its artifact row (and the blob mirror the push reads); its id.
    std::string add_file(const std::string& path, const std::string& persona = "p1") {
        auto id = run_async(workspace(persona).write(path, "bytes of " + path, "image/png"));
        EXPECT_TRUE(id);
        return id ? *id : std::string();
    }
    // A canvas with one image that has its snapshot file and one slide without a key.
    void add_canvas(const std::string& session, const std::string& name) {
        const std::string key = ".canvas/" + session + "/" + name + ".png";
        stdfs::create_directories(blobs() / "p1" / ".canvas" / session);
        std::ofstream(blobs() / "p1" / key) << "png";
        json slides = json::array({{{"path", name + ".png"},
                                    {"mime", "image/png"},
                                    {"size_bytes", 3},
                                    {"updated_at", 7},
                                    {"blob_key", key}},
                                   {{"path", "keyless.png"}, {"mime", "image/png"}}});
        ASSERT_TRUE(run_async(store->set_canvas("p1", session, slides)));
    }
    fennimar_utils::Status push(const std::string& persona = "p1") {
        return run_async(sync::push_locked(store, persona, context()));
    }
    std::optional<std::string> setting(const std::string& key) {
        auto value = run_async(store->get_setting(key));
        return value ? *value : std::nullopt;
    }

    // Requests whose path ends with `suffix`.
    std::vector<Request> sent(const std::string& suffix) const {
        std::vector<Request> out;
        for (auto& r : backend.requests())
            if (r.path.ends_with(suffix)) out.push_back(std::move(r));
        return out;
    }
    // The final sync requests (not the canvas uploads).
    std::vector<Request> syncs() const {
        auto out = sent("/sync");
        std::erase_if(out, [](const Request& r) { return r.path.ends_with("/canvas/sync"); });
        return out;
    }
    json last_sync() const {
        auto syncs = this->syncs();
        return syncs.empty() ? json() : json::parse(syncs.back().body);
    }

    TempHome home;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds =
        std::make_shared<backend::credentials::MemoryCredentialStore>();
    FakeBackend backend;
    FakePersonaCloud cloud{backend};
    std::shared_ptr<LocalStore> store;
};

TEST_F(SyncTest, OnlyLinkedPersonasArePushed) {
    struct Case {
        const char* id;
        json flags;
        bool pushed;
    };
    const Case cases[] = {
        {"both", {{"cloud_identity", true}, {"cloud_sync", true}}, true},
        {"sync-only", {{"cloud_identity", false}, {"cloud_sync", true}}, false},
        {"identity-only", {{"cloud_identity", true}}, false},
        {"text-flags", {{"cloud_identity", "true"}, {"cloud_sync", 1}}, false},
    };
    for (const auto& c : cases) {
        json doc{{"id", c.id}, {"user_address", "0xA"}, {"name", "N"}};
        doc.update(c.flags);
        add_persona(doc);
        backend.server().clear_requests();
        ASSERT_TRUE(push(c.id)) << c.id;
        EXPECT_EQ(backend.requests().size(), c.pushed ? 1u : 0u) << c.id;
        // Only the profile members the persona has, nothing for the link flags.
        if (c.pushed) {
            EXPECT_EQ(last_sync(),
                      json({{"device_id", "dev-1"}, {"profile", {{"name", "N"}}}, {"sessions", json::array()}}));
        }
    }
    backend.server().clear_requests();
    EXPECT_TRUE(push("missing"));
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(SyncTest, UploadsOnceAndRewritesEveryReference) {
    add_persona(linked("p1", {{"name", "P"}, {"model", "m"}, {"pinned", false}, {"secret", "x"}}));
    const std::string shared = add_file("img/a b.png");
    const std::string unused = add_file("img/unused.png");
    ASSERT_TRUE(run_async(store->put_artifact(json{{"id", "dir-1"}, {"persona_id", "p1"}, {"path", "img"}, {"is_dir", true}})));
    json tool_message{{"id", "m2"}, {"role", "tool"}, {"tool_metadata", {{"file_attachment", {{"artifact_id", shared}}}}}};
    add_session("p1", json{{"id", "s1"}, {"name", "one"}, {"read_upto", 3}, {"messages", {image_message(shared)}}});
    add_session("p1", json{{"id", "s2"},
                           {"messages", {tool_message, image_message("dir-1"), image_message("gone"),
                                         json{{"image_attachments", {{{"artifact_id", 5}}}}}}}});
    add_canvas("s1", "x");

    ASSERT_TRUE(push());
    const auto uploads = sent("/sync/file");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].query, "path=img/a%20b.png");
    EXPECT_EQ(uploads[0].header("Content-Type"), "image/png");
    EXPECT_EQ(uploads[0].body, "bytes of img/a b.png");
    EXPECT_EQ(setting("artifact_map:" + shared), "cloud-1");
    EXPECT_EQ(setting("artifact_map:" + unused), std::nullopt);
    const auto blobs_sent = sent("/canvas/sync");
    ASSERT_EQ(blobs_sent.size(), 1u);
    EXPECT_EQ(blobs_sent[0].query, "device_id=dev-1&session_id=s1&path=x.png&updated_at=7");

    const json doc = last_sync();
    EXPECT_EQ(doc["profile"], json({{"name", "P"}, {"model", "m"}, {"pinned", false}}));
    ASSERT_EQ(doc["sessions"].size(), 2u);
    const json& s1 = doc["sessions"][0]["id"] == "s1" ? doc["sessions"][0] : doc["sessions"][1];
    const json& s2 = doc["sessions"][0]["id"] == "s1" ? doc["sessions"][1] : doc["sessions"][0];
    EXPECT_EQ(s1["name"], "one");
    EXPECT_EQ(s1["read_upto"], 3);
    EXPECT_TRUE(s2["name"].is_null());
    EXPECT_EQ(s1["doc"]["messages"][0]["image_attachments"][0]["artifact_id"], "cloud-1");
    EXPECT_EQ(s2["doc"]["messages"][0]["tool_metadata"]["file_attachment"]["artifact_id"], "cloud-1");
    EXPECT_EQ(s2["doc"]["messages"][1]["image_attachments"][0]["artifact_id"], "dir-1");
    EXPECT_EQ(s1["canvas"], json::array({{{"path", "x.png"},
                                          {"mime", "image/png"},
                                          {"size_bytes", 3},
                                          {"updated_at", 7},
                                          {"blob_hash", "hash-2"}}}));
    EXPECT_EQ(s2["canvas"], json::array());

    // Unchanged: only the sync document goes again, with the same ids.
    backend.server().clear_requests();
    ASSERT_TRUE(push());
    ASSERT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(last_sync()["sessions"], doc["sessions"]);
}

TEST_F(SyncTest, ARefusedUploadKeepsTheLocalIdAndIsTriedAgain) {
    add_persona(linked("p1"));
    const std::string id = add_file("a.png");
    add_session("p1", json{{"id", "s1"}, {"messages", {image_message(id)}}});
    cloud.refuse_file("a.png", 500);
    ASSERT_TRUE(push());
    EXPECT_EQ(last_sync()["sessions"][0]["doc"]["messages"][0]["image_attachments"][0]["artifact_id"], id);
    EXPECT_EQ(setting("artifact_map:" + id), std::nullopt);

    cloud.accept_files();
    ASSERT_TRUE(push());
    EXPECT_EQ(sent("/sync/file").size(), 2u);
    EXPECT_EQ(last_sync()["sessions"][0]["doc"]["messages"][0]["image_attachments"][0]["artifact_id"], "cloud-1");
}

// Another account signing in while the push uploads: nothing more leaves
// under its session, neither the next upload nor the sync document.
TEST_F(SyncTest, AnAccountSignedInMidPushSendsNothingMoreUnderIt) {
    add_persona(linked("p1"));
    const std::string a = add_file("a.png");
    const std::string b = add_file("b.png");
    add_session("p1", json{{"id", "s1"}, {"messages", {image_message(a), image_message(b)}}});
    add_canvas("s1", "x");
    cloud.on_upload([&] {
        backend::proxy::WebSessionStore session(default_session_file());
        session.set_session(std::string("tok-b"), std::string("0xB"));
    });
    EXPECT_FALSE(push());
    EXPECT_EQ(sent("/sync/file").size(), 1u);
    EXPECT_TRUE(sent("/canvas/sync").empty());
    EXPECT_TRUE(syncs().empty());
    for (const auto& r : backend.requests()) EXPECT_EQ(r.header("Cookie").value_or("").find("tok-b"), std::string::npos) << r.path;
}

TEST_F(SyncTest, ARefusedSyncForgetsOnlyTheCanvasUploads) {
    add_persona(linked("p1"));
    const std::string id = add_file("a.png");
    add_session("p1", json{{"id", "s1"}, {"messages", {image_message(id)}}});
    add_canvas("s1", "x");
    cloud.set_sync_status(500);
    auto failed = push();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, R"(sync push failed (500): {"error":"refused"})");
    EXPECT_EQ(setting("canvas_blobs:p1:s1"), "");
    EXPECT_EQ(setting("artifact_map:" + id), "cloud-1");

    cloud.set_sync_status(200);
    backend.server().clear_requests();
    ASSERT_TRUE(push());
    EXPECT_EQ(sent("/canvas/sync").size(), 1u);
    EXPECT_EQ(sent("/sync/file").size(), 0u);
    EXPECT_EQ(setting("canvas_blobs:p1:s1"), R"({".canvas/s1/x.png":"hash-3"})");

    // A removed image leaves the session's cache at the next push.
    ASSERT_TRUE(run_async(store->delete_canvas("p1", "s1")));
    ASSERT_TRUE(push());
    EXPECT_EQ(setting("canvas_blobs:p1:s1"), "{}");
}

TEST_F(SyncTest, StoredPathsStayInsideTheBlobFolder) {
    add_persona(linked("p1"));
    const auto outside = home.path() / "outside";
    stdfs::create_directories(outside);
    std::ofstream(outside / "secret.png") << "secret";
    stdfs::create_directories(blobs() / "p1");
    stdfs::create_symlink(outside, blobs() / "p1" / "linked");
    stdfs::create_symlink(outside, blobs() / "p1" / ".canvas");
    json messages = json::array();
    for (const auto& path :
         std::vector<std::string>{"../outside/secret.png", (outside / "secret.png").string(), "linked/secret.png"}) {
        const std::string id = "art-" + std::to_string(messages.size());
        ASSERT_TRUE(run_async(store->put_artifact(json{{"id", id}, {"persona_id", "p1"}, {"path", path}})));
        messages.push_back(image_message(id));
    }
    add_session("p1", json{{"id", "s1"}, {"messages", messages}});
    ASSERT_TRUE(run_async(store->set_canvas(
        "p1", "s1", json::array({{{"path", "a.png"}, {"blob_key", ".canvas/secret.png"}},
                                 {{"path", "b.png"}, {"blob_key", "../../outside/secret.png"}}}))));
    ASSERT_TRUE(push());
    EXPECT_EQ(sent("/sync/file").size(), 0u);
    EXPECT_EQ(sent("/canvas/sync").size(), 0u);
    EXPECT_EQ(last_sync()["sessions"][0]["canvas"], json::array());
}

TEST_F(SyncTest, PushesOfOnePersonaTakeTurns) {
    add_persona(linked("p1"));
    const std::string id = add_file("a.png");
    add_session("p1", json{{"id", "s1"}, {"messages", {image_message(id)}}});
    add_canvas("s1", "x");
    cloud.set_delay(std::chrono::milliseconds(40));
    boost::asio::io_context ioc;
    int done = 0;
    auto one = [&]() -> boost::asio::awaitable<void> {
        EXPECT_TRUE(co_await sync::push_locked(store, "p1", context()));
        ++done;
    };
    for (int i = 0; i < 3; ++i) boost::asio::co_spawn(ioc, one(), boost::asio::detached);
    ioc.run_for(std::chrono::seconds(30));
    EXPECT_EQ(done, 3);
    EXPECT_EQ(cloud.most_in_flight(), 1u);
    // The first push uploaded; the two after it found the uploads remembered.
    EXPECT_EQ(sent("/sync/file").size(), 1u);
    EXPECT_EQ(sent("/canvas/sync").size(), 1u);
    EXPECT_EQ(syncs().size(), 3u);
}

TEST_F(SyncTest, NoSessionNoRequest) {
    add_persona(linked("p1"));
    sign_out();
    auto failed = push();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "not signed in");
    EXPECT_TRUE(backend.requests().empty());
}

// --- inbox ---

class InboxTest : public SyncTest {
protected:
    struct Queued {
        std::string persona, session, text, turn;
    };
    sync::InboxOptions options() {
        sync::InboxOptions out;
        out.context = context();
        out.enqueue = [this](json persona, std::string session, std::string text, std::string turn,
                             OnRecorded) -> fennimar_utils::Result<std::string> {
            if (text == "refuse") return fennimar_utils::err("busy");
            queued.push_back({persona["id"].get<std::string>(), session, text, turn});
            return turn;
        };
        return out;
    }
    bool cycle(bool converged) { return run_async(sync::inbox_cycle(store, options(), converged)); }

    std::vector<Queued> queued;
};

TEST_F(InboxTest, RunsEachUsableItemAsATurnAndAcknowledgesIt) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    add_persona(json{{"id", "p2"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    add_persona(json{{"id", "p3"}, {"user_address", "0xA"}, {"cloud_sync", false}});
    cloud.set_inbox("p1", json::array({
                              {{"id", "i1"}, {"session_id", "s1"}, {"content", "  hi  "}},
                              {{"id", "i2"}, {"session_id", "s1"}, {"content", " \n\t "}},
                              {{"id", "i3"}, {"content", "no session"}},
                              {{"id", 4}, {"session_id", "s1"}, {"content", "number id"}},
                              {{"id", "i5"}, {"session_id", "s1"}, {"content", "refuse"}},
                              "not an object",
                          }));
    cloud.set_inbox("p2", json::array({{{"id", "j1"}, {"session_id", "s"}, {"content", "x"}}}), 404);
    cloud.set_inbox("p3", json::array({{{"id", "k1"}, {"session_id", "s"}, {"content", "x"}}}));
    ASSERT_TRUE(run_async(sync::pull(store, options())));

    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].persona, "p1");
    EXPECT_EQ(queued[0].session, "s1");
    EXPECT_EQ(queued[0].text, "  hi  ");
    EXPECT_EQ(queued[0].turn, "i1");
    const auto acks = sent("/ack");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].path, "/api/web/personas/p1/inbox/i1/ack");
    EXPECT_EQ(acks[0].query, "device_id=dev-1");
    EXPECT_EQ(sent("/inbox").size(), 2u);  // p3 is not polled
    EXPECT_EQ(sent("/inbox")[0].query, "device_id=dev-1");
}

TEST_F(InboxTest, AnItemIdStaysOneSegmentOfTheAckPath) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    cloud.set_inbox("p1", json::array({
                              {{"id", "../../sync"}, {"session_id", "s1"}, {"content", "a"}},
                              {{"id", ".."}, {"session_id", "s1"}, {"content", "b"}},
                          }));
    ASSERT_TRUE(run_async(sync::pull(store, options())));
    const auto acks = sent("/ack");
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].path, "/api/web/personas/p1/inbox/..%2F..%2Fsync/ack");
    EXPECT_EQ(acks[1].path, "/api/web/personas/p1/inbox/%2E%2E/ack");
}

TEST_F(InboxTest, RefusedItemsAreAcknowledgedAndLoggedOnceNotRun) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    const std::string longest(sync::kMaxInboxText, 'x');
    struct Case {
        const char* id;
        std::string session;
        std::string content;
    };
    const Case refused[] = {
        {"up", "../../x", "hi"},      {"nested", "a/b", "hi"},           {"dots", "..", "hi"},
        {"no-session", "", "hi"},     {"control", "s\n1", "hi"},         {"too-long", "s1", longest + "x"},
    };
    // Refusals are logged once per process: ids of this run only.
    static int runs = 0;
    const std::string run = "-" + std::to_string(++runs);
    json items = json::array();
    for (const auto& c : refused)
        items.push_back({{"id", c.id + run}, {"session_id", c.session}, {"content", c.content}});
    items.push_back({{"id", "longest"}, {"session_id", "s1"}, {"content", longest}});
    cloud.set_inbox("p1", items);
    velantrine::server::testing::LogCapture log;
    // Listed twice, as the cloud does until an acknowledgement gets through.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(run_async(sync::pull(store, options())));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].turn, "longest");
    EXPECT_EQ(queued[0].text.size(), sync::kMaxInboxText);
    const std::string text = log.text();
    for (const auto& c : refused) {
        EXPECT_EQ(backend.count("POST", std::string("/api/web/personas/p1/inbox/") + c.id + run + "/ack"), 2u) << c.id;
        const std::string line = fmt::format("item \"{}{}\" of p1 refused", c.id, run);
        const auto first = text.find(line);
        EXPECT_NE(first, std::string::npos) << c.id << "\n" << text;
        EXPECT_EQ(text.find(line, first + 1), std::string::npos) << c.id << " logged twice";
    }
    EXPECT_TRUE(run_async(store->list_sessions("p1"))->empty()) << "no session made for a refused item";
}

TEST_F(InboxTest, AnItemKeptOrStoredIsAcknowledgedWithoutRunningAgain) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    cloud.set_inbox("p1", json::array({{{"id", "i1"}, {"session_id", "s1"}, {"content", "hi"}}}));
    OnRecorded recorded;
    sync::InboxOptions opts = options();
    opts.enqueue = [&](json, std::string session, std::string text, std::string turn,
                       OnRecorded on) -> fennimar_utils::Result<std::string> {
        queued.push_back({"p1", session, text, turn});
        recorded = std::move(on);
        return turn;
    };
    const auto kept = [&] { return run_async(store->get_setting("inbox_item:p1:i1"))->has_value(); };
    ASSERT_TRUE(run_async(sync::pull(store, opts)));
    EXPECT_TRUE(kept()) << "kept before it is acknowledged";
    ASSERT_TRUE(run_async(sync::pull(store, opts)));
    EXPECT_EQ(queued.size(), 1u) << "kept: queued already";

    // The turn stores the message, then forgets the item.
    add_session("p1", json{{"id", "s1"}, {"messages", {{{"id", "i1"}, {"role", "user"}, {"content", "hi"}}}}});
    ASSERT_TRUE(recorded);
    run_async(recorded());
    EXPECT_FALSE(kept());
    ASSERT_TRUE(run_async(sync::pull(store, opts)));
    EXPECT_EQ(queued.size(), 1u) << "stored: ran already";
    EXPECT_EQ(sent("/ack").size(), 3u);
}

// An item naming a session another persona holds could be stored in no
// session: it is neither acknowledged nor kept, judged and logged once while
// the cloud lists it, and judged again once the cloud has dropped it.
TEST_F(InboxTest, AnItemForAnotherPersonasSessionIsLeftForTheCloud) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    add_persona(json{{"id", "p2"}, {"user_address", "0xA"}});
    add_session("p2", json{{"id", "theirs"}, {"messages", json::array()}});
    add_session("p1", json{{"id", "mine"}, {"messages", json::array()}});
    static int runs = 0;  // logged once per process: ids of this run only
    const std::string foreign = "f-" + std::to_string(++runs);
    cloud.set_inbox("p1", json::array({{{"id", foreign}, {"session_id", "theirs"}, {"content", "hi"}},
                                       {{"id", "own"}, {"session_id", "mine"}, {"content", "hello"}},
                                       {{"id", "new"}, {"session_id", "not-yet"}, {"content", "first"}}}));
    velantrine::server::testing::LogCapture log;
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(run_async(sync::pull(store, options())));

    // Its own session and a new one are taken; the foreign item is not.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].turn, "own");
    EXPECT_EQ(queued[1].turn, "new");
    EXPECT_EQ(backend.count("POST", "/api/web/personas/p1/inbox/" + foreign + "/ack"), 0u);
    EXPECT_FALSE(setting("inbox_item:p1:" + foreign));
    const std::string line = fmt::format("item \"{}\" of p1 names session \"theirs\" of another persona", foreign);
    const auto first = log.text().find(line);
    EXPECT_NE(first, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(line, first + 1), std::string::npos) << "logged twice";

    // Dropped by the cloud, then listed again: a fresh judgement.
    cloud.set_inbox("p1", json::array());
    ASSERT_TRUE(run_async(sync::pull(store, options())));
    cloud.set_inbox("p1", json::array({{{"id", foreign}, {"session_id", "theirs"}, {"content", "hi"}}}));
    ASSERT_TRUE(run_async(sync::pull(store, options())));
    EXPECT_NE(log.text().find(line, first + 1), std::string::npos);
    EXPECT_EQ(backend.count("POST", "/api/web/personas/p1/inbox/" + foreign + "/ack"), 0u);
}

TEST_F(InboxTest, StartUpQueuesTheKeptItemsInArrivalOrder) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    add_persona(json{{"id", "p2"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    cloud.set_inbox("p1", json::array({{{"id", "z"}, {"session_id", "s1"}, {"content", "first"}},
                                       {{"id", "a"}, {"session_id", "s1"}, {"content", "second"}},
                                       {{"id", "stored"}, {"session_id", "s1"}, {"content", "third"}}}));
    cloud.set_inbox("p2", json::array({{{"id", "gone"}, {"session_id", "s"}, {"content", "fourth"}}}));
    // The process ends before any of the turns stored its message ...
    ASSERT_TRUE(run_async(sync::pull(store, options())));
    ASSERT_EQ(queued.size(), 4u);
    // ... but the third had stored it just before, and the second persona was deleted.
    add_session("p1", json{{"id", "s1"}, {"messages", {{{"id", "stored"}, {"role", "user"}}}}});
    ASSERT_TRUE(run_async(store->delete_persona("p2")));

    queued.clear();
    run_async(sync::resume_accepted(store, options()));
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].turn, "z");
    EXPECT_EQ(queued[0].text, "first");
    EXPECT_EQ(queued[1].turn, "a");
    const auto left = run_async(store->settings_with_prefix("inbox_item:"));
    ASSERT_EQ(left->size(), 2u) << "kept until their messages are stored";
    EXPECT_EQ((*left)[0].first, "inbox_item:p1:a");
    EXPECT_EQ((*left)[1].first, "inbox_item:p1:z");
}

TEST_F(InboxTest, TheRuntimeRunsTheItemUnderItsOwnId) {
    add_persona(json{{"id", "p1"}, {"user_address", "0xA"}, {"cloud_sync", true}});
    cloud.set_inbox("p1", json::array({{{"id", "item-7"}, {"session_id", "s1"}, {"content", "hello"}}}));
    auto runtime = std::make_shared<LocalRuntime>(store, "http://127.0.0.1:1", (home.path() / "ws").string(),
                                                  blobs().string());
    sync::InboxOptions opts = options();
    opts.enqueue = sync::runtime_enqueue(runtime);
    // Before the runtime has an executor nothing can be queued: no acknowledgement.
    ASSERT_TRUE(run_async(sync::pull(store, opts)));
    EXPECT_TRUE(sent("/ack").empty());

    boost::asio::io_context turns;  // never run: the turn stays queued
    TurnServices services;
    services.executor = turns.get_executor();
    runtime->set_services(std::move(services));
    auto queued_id = opts.enqueue(json{{"id", "p1"}}, "s1", "hello", "item-7", {});
    ASSERT_TRUE(queued_id);
    EXPECT_EQ(*queued_id, "item-7");
    ASSERT_TRUE(run_async(sync::pull(store, opts)));
    EXPECT_EQ(sent("/ack").size(), 1u);
}

TEST_F(InboxTest, PushesAllOncePerSignInAndStopsAtTheFirstFailure) {
    for (const char* id : {"a", "b", "c"}) add_persona(linked(id));
    add_persona(json{{"id", "d"}, {"user_address", "0xA"}, {"cloud_sync", true}});  // polled, never pushed
    cloud.set_sync_status(500, "b");
    EXPECT_FALSE(cycle(false));
    auto first = syncs();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].path, "/api/web/personas/a/sync");
    EXPECT_EQ(first[1].path, "/api/web/personas/b/sync");
    EXPECT_EQ(sent("/inbox").size(), 4u);  // the inbox pass runs all the same

    cloud.set_sync_status(200, "b");
    backend.server().clear_requests();
    EXPECT_TRUE(cycle(false));
    EXPECT_EQ(syncs().size(), 3u);
    backend.server().clear_requests();
    EXPECT_TRUE(cycle(true));
    EXPECT_EQ(syncs().size(), 0u);
    EXPECT_EQ(sent("/inbox").size(), 4u);

    // Signed out: nothing is asked; the next sign-in pushes everyone again.
    sign_out();
    backend.server().clear_requests();
    EXPECT_FALSE(cycle(true));
    EXPECT_TRUE(backend.requests().empty());
    sign_in("again");
    EXPECT_TRUE(cycle(false));
    EXPECT_EQ(syncs().size(), 3u);
}

TEST_F(InboxTest, TheLoopWaitsLongerOnceConverged) {
    add_persona(linked("p1"));
    sync::InboxOptions opts = options();
    opts.idle_wait = std::chrono::milliseconds(20);
    opts.converged_wait = std::chrono::seconds(60);
    boost::asio::io_context ioc;
    boost::asio::co_spawn(ioc, sync::inbox_loop(store, opts), boost::asio::detached);
    ioc.run_for(std::chrono::milliseconds(1500));
    ioc.stop();
    // A store request the loop left in flight answers before the context goes.
    (void)run_async(store->get_persona(""));
    // One push and one inbox pass, then the long wait.
    EXPECT_EQ(syncs().size(), 1u);
    EXPECT_EQ(sent("/inbox").size(), 1u);
}

}  // namespace
}  // namespace velantrine::server::local
