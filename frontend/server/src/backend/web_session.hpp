// The cloud web application's session (the `vtn_web` cookie's token, its
// wallet address and auth mode), kept across restarts: the token in the
// credential store, the rest in the session file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velantrine::server::backend::proxy {

class WebSessionStore {
public:
    // Reads the session file once; without one the store lives in memory only.
    // A file that is there but cannot be read (no descriptor, an I/O error)
    // starts it signed out, and this store then never writes the file: what
    // it holds is kept for the next start.
    explicit WebSessionStore(std::optional<std::filesystem::path> session_file);

    const std::optional<std::filesystem::path>& session_file() const { return session_file_; }

    std::optional<std::string> token() const;
    std::optional<std::string> address() const;
    std::optional<std::string> auth_mode() const;

    // Each setter treats empty text as absent and saves afterwards.
    void set_token(std::optional<std::string> token);  // absent also clears the auth mode
    void set_address(std::optional<std::string> address);
    void set_auth_mode(std::optional<std::string> mode);
    void set_session(std::optional<std::string> token, std::optional<std::string> address);

    // Records a `vtn_web` cookie from one Set-Cookie header value; ignores others.
    // A token other than the one held clears the address: a cookie names no account.
    void observe_set_cookie(std::string_view header_value);

    // Saves the token to the credential store and the rest to the file; failures are logged.
    void persist() const;

private:
    std::optional<std::filesystem::path> session_file_;
    mutable std::mutex token_mutex_;
    mutable std::mutex address_mutex_;
    mutable std::mutex mode_mutex_;
    // Saves run one at a time so the last snapshot is the one left on disk.
    mutable std::mutex save_mutex_;
    std::optional<std::string> token_;
    std::optional<std::string> address_;
    std::optional<std::string> auth_mode_;
    bool file_unread_ = false;
};

// The server's shared store, for services that reach it without a handle;
// none until start-up sets it (and in a process that makes none).
std::shared_ptr<WebSessionStore> shared_store();
void set_shared_store(std::shared_ptr<WebSessionStore> store);

}  // namespace velantrine::server::backend::proxy
