// Python's own http.client as an outside client of our servers: it sends a
// whole body before it reads, as most scripts do, so it sees a reset where a
// server closes on a body it has not read.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fennimar_utils/process.hpp"

namespace vtn::testing {

inline constexpr const char* kPythonPost = R"(
import http.client, ssl, sys
port, tls, path, size = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3], int(sys.argv[4])
headers = dict(h.split(": ", 1) for h in sys.argv[5:])
if tls:
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    c = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=30)
else:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
try:
    c.request("POST", path, body=b"a" * size, headers=headers)
    print(c.getresponse().status)
except Exception as e:
    print(type(e).__name__, e)
)";

// What python printed: the status it read ("413"), or its exception.
inline std::string python_post(std::uint16_t port, bool tls, const std::string& path, std::size_t bytes,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    fennimar_utils::process::SpawnOptions o;
    o.program = "python3";
    o.argv = {"python3", "-c", kPythonPost, std::to_string(port), tls ? "1" : "0", path, std::to_string(bytes)};
    for (const auto& [name, value] : headers) o.argv.push_back(name + ": " + value);
    o.stdio = {fennimar_utils::process::kDevNull, fennimar_utils::process::kDevNull,
               fennimar_utils::process::kSameAsOut};
    auto done = fennimar_utils::process::run_to_end(std::move(o), std::chrono::seconds(60), 4096);
    if (!done) return "not run: " + done.error().to_string();
    std::string out = done->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace vtn::testing
