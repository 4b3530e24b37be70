// A stand-in for the engine runtime servers, for tests only. The personality
// comes from the program's name ("llama-server" -> llama, "pelmor" -> pelmor)
// or FAKE_RUNTIME_PERSONALITY. It listens on 127.0.0.1:{--port}, appends one
// JSON line with its argv, cwd, environment and pid to FAKE_RUNTIME_RECORD,
// and follows the JSON scenario file named by FAKE_RUNTIME_SCENARIO:
//   ready_delay_ms   /health answers 503 until then, 200 after
//   exit_code        exit at once with this code after writing `stderr`
//   stderr           lines written to standard error at start
//   die_after_ms     exit(3) this long after the start ...
//   die_only_with    ... only when these arguments appear in this order
//   replies          {"/path": {"status": N, "body": "..."}} scripted answers
//   drop_connections close every job connection without an answer
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <strings.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

void reply(int fd, int status, const std::string& body, const std::string& type = "application/json") {
    std::ostringstream out;
    out << "HTTP/1.1 " << status << (status < 300 ? " OK" : " Error") << "\r\nContent-Type: " << type
        << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
        << body;
    send_all(fd, out.str());
}

// Reads one request: request line, headers and a Content-Length body.
bool read_request(int fd, std::string& method, std::string& path, std::string& body) {
    std::string data;
    char buf[65536];
    std::size_t header_end = std::string::npos;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream head(data.substr(0, header_end));
    head >> method >> path;
    std::size_t length = 0;
    for (std::string line; std::getline(head, line);) {
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            length = std::stoul(line.substr(15));
        }
    }
    body = data.substr(header_end + 4);
    while (body.size() < length) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool contains_sequence(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
    if (seq.empty()) return true;
    for (std::size_t i = 0; i + seq.size() <= args.size(); ++i) {
        if (std::equal(seq.begin(), seq.end(), args.begin() + static_cast<long>(i))) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const auto start = Clock::now();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string personality = std::filesystem::path(argv[0]).filename().string();
    if (const char* p = std::getenv("FAKE_RUNTIME_PERSONALITY")) personality = p;
    if (personality.find("llama") != std::string::npos) personality = "llama";

    json scenario = json::object();
    if (const char* path = std::getenv("FAKE_RUNTIME_SCENARIO")) {
        scenario = json::parse(read_file(path), nullptr, false);
        if (scenario.is_discarded()) scenario = json::object();
    }
    if (const char* path = std::getenv("FAKE_RUNTIME_RECORD")) {
        json env = json::object();
        for (char** e = environ; e && *e; ++e) {
            std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        json record = {{"argv", json(std::vector<std::string>(argv, argv + argc))},
                       {"cwd", std::filesystem::current_path().string()},
                       {"env", env},
                       {"pid", ::getpid()},
                       {"personality", personality}};
        std::ofstream(path, std::ios::app) << record.dump() << "\n";
    }
    std::cout << "fake " << personality << " starting" << std::endl;
    for (const auto& line : scenario.value("stderr", std::vector<std::string>{})) std::cerr << line << "\n";
    std::cerr.flush();
    if (scenario.contains("exit_code")) return scenario["exit_code"].get<int>();

    int port = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port") port = std::stoi(args[i + 1]);
    }
    const auto ready_at = start + std::chrono::milliseconds(scenario.value("ready_delay_ms", 0));
    std::optional<Clock::time_point> die_at;
    if (scenario.contains("die_after_ms") &&
        contains_sequence(args, scenario.value("die_only_with", std::vector<std::string>{}))) {
        die_at = start + std::chrono::milliseconds(scenario["die_after_ms"].get<int>());
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
        std::cerr << "fake runtime: cannot listen on port " << port << "\n";
        return 2;
    }
    for (;;) {
        if (die_at && Clock::now() >= *die_at) {
            std::cerr << "fake runtime: dying as scripted\n";
            return 3;
        }
        pollfd pfd{listener, POLLIN, 0};
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string method, path, body;
        if (read_request(fd, method, path, body)) {
            if (path == "/health") {
                reply(fd, Clock::now() >= ready_at ? 200 : 503, R"({"status":"ok"})");
            } else if (scenario.value("drop_connections", false)) {
                // closed below without an answer
            } else if (scenario.contains("replies") && scenario["replies"].contains(path)) {
                const auto& r = scenario["replies"][path];
                reply(fd, r.value("status", 200), r.value("body", std::string()));
            } else if (personality == "llama" && method == "POST" && path == "/v1/chat/completions") {
                const json req = json::parse(body, nullptr, false);
                std::string last;
                if (req.is_object() && req.contains("messages") && req["messages"].is_array() &&
                    !req["messages"].empty()) {
                    last = req["messages"].back().value("content", std::string());
                }
                json out = {{"id", "chatcmpl-fake"},
                            {"object", "chat.completion"},
                            {"model", req.is_object() ? req.value("model", std::string()) : std::string()},
                            {"choices", json::array({{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", "echo: " + last}}},
                                                      {"finish_reason", "stop"}}})}};
                reply(fd, 200, out.dump());
            } else if (personality == "pelmor" && method == "POST" && path == "/v1/decide") {
                const json req = json::parse(body, nullptr, false);
                reply(fd, 200, json{{"decision", "fake"}, {"request", req.is_discarded() ? json() : req}}.dump());
            } else {
                reply(fd, 404, R"({"error":"not found"})");
            }
        }
        ::close(fd);
    }
}
