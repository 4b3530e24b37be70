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
piece = b"a" * (1 << 20)
def body():
    left = size
    while left > 0:
        yield piece[:left]
        left -= len(piece)
headers["Content-Length"] = str(size)
try:
    c.request("POST", path, body=body(), headers=headers)
    r = c.getresponse()
    print(r.status)
    sys.stdout.write(r.read().decode("utf-8", "replace"))
except Exception as e:
    print(type(e).__name__, e)
)";

struct PythonAnswer {
    std::string status;  // the status python read ("413"), or its exception
    std::string text;    // the answer's body
};

// The whole body is written before anything is read, in pieces of 1 MiB:
// python holds a piece, not the body.
inline PythonAnswer python_answer(std::uint16_t port, bool tls, const std::string& path, std::size_t bytes,
                                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    fennimar_utils::process::SpawnOptions o;
    o.program = "python3";
    o.argv = {"python3", "-c", kPythonPost, std::to_string(port), tls ? "1" : "0", path, std::to_string(bytes)};
    for (const auto& [name, value] : headers) o.argv.push_back(name + ": " + value);
    o.stdio = {fennimar_utils::process::kDevNull, fennimar_utils::process::kDevNull,
               fennimar_utils::process::kSameAsOut};
    auto done = fennimar_utils::process::run_to_end(std::move(o), std::chrono::seconds(60), 65536);
    if (!done) return {.status = "not run: " + done.error().to_string()};
    const std::string& out = done->out;
    const auto line = out.find('\n');
    if (line == std::string::npos) return {.status = out};
    return {.status = out.substr(0, line), .text = out.substr(line + 1)};
}

// What python printed: the status it read ("413"), or its exception.
inline std::string python_post(std::uint16_t port, bool tls, const std::string& path, std::size_t bytes,
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return python_answer(port, tls, path, bytes, headers).status;
}

}  // namespace vtn::testing
