#include "backend/web_session.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "backend/credential_store.hpp"
#include "fennimar_utils/fs.hpp"
#include "log_capture_test.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::backend::proxy {
namespace {

namespace fu = fennimar_utils;

struct WebSessionTest : ::testing::Test {
    vtn::testing::TempDir dir;
    std::shared_ptr<backend::credentials::MemoryCredentialStore> creds = std::make_shared<backend::credentials::MemoryCredentialStore>();
    std::filesystem::path file = dir.path() / "session";

    WebSessionTest() { backend::credentials::set_credential_store(creds); }
    ~WebSessionTest() override { backend::credentials::set_credential_store(nullptr); }

    std::string file_text() { return fu::fs::read_file_to_string(file).value_or("<none>"); }
    std::optional<std::string> held() { return *creds->get("web-session"); }
};

TEST_F(WebSessionTest, ObserveSetCookie) {
    struct Case {
        const char* header;
        std::optional<std::string> token;
        std::optional<std::string> mode;
        // A new session's cookie names no account: the last one's address goes.
        std::optional<std::string> address;
    };
    const std::optional<std::string> kept = "0xabc";
    const std::vector<Case> cases = {
        {"vtn_web=tok1; Path=/; HttpOnly; Max-Age=3600", "tok1", "external", std::nullopt},
        {"  vtn_web =  tok2  ;Secure", "tok2", "external", std::nullopt},
        {"vtn_web=gone; Max-Age=0", "gone", "external", std::nullopt},
        {"vtn_web=keep; Path=/", "keep", "external", kept},
        {"vtn_web=; Max-Age=0", std::nullopt, std::nullopt, kept},
        {"vtn_web", std::nullopt, std::nullopt, kept},
        {"VTN_WEB=x", "keep", "local", kept},
        {"vtn_webx=x", "keep", "local", kept},
        {"other=x", "keep", "local", kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        WebSessionStore store(file);
        store.set_session(std::string("keep"), std::string("0xabc"));
        store.set_auth_mode(std::string("local"));
        store.observe_set_cookie(c.header);
        EXPECT_EQ(store.token(), c.token);
        EXPECT_EQ(store.auth_mode(), c.mode);
        EXPECT_EQ(store.address(), c.address);
        EXPECT_EQ(WebSessionStore(file).address(), c.address);
        EXPECT_EQ(held(), c.token);
    }
}

TEST_F(WebSessionTest, SavesTokenOutsideTheFileWithOwnerOnlyMode) {
    {
        WebSessionStore store(file);
        store.set_session(std::string("secret-token"), std::string("0xabc"));
        store.set_auth_mode(std::string("local"));
    }
    EXPECT_EQ(file_text(), R"({"address":"0xabc","auth_mode":"local"})");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    WebSessionStore again(file);
    EXPECT_EQ(again.token(), "secret-token");
    EXPECT_EQ(again.address(), "0xabc");
    EXPECT_EQ(again.auth_mode(), "local");

    again.set_address(std::string(""));
    EXPECT_EQ(again.address(), std::nullopt);
    EXPECT_EQ(again.auth_mode(), "local");
    again.set_token(std::nullopt);
    EXPECT_EQ(again.auth_mode(), std::nullopt);
    EXPECT_EQ(file_text(), R"({"address":"","auth_mode":""})");
    EXPECT_EQ(held(), std::nullopt);
}

TEST_F(WebSessionTest, LoadingTheSessionFile) {
    struct Case {
        const char* text;
        std::optional<std::string> token, address, mode;
        const char* file_after;
    };
    const std::vector<Case> cases = {
        {R"({"token":"t1"})", "t1", std::nullopt, std::nullopt, R"({"address":"","auth_mode":""})"},
        {R"({"address":null})", std::nullopt, std::nullopt, std::nullopt, R"({"address":null})"},
        {R"({"address":"a","address":"b"})", std::nullopt, std::nullopt, std::nullopt, R"({"address":"a","address":"b"})"},
        {R"({"address":"a","auth_mode":"external","x":[1]})", std::nullopt, "a", "external",
         R"({"address":"a","auth_mode":"external","x":[1]})"},
        {"not json", std::nullopt, std::nullopt, std::nullopt, "not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        (void)creds->remove("web-session");
        ASSERT_TRUE(fu::fs::write_string_to_file(file, c.text));
        WebSessionStore store(file);
        EXPECT_EQ(store.token(), c.token);
        EXPECT_EQ(store.address(), c.address);
        EXPECT_EQ(store.auth_mode(), c.mode);
        EXPECT_EQ(file_text(), c.file_after);
        EXPECT_EQ(held(), c.token);
    }

    // The token held in the credential store joins the file's address and mode.
    ASSERT_TRUE(creds->put("web-session", "held"));
    ASSERT_TRUE(fu::fs::write_string_to_file(file, R"({"address":"a","auth_mode":"local"})"));
    WebSessionStore store(file);
    EXPECT_EQ(store.token(), "held");
    EXPECT_EQ(store.auth_mode(), "local");
}

// A session file that is there but could not be read is no signed-out
// session to save over it: the store runs signed out and leaves the file and
// the held token for the next start.
TEST_F(WebSessionTest, AFileThatCannotBeReadIsNeverReplaced) {
    ASSERT_TRUE(creds->put("web-session", "held"));
    const std::string saved = R"({"address":"0xa","auth_mode":"local"})";
    ASSERT_TRUE(fu::fs::write_string_to_file(file, saved));
    for (const int error : {EMFILE, EIO}) {
        SCOPED_TRACE(error);
        fu::fs::fail_next_open_for_testing("session", error);
        WebSessionStore store(file);
        EXPECT_EQ(store.token(), std::nullopt);
        EXPECT_EQ(store.address(), std::nullopt);
        store.set_session(std::nullopt, std::nullopt);
        store.observe_set_cookie("vtn_web=other; Path=/");
        EXPECT_EQ(file_text(), saved);
        EXPECT_EQ(held(), "held");
    }
    WebSessionStore next(file);
    EXPECT_EQ(next.token(), "held");
    EXPECT_EQ(next.address(), "0xa");
}

// A system store that answers but refuses every change (a locked keyring).
struct RefusingStore final : backend::credentials::CredentialStore {
    fu::Status put(const std::string&, const std::string&) override { return fu::err("refused"); }
    fu::Result<std::optional<std::string>> get(const std::string&) override { return std::optional<std::string>{}; }
    fu::Status remove(const std::string&) override { return fu::err("refused"); }
};

TEST_F(WebSessionTest, ATokenNoCredentialStoreKeepsStaysInTheFile) {
    const std::vector<std::pair<const char*, std::shared_ptr<backend::credentials::CredentialStore>>> stores{
        {"a keyring that refuses", std::make_shared<RefusingStore>()},
        {"memory only", std::make_shared<backend::credentials::MemoryCredentialStore>(false)},
    };
    const std::string text = R"({"token":"t1","address":"a","auth_mode":"local"})";
    for (const auto& [what, store_kind] : stores) {
        SCOPED_TRACE(what);
        backend::credentials::set_credential_store(store_kind);
        ASSERT_TRUE(fu::fs::write_string_to_file(file, text));
        testing::LogCapture log;
        WebSessionStore store(file);
        EXPECT_EQ(store.token(), "t1");
        EXPECT_EQ(store.address(), "a");
        EXPECT_EQ(file_text(), text);
        EXPECT_TRUE(log.contains("warning web session store: failed to persist session"));
        // So a reader's fresh store, here or in another process, still finds the session.
        EXPECT_EQ(WebSessionStore(file).token(), "t1");
    }
}

TEST_F(WebSessionTest, WithoutAFileNothingIsWritten) {
    WebSessionStore store(std::nullopt);
    store.observe_set_cookie("vtn_web=t");
    EXPECT_EQ(store.token(), "t");
    EXPECT_EQ(held(), std::nullopt);
    EXPECT_FALSE(fu::fs::file_exists(file));
}

TEST_F(WebSessionTest, UnwritableFolderLogsAndKeepsMemory) {
    // A regular file where the folder should be: no save can succeed, even as root.
    ASSERT_TRUE(fu::fs::write_string_to_file(dir.path() / "blocker", "x"));
    testing::LogCapture log;
    WebSessionStore store(dir.path() / "blocker" / "session");
    store.set_address(std::string("0xabc"));
    EXPECT_EQ(store.address(), "0xabc");
    EXPECT_TRUE(log.contains("warning web session store: failed to persist session"));
}

TEST_F(WebSessionTest, ConcurrentSavesEndWithTheLastSnapshot) {
    WebSessionStore store(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) store.set_session("tok-" + std::to_string(t), "addr-" + std::to_string(t));
        });
    for (auto& th : threads) th.join();
    store.set_session(std::string("final"), std::string("0xfinal"));
    EXPECT_EQ(file_text(), R"({"address":"0xfinal","auth_mode":""})");
    EXPECT_EQ(held(), "final");
}

}  // namespace
}  // namespace velantrine::server::backend::proxy
