// Reads arbitrary content types for their boundary and arbitrary part heads,
// and checks the laws: a boundary comes only from a multipart type and is 1 to
// 200 characters; a boundary we write reads back; a part head we encode reads
// back as written, with a quote and line breaks percent-encoded.
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/multipart.hpp"

using namespace fennimar_utils::multipart;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

bool starts_multipart(std::string_view type) {
    constexpr std::string_view kPrefix = "multipart/";
    if (type.size() < kPrefix.size()) return false;
    for (std::size_t i = 0; i < kPrefix.size(); ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>(type[i]))) != kPrefix[i]) return false;
    return true;
}

// The first Head event of a body, or none when there is none or it fails.
std::optional<PartHead> first_head(std::string_view body, std::string_view boundary) {
    Parser p(boundary);
    p.feed(body);
    p.finish();
    for (std::size_t guard = 0; guard < body.size() + 16; ++guard) {
        auto e = p.next();
        if (!e || e->kind == Event::Kind::End || e->kind == Event::Kind::NeedMore) return std::nullopt;
        if (e->kind == Event::Kind::Head) return e->head;
    }
    std::abort();  // no progress
}

std::string as_encoded(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The input as a content type.
    if (const auto boundary = boundary_of(text)) {
        require(!boundary->empty() && boundary->size() <= 200);  // the reader's limit
        require(starts_multipart(essence(text)));
    }
    // The input as a part's header block.
    const std::string body = "--b\r\n" + std::string(text) + "\r\n\r\ndata\r\n--b--\r\n";
    (void)first_head(body, "b");

    // Split at the first NUL: a field name and a file name, encoded and read back.
    const auto cut = text.find('\0');
    const std::string name(text.substr(0, cut));
    const std::optional<std::string> filename =
        cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(text.substr(cut + 1));
    // A backslash is written as it is, as browsers write it, and read as an
    // escape: such names have no round trip to hold.
    if (name.find('\\') != std::string::npos || (filename && filename->find('\\') != std::string::npos)) return 0;
    const auto form = encode_form({{.name = name, .filename = filename, .content_type = std::nullopt, .data = "x"}});
    require(form.has_value());
    const auto boundary = boundary_of(form->content_type);
    require(boundary.has_value());
    const auto head = first_head(form->body, *boundary);
    require(head.has_value());
    require(head->name == as_encoded(name));
    require(head->filename.has_value() == filename.has_value());
    if (filename) require(*head->filename == as_encoded(*filename));
    require(!head->content_type);
    return 0;
}
