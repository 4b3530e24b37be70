// A multipart/form-data request body read part by part as it arrives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/multipart.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::net {

class MultipartReader {
public:
    struct Error {
        // Format: the body cannot be split into parts; Read: the body's bytes could not be read.
        enum class Kind { Format, Read } kind;
        std::string message;
    };
    template <class T>
    using Result = std::expected<T, Error>;

    // A Format error when the request is not multipart. With `body_cap`, a
    // body longer than that many bytes is a Format error too.
    static Result<MultipartReader> open(const Request& request, std::optional<std::size_t> body_cap = std::nullopt);

    // The next part's head; none after the last part. Skips what is left of the current part.
    boost::asio::awaitable<Result<std::optional<fennimar_utils::multipart::PartHead>>> next_part();
    // The next piece of the current part; none at its end.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();

private:
    MultipartReader(std::shared_ptr<BodySource> source, std::string_view boundary, std::optional<std::size_t> cap)
        : source_(std::move(source)),
          parser_(std::make_unique<fennimar_utils::multipart::Parser>(boundary)),
          cap_(cap) {}
    // The next event that is not NeedMore, pulling from the source as needed.
    boost::asio::awaitable<Result<fennimar_utils::multipart::Event>> event();

    std::shared_ptr<BodySource> source_;
    std::unique_ptr<fennimar_utils::multipart::Parser> parser_;
    std::optional<std::size_t> cap_;
    std::size_t read_ = 0;
    bool in_part_ = false;
    bool ended_ = false;
};

struct UploadedFile {
    std::string filename;
    std::string content_type;  // type and subtype only
    std::string data;
};

struct BufferedForm {
    std::map<std::string, std::string> fields;
    std::vector<UploadedFile> files;  // in the order of the parts
};

// The whole form in memory, each part up to `part_limit` bytes and the body
// up to twice that; the error is a text fit for a 400 answer.
boost::asio::awaitable<std::expected<BufferedForm, std::string>> read_buffered(const Request& request,
                                                                               std::size_t part_limit);

}  // namespace velantrine::net
