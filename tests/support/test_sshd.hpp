// Debian's sshd on 127.0.0.1 for tests: a fresh host key and client key in a
// temporary folder, the current user allowed with that key, a port of its own.
// `available()` is false (with `why()`) where sshd cannot run here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace vtn::testing {

class TestSshd {
public:
    TestSshd();
    ~TestSshd();
    TestSshd(const TestSshd&) = delete;
    TestSshd& operator=(const TestSshd&) = delete;

    bool available() const { return pid_ > 0; }
    const std::string& why() const { return why_; }
    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    // The client's private key file and its text.
    std::filesystem::path client_key() const { return dir_ / "client_key"; }
    std::string client_key_text() const;
    // A new host key: clients that pinned the old one must refuse to connect.
    bool change_host_key();

private:
    bool start(bool new_port);
    void stop();

    std::filesystem::path dir_;
    std::string user_;
    std::string why_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Processes whose command line contains `needle` (from /proc).
int count_processes(const std::string& needle);

}  // namespace vtn::testing
