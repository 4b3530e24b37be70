/*
 * Reads multipart bodies piece by piece and writes form bodies whole. A reader takes the boundary
 * from the Content-Type header, feeds bytes to a Parser as they arrive and calls next() until it
 * returns an empty event, which asks for more input. The parser moves from preamble to boundary
 * line to part head to part data and back to the boundary line, until the closing mark.
 * encode_form goes the other way, and both directions share the parameter and token helpers.
 */
#include "fennimar_utils/multipart.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <random>

#include <fmt/format.h>

namespace fennimar_utils::multipart {
namespace {

constexpr std::string_view kOws = " \t";
constexpr std::string_view kCrlf = "\r\n";
// Longer than any boundary a client sends (RFC 2046 allows 70 characters).
constexpr std::size_t kBoundaryLimit = 200;

// Strips blanks and tabs only; line breaks stay. The result is a view into the argument.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kOws);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kOws) - first + 1);
}

// The bytes are taken as unsigned char because std::tolower is undefined for negative values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

bool token_char(unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                         std::string_view::npos;
}

// Walks `; name=value` parameters (values as tokens or quoted strings);
// stops at the first one that does not parse. True when all of `s` parsed.
bool each_param(std::string_view s, const std::function<void(std::string_view, std::string)>& visit) {
    // Parameters ahead of a faulty one have already been visited when false comes back, so a
    // caller may use them and ignore the result. A trailing ";" counts as a fault, since a name
    // must follow it.
    std::size_t i = 0;
    auto skip_ows = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    for (;;) {
        skip_ows();
        if (i >= s.size()) return true;
        if (s[i] != ';') return false;
        ++i;
        skip_ows();
        const std::size_t name_start = i;
        while (i < s.size() && token_char(static_cast<unsigned char>(s[i]))) ++i;
        const std::string_view name = s.substr(name_start, i - name_start);
        skip_ows();
        if (name.empty() || i >= s.size() || s[i] != '=') return false;
        ++i;
        skip_ows();
        std::string value;
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                const char c = s[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                // A backslash is dropped and the next character kept as it is, so an escaped quote
                // does not end the value.
                if (c == '\\' && i < s.size()) value += s[i++];
                else value += c;
            }
            if (!closed) return false;
        } else {
            const std::size_t start = i;
            while (i < s.size() && token_char(static_cast<unsigned char>(s[i]))) ++i;
            // A token may be empty: "a=" visits "a" with an empty value.
            value = s.substr(start, i - start);
        }
        visit(name, std::move(value));
    }
}

PartHead read_head(std::string_view block) {
    PartHead head;
    while (!block.empty()) {
        // The block ends without the line break of its last header, so a failed search means the
        // rest is the last line.
        const auto eol = std::min(block.find(kCrlf), block.size());
        const std::string_view line = block.substr(0, eol);
        block.remove_prefix(std::min(eol + kCrlf.size(), block.size()));
        const auto colon = line.find(':');
        // A line without a colon is passed over, not treated as an error. When a header repeats,
        // the later one wins.
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Type")) {
            head.content_type = std::string(value);
        } else if (iequals(name, "Content-Disposition")) {
            // Reading starts at the first ";", which skips the "form-data" word. Without one the
            // rest is empty and nothing is visited.
            each_param(value.substr(std::min(value.find(';'), value.size())), [&](std::string_view p, std::string v) {
                if (iequals(p, "name")) head.name = std::move(v);
                else if (iequals(p, "filename")) head.filename = std::move(v);
            });
        }
    }
    return head;
}

}  // namespace

std::optional<std::string> boundary_of(std::string_view content_type) {
    const std::string type = essence(content_type);
    if (type.size() < 10 || !iequals(std::string_view(type).substr(0, 10), "multipart/")) return std::nullopt;
    std::optional<std::string> boundary;
    // The result is ignored on purpose: a boundary read before a malformed parameter still counts.
    // If the name repeats, the last value is used.
    each_param(content_type.substr(std::min(content_type.find(';'), content_type.size())),
               [&](std::string_view name, std::string value) {
                   if (iequals(name, "boundary")) boundary = std::move(value);
               });
    if (!boundary || boundary->empty() || boundary->size() > kBoundaryLimit) return std::nullopt;
    return boundary;
}

bool is_media_type(std::string_view content_type) {
    const auto semi = std::min(content_type.find(';'), content_type.size());
    const std::string_view type = trim(content_type.substr(0, semi));
    const auto slash = type.find('/');
    auto token = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
    };
    if (slash == std::string_view::npos || !token(type.substr(0, slash)) || !token(type.substr(slash + 1))) return false;
    // Stricter than boundary_of: the parameters must parse to the end. "text/plain; charset=utf-8"
    // passes, while "text", "text/" and "text/plain;" do not.
    return each_param(content_type.substr(semi), [](std::string_view, std::string) {});
}

std::optional<EncodedForm> encode_form(const std::vector<FormPart>& parts) {
    // As browsers write them: a quote or a line break cannot stand in a header's quoted text.
    auto quoted = [](std::string_view text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"') out += "%22";
            else if (c == '\r') out += "%0D";
            else if (c == '\n') out += "%0A";
            else out += c;
        }
        return out + '"';
    };
    std::random_device random;
    std::string boundary;
    bool clashes = true;
    // A boundary inside a part's data would end that part early, so a new one is drawn until none
    // of the parts contains it.
    while (clashes) {
        boundary = fmt::format("----vtn-form-{:08x}{:08x}{:08x}", random(), random(), random());
        clashes = std::any_of(parts.begin(), parts.end(), [&](const FormPart& p) {
            return p.data.find(boundary) != std::string::npos;
        });
    }
    EncodedForm form{.content_type = "multipart/form-data; boundary=" + boundary, .body = {}};
    for (const auto& part : parts) {
        // One bad type rejects the whole form; the body built so far is discarded.
        if (part.content_type && !is_media_type(*part.content_type)) return std::nullopt;
        form.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
        if (part.filename) form.body += "; filename=" + quoted(*part.filename);
        form.body += "\r\n";
        if (part.content_type) form.body += "Content-Type: " + *part.content_type + "\r\n";
        form.body += "\r\n";
        form.body += part.data;
        form.body += "\r\n";
    }
    // With no parts at all, the body is just this closing line.
    form.body += "--" + boundary + "--\r\n";
    return form;
}

std::string essence(std::string_view content_type) {
    return std::string(trim(content_type.substr(0, content_type.find(';'))));
}

// The body is read as if it began with a line break, so the first boundary
// line is found by the same search as the others.
Parser::Parser(std::string_view boundary) : delimiter_("\r\n--" + std::string(boundary)), buffer_(kCrlf) {}

void Parser::feed(std::string_view bytes) {
    // Drops what next() has consumed. Event data is a view into this buffer, so it must be used or
    // copied before the next feed.
    buffer_.erase(0, pos_);
    pos_ = 0;
    buffer_.append(bytes);
}

std::expected<Event, std::string> Parser::next() {
    using Kind = Event::Kind;
    // Bytes at the end that may be the start of a delimiter.
    const std::size_t keep = delimiter_.size() - 1;
    for (;;) {
        // Taken anew on each turn, because a state change below moves pos_ before it loops.
        const std::string_view r = rest();
        switch (state_) {
        case State::Preamble: {
            const auto at = r.find(delimiter_);
            if (at == std::string_view::npos) {
                if (finished_) return std::unexpected("no boundary in the body");
                // For the boundary "X" the delimiter is five bytes, so the last four are held
                // back: they may be its beginning, with the rest still to come.
                if (r.size() > keep) pos_ += r.size() - keep;
                return Event{};
            }
            pos_ += at + delimiter_.size();
            state_ = State::AfterDelimiter;
            continue;
        }
        case State::AfterDelimiter: {
            // Transport padding may follow a boundary.
            const auto text = r.find_first_not_of(kOws);
            // Two bytes are needed to tell the closing "--" from a line break. Until they are
            // there, only the padding is consumed.
            if (text == std::string_view::npos || r.size() - text < 2) {
                if (finished_) return std::unexpected("the body ends after a boundary");
                pos_ += text == std::string_view::npos ? r.size() : text;
                return Event{};
            }
            const std::string_view mark = r.substr(text, 2);
            pos_ += text + 2;
            if (mark == "--") {
                state_ = State::End;
                return Event{.kind = Kind::End};
            }
            if (mark != kCrlf) return std::unexpected("malformed boundary line");
            state_ = State::Headers;
            continue;
        }
        case State::Headers: {
            // An empty head is a lone line break.
            std::size_t end = r.starts_with(kCrlf) ? 0 : r.find("\r\n\r\n");
            if (end == std::string_view::npos) {
                // Past this, the blank line could only end beyond the limit.
                if (r.size() > kHeaderLimit + 3) return std::unexpected("part headers too large");
                if (finished_) return std::unexpected("the body ends inside part headers");
                return Event{};
            }
            if (end > kHeaderLimit) return std::unexpected("part headers too large");
            Event e{.kind = Kind::Head, .head = read_head(r.substr(0, end))};
            // An empty head consumes its single line break; otherwise the head goes together with
            // the four bytes of the blank line. What remains starts at the part's data.
            pos_ += end == 0 ? kCrlf.size() : end + 4;
            state_ = State::Body;
            return e;
        }
        case State::Body: {
            const auto at = r.find(delimiter_);
            // The delimiter includes the line break before the dashes, so that break is not
            // reported as part data. An empty part arrives here directly after its head.
            if (at == 0) {
                pos_ += delimiter_.size();
                state_ = State::AfterDelimiter;
                return Event{.kind = Kind::PartEnd};
            }
            // With the delimiter in sight, all data before it is released at once. Otherwise its
            // possible beginning is held back: for boundary "X", "abc" plus a line break yields
            // "a" and keeps four bytes.
            const std::size_t take = at != std::string_view::npos ? at : (r.size() > keep ? r.size() - keep : 0);
            if (take == 0) {
                if (finished_) return std::unexpected("the body ends inside a part");
                return Event{};
            }
            pos_ += take;
            return Event{.kind = Kind::Data, .data = r.substr(0, take)};
        }
        case State::End:
            // Anything after the closing boundary is discarded, and further calls keep returning
            // the end.
            pos_ = buffer_.size();
            return Event{.kind = Kind::End};
        }
    }
}

}  // namespace fennimar_utils::multipart
