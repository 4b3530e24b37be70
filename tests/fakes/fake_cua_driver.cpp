// Stand-in for the desktop-control driver ("cua-driver mcp"): MCP lines on
// standard input and output. Scripted by the JSON file named in
// FAKE_CUA_SCRIPT, read again for every tool call:
//   {"<tool>": {"result": {...} | "error": {...} | "bare": true, "delay_ms": n}}
// A tool without an entry answers {"content": [{"type": "text", "text": "<tool>"}]}.
// Every line received is appended to FAKE_CUA_LOG, after a first line with the
// program's arguments and driver environment. With FAKE_CUA_NOISE set, each
// reply comes after a junk line, a numeric id, an unknown id and a
// notification, and carries blanks around it.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include "fennimar_utils/json.hpp"

using nlohmann::json;

namespace {

std::mutex out_mutex;
std::mutex log_mutex;

void log_line(const std::string& line) {
    const char* path = std::getenv("FAKE_CUA_LOG");
    if (!path) return;
    std::lock_guard lock(log_mutex);
    std::ofstream(path, std::ios::app) << line << "\n";
}

json script_for(const std::string& tool) {
    const char* path = std::getenv("FAKE_CUA_SCRIPT");
    if (!path) return json::object();
    std::ifstream in(path);
    json all = json::parse(in, nullptr, false);
    if (!all.is_object() || !all.contains(tool)) return json::object();
    return all[tool];
}

void emit(const json& reply) {
    std::lock_guard lock(out_mutex);
    if (std::getenv("FAKE_CUA_NOISE")) {
        std::cout << "this is not json\n"
                  << R"({"jsonrpc":"2.0","id":7,"result":{"wrong":true}})" << "\n"
                  << R"({"jsonrpc":"2.0","id":"vtn-0","result":{"wrong":true}})" << "\n"
                  << R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})" << "\n"
                  << "   " << reply.dump() << " \t\n";
    } else {
        std::cout << reply.dump() << "\n";
    }
    std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
    json start{{"argv", json::array()}, {"env", json::object()}};
    for (int i = 0; i < argc; ++i) start["argv"].push_back(argv[i]);
    for (const char* name : {"CUA_DRIVER_RS_TELEMETRY_ENABLED", "CUA_DRIVER_RS_UPDATE_CHECK",
                             "CUA_DRIVER_RS_ENABLE_WAYLAND"})
        if (const char* v = std::getenv(name)) start["env"][name] = v;
    log_line(start.dump());

    std::vector<std::thread> workers;
    for (std::string line; std::getline(std::cin, line);) {
        log_line(line);
        json msg = fennimar_utils::json::parse_json(line).value_or(json(json::value_t::discarded));
        if (!msg.is_object() || !msg.contains("id")) continue;
        json reply{{"jsonrpc", "2.0"}, {"id", msg["id"]}};
        const std::string method = msg.value("method", "");
        if (method != "tools/call") {
            reply["result"] = json{{"protocolVersion", "2025-06-18"}};
            emit(reply);
            continue;
        }
        const std::string tool = msg["params"].value("name", "");
        json script = script_for(tool);
        if (script.contains("error")) reply["error"] = script["error"];
        else if (!script.value("bare", false))
            reply["result"] = script.contains("result")
                                  ? script["result"]
                                  : json{{"content", json::array({json{{"type", "text"}, {"text", tool}}})}};
        const int delay = script.value("delay_ms", 0);
        workers.emplace_back([reply, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            emit(reply);
        });
    }
    for (auto& w : workers) w.join();
    return 0;
}
