// Parses arbitrary request heads as the local server does and holds what the
// bearer-key check reads (the Authorization line as it arrived) against the
// parser's own value: for every head the parser accepts they must agree, up
// to the white space the parser drops after a value. A head with a folded
// line (obs-fold), a second Host line or a Transfer-Encoding other than one
// bare chunked must be refused before any route sees it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../net/src/request_head.hpp"

namespace {

namespace detail = velantrine::net::detail;

void require(bool ok) {
    if (!ok) std::abort();
}

// A header line of the head that starts with white space continues the one before.
bool has_folded_line(std::string_view head) {
    for (auto eol = head.find("\r\n"); eol != std::string_view::npos; eol = head.find("\r\n", eol + 2)) {
        if (eol + 2 < head.size() && (head[eol + 2] == ' ' || head[eol + 2] == '\t')) return true;
    }
    return false;
}

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto request = detail::parse_request_head(bytes);
    if (!request) return 0;
    require(!request->head.empty() && bytes.starts_with(request->head));
    if (detail::malformed_head(*request)) return 0;
    require(!has_folded_line(request->head));
    int hosts = 0;
    std::string codings;
    for (const auto& [name, value] : request->headers) {
        hosts += velantrine::net::iequals(name, "Host") ? 1 : 0;
        if (velantrine::net::iequals(name, "Transfer-Encoding")) codings += value;
    }
    require(hosts <= 1);
    // Empty list items aside, the codings are one chunked.
    std::erase_if(codings, [](char c) { return c == ',' || c == ' ' || c == '\t'; });
    require(codings.empty() || velantrine::net::iequals(codings, "chunked"));
    for (const std::string_view name : {"Authorization", "authorization", "Host", "Origin"}) {
        const auto parsed = request->header(name);
        const auto raw = request->raw_header(name);
        require(parsed.has_value() == raw.has_value());
        if (parsed) require(trim_right(*raw) == *parsed);
    }
    return 0;
}
