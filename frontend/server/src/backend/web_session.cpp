/*
 * Keeps the web interface's session in memory and saves it in two places, the token in the
 * credential store and the address and mode in the session file. Each setter changes its fields
 * under their own mutexes, lets go of them, and then calls persist(), which takes the save mutex
 * first and the field mutexes inside it. A setter that called persist() while still holding a
 * field mutex would deadlock. The end of the file holds the one store shared by the process.
 */
#include "backend/web_session.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "backend/credential_store.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::backend::proxy {

namespace fu = fennimar_utils;
namespace json = fennimar_utils::json;

namespace {

constexpr const char* kTokenItem = "web-session";

// The token field is filled only by an older file; file_text writes none.
struct StoredSession {
    std::string token;
    std::string address;
    std::string auth_mode;
};

fu::Status read_json(const json::Value& v, StoredSession& out) {
    json::RecordReader r(v, "struct StoredSession");
    r.defaulted("token", out.token);
    r.defaulted("address", out.address);
    r.defaulted("auth_mode", out.auth_mode);
    return r.finish();
}

// An empty string and no value mean the same here. file_text writes a missing address as "", and
// this turns it back into none on reading.
std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string file_text(const std::optional<std::string>& address, const std::optional<std::string>& mode) {
    nlohmann::ordered_json j;
    j["address"] = address.value_or("");
    j["auth_mode"] = mode.value_or("");
    return json::to_compact(j);
}

}  // namespace

// Without a path the store starts empty and stays in memory: persist() returns at once.
WebSessionStore::WebSessionStore(std::optional<std::filesystem::path> session_file)
    : session_file_(std::move(session_file)) {
    if (!session_file_) return;
    auto text = fu::fs::read_if_exists(*session_file_);
    if (!text) {
        // A file that exists but cannot be read differs from one that is absent: the flag keeps
        // persist() from overwriting it for the life of this store.
        file_unread_ = true;
        spdlog::warn("web session store: {}; signed out until the next start, the file is left as it is",
                     text.error().message.value_or(text.error().to_string()));
        return;
    }
    if (!*text) return;
    auto stored = json::parse_record<StoredSession>(**text);
    if (!stored) return;
    address_ = non_empty(stored->address);
    auth_mode_ = non_empty(stored->auth_mode);
    auto creds = backend::credentials::credential_store();
    if (!stored->token.empty()) {
        // An older file carried the token itself: move it out of the file,
        // but only into a credential store that keeps it for the next
        // process. Otherwise the file stays as it was, so the next reader
        // still finds the session.
        token_ = stored->token;
        const bool moved = creds->lasting() && creds->put(kTokenItem, stored->token).has_value() &&
                           fu::fs::write_secret_file(*session_file_, file_text(address_, auth_mode_)).has_value();
        if (!moved) spdlog::warn("web session store: failed to persist session");
    } else if (auto held = creds->get(kTokenItem); held && *held) {
        token_ = non_empty(**held);
    }
}

std::optional<std::string> WebSessionStore::token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
}

std::optional<std::string> WebSessionStore::address() const {
    std::lock_guard lock(address_mutex_);
    return address_;
}

std::optional<std::string> WebSessionStore::auth_mode() const {
    std::lock_guard lock(mode_mutex_);
    return auth_mode_;
}

// Clearing the token also clears the mode, but the address stays; use set_session to change both
// together.
void WebSessionStore::set_token(std::optional<std::string> token) {
    token = non_empty(std::move(token));
    const bool cleared = !token;
    {
        std::lock_guard lock(token_mutex_);
        token_ = std::move(token);
    }
    if (cleared) {
        std::lock_guard lock(mode_mutex_);
        auth_mode_.reset();
    }
    persist();
}

void WebSessionStore::set_address(std::optional<std::string> address) {
    {
        std::lock_guard lock(address_mutex_);
        address_ = non_empty(std::move(address));
    }
    persist();
}

void WebSessionStore::set_auth_mode(std::optional<std::string> mode) {
    {
        std::lock_guard lock(mode_mutex_);
        auth_mode_ = non_empty(std::move(mode));
    }
    persist();
}

void WebSessionStore::set_session(std::optional<std::string> token, std::optional<std::string> address) {
    {
        // Both mutexes are held across both changes, so a save running alongside cannot pair the
        // new token with the old address. The mode is left as it is.
        std::lock_guard t(token_mutex_);
        std::lock_guard a(address_mutex_);
        token_ = non_empty(std::move(token));
        address_ = non_empty(std::move(address));
    }
    persist();
}

void WebSessionStore::observe_set_cookie(std::string_view header_value) {
    const auto eq = header_value.find('=');
    // With no "=" the whole header is the name, so a bare "vtn_web" counts as an empty value and
    // signs out like "vtn_web=".
    const std::string_view name = fennimar_utils::utf8::trim_ascii_space(header_value.substr(0, eq));
    if (name != "vtn_web") return;
    std::string_view rest = eq == std::string_view::npos ? std::string_view{} : header_value.substr(eq + 1);
    // For "vtn_web=abc; Path=/" this cuts "abc; Path=/" at the semicolon and keeps "abc".
    const std::string token(fennimar_utils::utf8::trim_ascii_space(rest.substr(0, rest.find(';'))));
    if (!token.empty()) {
        // A cookie names no account: a new session's address is unknown until
        // the page (or the next wallet sign-in) names it, and the last
        // account's address must not be taken for it. Saved with the token.
        std::scoped_lock lock(token_mutex_, address_mutex_);
        // The same token sent again keeps its address; only a different one, such as t2 after t,
        // drops it.
        if (token_ != token) address_.reset();
    }
    set_token(token);
    // Skipped on a sign-out, since set_token has just cleared the mode.
    if (!token.empty()) set_auth_mode(std::string("external"));
}

namespace {
struct SharedStore {
    std::mutex mutex;
    std::shared_ptr<WebSessionStore> store;
};
SharedStore& shared_slot() {
    static SharedStore slot;
    return slot;
}
}  // namespace

// The caller shares ownership, so a store it holds outlives a later set_shared_store.
std::shared_ptr<WebSessionStore> shared_store() {
    std::lock_guard lock(shared_slot().mutex);
    return shared_slot().store;
}

void set_shared_store(std::shared_ptr<WebSessionStore> store) {
    std::lock_guard lock(shared_slot().mutex);
    shared_slot().store = std::move(store);
}

void WebSessionStore::persist() const {
    if (!session_file_) return;
    // Held from the copy to the last write, so saves follow one another and the last one to finish
    // wrote the newest values.
    std::lock_guard save(save_mutex_);
    std::optional<std::string> token, address, mode;
    {
        std::scoped_lock lock(token_mutex_, address_mutex_, mode_mutex_);
        token = token_;
        address = address_;
        mode = auth_mode_;
    }
    // A file this store could not read may hold a session: it is not replaced,
    // nor is the token it points to.
    if (file_unread_) {
        spdlog::warn("web session store: the session file could not be read at start; not saved");
        return;
    }
    auto creds = backend::credentials::credential_store();
    // No token means the stored item is removed, or the next start would sign in with the old one.
    bool ok = token ? creds->put(kTokenItem, *token).has_value() : creds->remove(kTokenItem).has_value();
    // The write stands left of the && so that it runs even when the credential store failed.
    ok = fu::fs::write_secret_file(*session_file_, file_text(address, mode)).has_value() && ok;
    if (!ok) spdlog::warn("web session store: failed to persist session");
}

}  // namespace velantrine::server::backend::proxy
