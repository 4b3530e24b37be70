// Incremental multipart/form-data splitter: the body is fed in pieces of any
// size and comes out as part heads and data pieces, so that a large upload is
// never held whole. It keeps one fed piece plus a boundary's length.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennimar_utils::multipart {

// The boundary of a multipart content type; none when the type is not
// multipart/* or names no usable boundary.
std::optional<std::string> boundary_of(std::string_view content_type);

// A content type's type and subtype without parameters, trimmed.
std::string essence(std::string_view content_type);

// "type/subtype" with well-formed parameters, if any.
bool is_media_type(std::string_view content_type);

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::string data;
};

struct EncodedForm {
    std::string content_type;  // with its boundary
    std::string body;
};

// A multipart/form-data body of `parts` in their order; none when a part's
// content type is not a media type.
std::optional<EncodedForm> encode_form(const std::vector<FormPart>& parts);

struct PartHead {
    std::string name;                         // form field name; empty when none
    std::optional<std::string> filename;      // Content-Disposition's filename
    std::optional<std::string> content_type;  // as sent, parameters included
};

struct Event {
    enum class Kind { NeedMore, Head, Data, PartEnd, End };
    Kind kind = Kind::NeedMore;
    PartHead head;          // Head
    std::string_view data;  // Data: valid until the next feed()
};

class Parser {
public:
    // Part headers larger than this are refused.
    static constexpr std::size_t kHeaderLimit = 16 * 1024;

    explicit Parser(std::string_view boundary);

    void feed(std::string_view bytes);
    // No more input follows.
    void finish() { finished_ = true; }
    // The next event of what was fed; an error text when the body cannot be
    // split. After End, further input is the epilogue and is ignored.
    std::expected<Event, std::string> next();

private:
    enum class State { Preamble, AfterDelimiter, Headers, Body, End };
    std::string_view rest() const { return std::string_view(buffer_).substr(pos_); }

    std::string delimiter_;  // CRLF "--" boundary
    std::string buffer_;
    std::size_t pos_ = 0;
    State state_ = State::Preamble;
    bool finished_ = false;
};

}  // namespace fennimar_utils::multipart
