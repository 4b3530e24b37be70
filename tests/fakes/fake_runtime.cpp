// A stand-in for the engine runtime servers, for tests only. The personality
// comes from the program's name ("llama-server" -> llama, "pelmor" -> pelmor,
// "sd-server" -> sd, "mlx-serve" -> mlx, "python" -> acestep) or
// FAKE_RUNTIME_PERSONALITY. It listens on 127.0.0.1:{--port, --listen-port or
// ACESTEP_API_PORT}, serves every connection on its own thread, appends one
// JSON line with its argv, cwd, environment, pid and the descriptors it was
// started with ("fds") to FAKE_RUNTIME_RECORD,
// and follows the JSON scenario file named by FAKE_RUNTIME_SCENARIO:
//   ready_delay_ms   /health answers 503 until then, 200 after
//   exit_code        exit at once with this code after writing `stderr`
//   stderr           lines written to standard error at start
//   die_after_ms     exit(3) this long after the start ...
//   die_only_with    ... only when these arguments appear in this order
//   replies          {"/path": {"status": N, "body": "..."}} scripted answers
//   drop_connections close every job connection without an answer
//   stream_chunks    llama: events of a streamed answer (default 3) ...
//   chunk_delay_ms   ... sent this far apart; a request with
//                    "stream_options": {"include_usage": true} also gets a
//                    usage event (7 prompt tokens, one per event) before [DONE]
//   video            mlx: {"format", "fps", "short", "audio", "no_channels"}
//   probe_output     acestep: what "python -c" prints (default "1\n")
//   query            acestep: the first /query_result element (default done)
//   track_status     acestep: status of track downloads (default 200)
// Every job request is appended as {"path", "body", "authorization"} to
// FAKE_RUNTIME_BODIES when that is set.
#include <arpa/inet.h>
#include <fcntl.h>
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
#include <thread>
#include <map>
#include <vector>
#include <mutex>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A file that cannot be opened gives an empty string, which main then treats as an empty scenario.
std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has hung
// up into an error return; otherwise SIGPIPE would end the whole process. Callers are not told of
// a failed send.
void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Sends a complete answer in one go. "Connection: close" matches serve_connection, which handles
// one request per connection.
void reply(int fd, int status, const std::string& body, const std::string& type = "application/json") {
    std::ostringstream out;
    out << "HTTP/1.1 " << status << (status < 300 ? " OK" : " Error") << "\r\nContent-Type: " << type
        << "\r\nContent-Length: " << body.size() << "\r\nConnection: close\r\n\r\n"
        << body;
    send_all(fd, out.str());
}

// Reads one request: request line, headers and a Content-Length body.
bool read_request(int fd, std::string& method, std::string& path, std::string& body, std::string& authorization) {
    std::string data;
    char buf[65536];
    std::size_t header_end = std::string::npos;
    // The headers may arrive in pieces, and the last piece may already hold part of the body, so
    // everything is collected until the blank line shows up.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream head(data.substr(0, header_end));
    // Takes the method and the target; the rest of the request line is what the first getline
    // returns, and it matches neither header below.
    head >> method >> path;
    std::size_t length = 0;
    for (std::string line; std::getline(head, line);) {
        if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            // Index 15 is just past the colon, and stoul skips the blanks after it. Without this
            // header the length stays 0 and no more body is awaited.
            length = std::stoul(line.substr(15));
        }
        if (line.size() > 14 && strncasecmp(line.c_str(), "authorization:", 14) == 0) {
            // getline splits at the newline only, so the carriage return is still at the end and
            // has to go before the key can be compared.
            authorization = line.substr(14);
            while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
            while (!authorization.empty() && authorization.back() == '\r') authorization.pop_back();
        }
    }
    // The 4 skips the blank line's own bytes. What came along with the headers is the start of the
    // body, and the loop fetches the remainder.
    body = data.substr(header_end + 4);
    while (body.size() < length) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Looks for seq as an unbroken run: in {"a", "--x", "1"}, {"--x", "1"} matches at index 1 but
// {"a", "1"} does not. An empty seq matches, so die_after_ms applies to any arguments when
// die_only_with is absent.
bool contains_sequence(const std::vector<std::string>& args, const std::vector<std::string>& seq) {
    if (seq.empty()) return true;
    // Adding on the left avoids args.size() - seq.size(), which would wrap around when seq is the
    // longer one.
    for (std::size_t i = 0; i + seq.size() <= args.size(); ++i) {
        if (std::equal(seq.begin(), seq.end(), args.begin() + static_cast<long>(i))) return true;
    }
    return false;
}

// Turns each 3 bytes into 4 symbols and pads the rest. "png-0" splits into "png", giving "cG5n",
// and the two bytes "-0", giving "LTA=".
std::string base64(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts matter for bytes above 127: a signed char would be sign-extended and overwrite
        // the bits of its neighbours.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    if (bytes.size() - i == 1) {
        // A single byte keeps its place at the top of the 24 bits, so the same shifts work. "a" is
        // 0x61, which gives indexes 24 and 16 and so "YQ==".
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Frames one piece for chunked encoding, with the size in hex: 26 bytes are announced as "1a".
// Empty data would read as the end of the body, so callers must pass some text.
void send_chunk(int fd, const std::string& data) {
    std::ostringstream out;
    out << std::hex << data.size() << "\r\n" << data << "\r\n";
    send_all(fd, out.str());
}

// Filled by main before the first connection and only read afterwards, which is why the connection
// threads share it without a lock.
struct Server {
    std::string personality;
    json scenario;
    Clock::time_point ready_at;
    std::string api_key;
};

// Called before the answer is sent, so a test that has its reply can already find the request. The
// lock keeps lines from parallel connections whole.
void record_body(const std::string& path, const std::string& body, const std::string& authorization) {
    static std::mutex mutex;
    const char* file = std::getenv("FAKE_RUNTIME_BODIES");
    if (!file) return;
    std::lock_guard lock(mutex);
    std::ofstream(file, std::ios::app) << json{{"path", path}, {"body", body}, {"authorization", authorization}}.dump()
                                       << "\n";
}

// Answers in one piece or as an event stream, as the request's "stream" asks. A body that is not a
// JSON object gets the plain answer with an empty echo.
void chat(int fd, const Server& server, const std::string& body) {
    const json req = json::parse(body, nullptr, false);
    std::string last;
    if (req.is_object() && req.contains("messages") && req["messages"].is_array() && !req["messages"].empty()) {
        last = req["messages"].back().value("content", std::string());
    }
    const std::string model = req.is_object() ? req.value("model", std::string()) : std::string();
    if (req.is_object() && req.value("stream", false)) {
        // Written by hand because reply needs the full length up front, while a stream is sent in
        // chunks as it is made.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n");
        const int chunks = server.scenario.value("stream_chunks", 3);
        const int delay = server.scenario.value("chunk_delay_ms", 0);
        for (int i = 0; i < chunks; ++i) {
            // The pause comes before each event, the first included: 3 chunks at 100 ms take about
            // 300 ms.
            if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            json event = {{"id", "chatcmpl-fake"},
                          {"object", "chat.completion.chunk"},
                          {"model", model},
                          {"choices", json::array({{{"index", 0}, {"delta", {{"content", "tok" + std::to_string(i)}}}}})}};
            send_chunk(fd, "data: " + event.dump() + "\n\n");
        }
        const json options = req.value("stream_options", json::object());
        if (options.is_object() && options.contains("include_usage") && options["include_usage"] == true) {
            // Its choices are empty, so a client must not expect a delta in every event. With 3
            // chunks it reports 7 + 3 = 10 tokens in total.
            json usage = {{"id", "chatcmpl-fake"},
                          {"object", "chat.completion.chunk"},
                          {"model", model},
                          {"choices", json::array()},
                          {"usage", {{"prompt_tokens", 7}, {"completion_tokens", chunks}, {"total_tokens", 7 + chunks}}}};
            send_chunk(fd, "data: " + usage.dump() + "\n\n");
        }
        // [DONE] ends the events, and the zero-length chunk after it ends the HTTP body; a client
        // may wait for either one.
        send_chunk(fd, "data: [DONE]\n\n");
        send_all(fd, "0\r\n\r\n");
        return;
    }
    json out = {{"id", "chatcmpl-fake"},
                {"object", "chat.completion"},
                {"model", model},
                {"choices", json::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", "echo: " + last}}},
                                          {"finish_reason", "stop"}}})}};
    reply(fd, 200, out.dump());
}

// The images are short texts, not real PNG data: batch_size 2 gives "png-0" and "png-1" in base64.
// A body that is not an object yields one.
void images(int fd, const std::string& body) {
    const json req = json::parse(body, nullptr, false);
    const int n = req.is_object() ? req.value("batch_size", 1) : 1;
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(base64("png-" + std::to_string(i)));
    reply(fd, 200, json{{"images", list}}.dump());
}

void video(int fd, const Server& server, const std::string& body) {
    const json req = json::parse(body, nullptr, false);
    const json v = server.scenario.value("video", json::object());
    const unsigned w = req.value("width", 0u), h = req.value("height", 0u), f = req.value("num_frames", 0u);
    // Three bytes per pixel: 64 x 32 with 2 frames makes 12288 bytes. The cast comes first so that
    // the product is worked out in size_t.
    std::string frames(static_cast<std::size_t>(w) * h * f * 3, '\0');
    // A fixed pattern of 0, 7, 14 and so on, which repeats after 256 bytes, so a test can work out
    // any byte itself.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<char>((i * 7) & 0xFF);
    // One byte less is enough to make the data disagree with the width, height and frame count
    // reported beside it.
    if (v.value("short", false) && !frames.empty()) frames.pop_back();
    json out = {{"format", v.value("format", std::string("rgb8"))}, {"frames", f}, {"width", w}, {"height", h},
                {"data", base64(frames)}};
    if (v.contains("fps")) out["fps"] = v["fps"];
    if (v.value("audio", true)) {
        // Silence whose length follows the frame count: 10 frames give 2000 * 10 * 2 * 2 / 10 =
        // 8000 zero bytes before encoding.
        out["audio_data"] = base64(std::string(48000 / 24 * f * 2 * 2 / 10, '\0'));
        out["audio_sample_rate"] = 48000;
        if (!v.value("no_channels", false)) out["audio_channels"] = 2;
    }
    reply(fd, 200, out.dump());
}

// Plays a task through: /release_task hands out an id, /query_result reports the tracks, and
// /v1/audio delivers them. The key is checked first, so a wrong one gets 401 on every route here.
void acestep(int fd, const Server& server, const std::string& method, const std::string& path,
             const std::string& body, const std::string& authorization) {
    if (authorization != "Bearer " + server.api_key) {
        reply(fd, 401, R"({"error":"bad key"})");
        return;
    }
    if (method == "POST" && path == "/release_task") {
        reply(fd, 200, R"({"data":{"task_id":"task-1"}})");
    } else if (method == "POST" && path == "/query_result") {
        // "result" is a string that itself holds JSON, so a client has to parse twice. A
        // scenario's "query" replaces the whole element, not single fields.
        json element = server.scenario.value(
            "query", json{{"status", 1},
                          {"result", R"([{"file":"/v1/audio?path=a.wav","metas":{"duration":12.5}},)"
                                     R"({"file":"/v1/audio?path=b.wav"}])"}});
        reply(fd, 200, json{{"data", json::array({element})}}.dump());
    } else if (method == "GET" && path.starts_with("/v1/audio")) {
        // The last five characters tell the tracks apart: "/v1/audio?path=a.wav" yields
        // "RIFF-fake-a.wav". The prefix test guarantees at least nine characters, so the
        // subtraction cannot wrap.
        reply(fd, server.scenario.value("track_status", 200), "RIFF-fake-" + path.substr(path.size() - 5), "audio/wav");
    } else {
        reply(fd, 404, R"({"error":"not found"})");
    }
    (void)body;
}

// Thread body for one connection: it owns fd, serves a single request and then closes it. A
// request that breaks off is closed with no answer and no record.
void serve_connection(int fd, const Server* server) {
    std::string method, path, body, authorization;
    if (read_request(fd, method, path, body, authorization)) {
        const auto& scenario = server->scenario;
        const auto& personality = server->personality;
        // Health checks are handled ahead of record_body and the scripted cases, so polling does
        // not fill the bodies file and neither drop_connections nor replies affects it.
        if (path == "/health" || (personality == "sd" && path == "/sdapi/v1/options")) {
            reply(fd, Clock::now() >= server->ready_at ? 200 : 503, R"({"status":"ok"})");
        } else {
            record_body(path, body, authorization);
            // The order sets the priority: dropping beats a scripted reply, and a scripted reply
            // beats what the personality would answer.
            if (scenario.value("drop_connections", false)) {
                // closed below without an answer
            } else if (scenario.contains("replies") && scenario["replies"].contains(path)) {
                const auto& r = scenario["replies"][path];
                reply(fd, r.value("status", 200), r.value("body", std::string()));
            } else if (personality == "llama" && method == "POST" && path == "/v1/chat/completions") {
                chat(fd, *server, body);
            } else if (personality == "pelmor" && method == "POST" && path == "/v1/decide") {
                const json req = json::parse(body, nullptr, false);
                // Sends the request back inside the answer so that a test can see what arrived; a
                // body that does not parse comes back as null.
                reply(fd, 200, json{{"decision", "fake"}, {"request", req.is_discarded() ? json() : req}}.dump());
            } else if (personality == "sd" && method == "GET" && path == "/sdapi/v1/loras") {
                reply(fd, 200, "[]");
            } else if (personality == "sd" && method == "POST" &&
                       (path == "/sdapi/v1/txt2img" || path == "/sdapi/v1/img2img")) {
                images(fd, body);
            } else if (personality == "mlx" && method == "POST" && path == "/v1/video/generations") {
                video(fd, *server, body);
            } else if (personality == "acestep") {
                acestep(fd, *server, method, path, body, authorization);
            } else {
                reply(fd, 404, R"({"error":"not found"})");
            }
        }
    }
    ::close(fd);
}
}  // namespace

// The order of the steps matters: the start is recorded before any of the early exits, so failed
// starts and probes leave a line too, and the port is opened only after those exits are ruled out.
int main(int argc, char** argv) {
    // Taken first, so that the ready and die delays count from the program's start and not from
    // when it begins to listen.
    const auto start = Clock::now();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string personality = std::filesystem::path(argv[0]).filename().string();
    if (const char* p = std::getenv("FAKE_RUNTIME_PERSONALITY")) personality = p;
    // Matched as substrings, so "python3" also becomes acestep. A name that fits none of these is
    // kept as it is, which is all pelmor needs.
    if (personality.find("llama") != std::string::npos) personality = "llama";
    if (personality.find("sd-server") != std::string::npos) personality = "sd";
    if (personality.find("mlx") != std::string::npos) personality = "mlx";
    if (personality.find("python") != std::string::npos) personality = "acestep";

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
            // Splits at the first equals sign, since a value may contain more: "A=b=c" is stored
            // as A with "b=c".
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        std::vector<int> fds;
        // F_GETFD fails on a number that is not open. The scan has to run before the record file
        // and the listener are opened, or they would be listed as inherited.
        for (int fd = 0; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
        }
        json record = {{"argv", json(std::vector<std::string>(argv, argv + argc))},
                       {"cwd", std::filesystem::current_path().string()},
                       {"env", env},
                       {"fds", fds},
                       {"pid", ::getpid()},
                       {"personality", personality}};
        // The line and its newline in one write: a runtime stopped in between
        // would leave the next record on its line.
        std::ofstream(path, std::ios::app) << record.dump() + "\n";
    }
    // A "-c" call is only a probe: it prints and exits with probe_exit, 0 by default, without
    // touching the port or the checkpoints.
    if (personality == "acestep" && !args.empty() && args[0] == "-c") {
        std::cout << scenario.value("probe_output", std::string("1\n")) << std::flush;
        return scenario.value("probe_exit", 0);
    }
    std::cout << "fake " << personality << " starting" << std::endl;
    for (const auto& line : scenario.value("stderr", std::vector<std::string>{})) std::cerr << line << "\n";
    std::cerr.flush();
    // Placed after the flush, so that the scripted error lines are out before the process ends.
    if (scenario.contains("exit_code")) return scenario["exit_code"].get<int>();
    if (personality == "acestep") {
        // The real server fetches its checkpoints while it starts.
        for (const char* dir : {"checkpoints/acestep-v15-xl-turbo", "checkpoints/acestep-5Hz-lm-1.7B"}) {
            // The paths are relative, so the files land in the working directory the launcher
            // chose.
            std::filesystem::create_directories(dir);
            std::ofstream(std::string(dir) + "/weights.bin") << "w";
        }
    }

    // Without a port argument this stays 0, and the kernel then picks a free port.
    int port = 0;
    // Stops one short of the end, so a flag always has a value after it. If a flag is repeated,
    // the last one counts.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--port" || args[i] == "--listen-port") port = std::stoi(args[i + 1]);
    }
    // Read after the arguments, so for acestep the environment wins over a port flag.
    if (const char* p = std::getenv("ACESTEP_API_PORT"); p && personality == "acestep") port = std::stoi(p);
    const auto ready_at = start + std::chrono::milliseconds(scenario.value("ready_delay_ms", 0));
    std::optional<Clock::time_point> die_at;
    if (scenario.contains("die_after_ms") &&
        contains_sequence(args, scenario.value("die_only_with", std::vector<std::string>{}))) {
        die_at = start + std::chrono::milliseconds(scenario["die_after_ms"].get<int>());
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a restarted fake bind the same port while old connections still linger in TIME_WAIT.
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
    // The key is tested before use because a string cannot be built from a null pointer. The
    // object sits outside the loop because every connection thread keeps its address.
    Server server{personality, scenario, ready_at, std::getenv("ACESTEP_API_KEY") ? std::getenv("ACESTEP_API_KEY") : ""};
    for (;;) {
        // Returning from main ends the process, so answers still being sent are cut off as well,
        // as in a real crash.
        if (die_at && Clock::now() >= *die_at) {
            std::cerr << "fake runtime: dying as scripted\n";
            return 3;
        }
        pollfd pfd{listener, POLLIN, 0};
        // Waking every 50 ms lets the loop notice die_at even when no client connects, so the exit
        // comes about 50 ms late at most.
        if (::poll(&pfd, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Each connection has its own thread, so a slow stream does not hold up health checks.
        std::thread(serve_connection, fd, &server).detach();
    }
}
