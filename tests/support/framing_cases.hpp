// Requests whose framing a server cannot use, each with the status line it
// answers before it closes the connection; shared by the tests of both servers.
#pragma once

#include <string>
#include <vector>

namespace vtn::testing {

struct FramingCase {
    const char* name;
    std::string request;
    const char* status_line;
};

// `lines` trailer lines of about 1 KB each, and the empty line after them.
inline std::string trailers(int lines) {
    std::string out;
    for (int i = 0; i < lines; ++i) out += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
    return out + "\r\n";
}

// `target` takes a POST with a small JSON body; `host` is a Host the server serves.
inline std::vector<FramingCase> framing_cases(const std::string& target, const std::string& host) {
    const std::string post = "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n";
    const std::string get_line = "GET " + target + " HTTP/1.1\r\n";
    return {
        {"two different lengths", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", "HTTP/1.1 400"},
        {"length beside chunked", post + "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"chunked beside length", post + "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400"},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 400"},
        {"unknown coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "HTTP/1.1 501"},
        {"unknown coding alone", post + "Transfer-Encoding: x-frob\r\n\r\n{}", "HTTP/1.1 501"},
        {"head over the limit", get_line + "Host: " + host + "\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
        {"malformed version", "GET " + target + " HTTP/1.x\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400"},
        {"not a version", "GET " + target + " HTTQ/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400"},
        {"major version 2", "GET " + target + " HTTP/2.0\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 505"},
        {"major version 3", "GET " + target + " HTTP/3.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 505"},
        {"Host twice", get_line + "Host: " + host + "\r\nHost: example.com\r\n\r\n", "HTTP/1.1 400"},
        // Only a well-formed request line has a version to refuse.
        {"space in the target", "GET " + target + " b HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400"},
        {"bare LF line ends", "GET " + target + " HTTP/1.1\nHost: " + host + "\n\n", "HTTP/1.1 400"},
        {"chunk extension over 4 KiB",
         post + "Transfer-Encoding: chunked\r\n\r\n2;x=" + std::string(5000, 'y') + "\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"chunk line without its end", post + "Transfer-Encoding: chunked\r\n\r\n2;x=" + std::string(8000, 'y'),
         "HTTP/1.1 400"},
        {"trailers over the head limit", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + trailers(200),
         "HTTP/1.1 400"},
        {"trailers over the head limit in one piece",
         post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + trailers(70), "HTTP/1.1 400"},
        {"a trailer line over 4 KiB", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
                                          std::string(5000, 't') + "\r\n\r\n", "HTTP/1.1 400"},
    };
}

}  // namespace vtn::testing
