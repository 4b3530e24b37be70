#include "velantrine/net/http_types.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "velantrine/net/budget.hpp"

namespace velantrine::net {

bool iequals(std::string_view a, std::string_view b) {
    // ASCII only, whatever the locale: header names are ASCII tokens.
    const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](unsigned char x, unsigned char y) {
               return fold(x) == fold(y);
           });
}

std::optional<std::string_view> Request::raw_header(std::string_view name) const {
    if (head.empty()) return header(name);
    // The parser has accepted this head: CRLF lines, "name:" then the value.
    std::string_view rest = head;
    for (auto eol = rest.find("\r\n"); eol != std::string_view::npos; eol = rest.find("\r\n")) {
        rest.remove_prefix(eol + 2);
        const std::string_view line = rest.substr(0, rest.find("\r\n"));
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || !iequals(line.substr(0, colon), name)) continue;
        std::string_view value = line.substr(colon + 1);
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        return value;
    }
    return std::nullopt;
}

std::optional<std::string_view> get_header(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

void remove_header(Headers& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& kv) { return iequals(kv.first, name); });
}

void set_header(Headers& headers, std::string_view name, std::string value) {
    remove_header(headers, name);
    headers.emplace_back(std::string(name), std::move(value));
}

namespace {

// The buffered body, handed out once.
class WholeBody final : public BodySource {
public:
    explicit WholeBody(std::string body) : body_(std::move(body)) {}
    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (done_ || body_.empty()) co_return std::nullopt;
        done_ = true;
        co_return std::move(body_);
    }

private:
    std::string body_;
    bool done_ = false;
};

// A file handed out a piece at a time. No ready(): the server would take
// every piece that is ready at once into one write, and so the whole file.
// The server asks for the next piece once the last is written, so one piece
// lives at a time: charged to the budget while the answer lasts. Where the
// budget has no room the pieces are small, still charged: the download goes
// on, slower, and the cost of many readers shows in the budget. A piece never
// takes the reserve: that stays for requests.
class FileBody final : public BodySource {
public:
    // This computer's share of the process's budget until the server names the connection's.
    FileBody(int fd, std::uint64_t size) : fd_(fd), left_(size) {
        hold_.emplace(*budget_, Share::Local, Reserve::Never);
    }
    ~FileBody() override { ::close(fd_); }
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    void charge_to(std::shared_ptr<Budget> budget, Share share) override {
        if (hold_->held() != 0) return;
        hold_.reset();
        budget_ = std::move(budget);
        hold_.emplace(*budget_, share, Reserve::Never);
    }

    boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (left_ == 0) co_return std::nullopt;
        if (hold_->held() == 0) {
            piece_ = std::min<std::uint64_t>(left_, kPiece);
            if (!hold_->grow_to(piece_)) {
                piece_ = std::min<std::uint64_t>(left_, kSmallPiece);
                hold_->force_to(piece_);
            }
        }
        std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece_)), '\0');
        ssize_t n = 0;
        do {
            n = ::read(fd_, piece.data(), piece.size());
        } while (n < 0 && errno == EINTR);
        // The length went out in the head: a file that shrank cannot end well.
        if (n < 0) co_return fennimar_utils::err(std::error_code(errno, std::generic_category()).message());
        if (n == 0) co_return fennimar_utils::err("file ended before its length");
        piece.resize(static_cast<std::size_t>(n));
        left_ -= static_cast<std::uint64_t>(n);
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    static constexpr std::uint64_t kPiece = 256 * 1024;
    static constexpr std::uint64_t kSmallPiece = 16 * 1024;
    int fd_;
    std::uint64_t left_;
    std::uint64_t piece_ = 0;
    std::shared_ptr<Budget> budget_ = Budget::process();
    std::optional<Hold> hold_;
};

constexpr std::string_view kNoDescriptor = "no descriptor left to open the file";

// The answer over an open descriptor, which it owns from here on.
fennimar_utils::Result<Response> file_answer(unsigned status, int fd, std::string content_type) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fennimar_utils::err("not a regular file");
    }
    Response r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.headers.emplace_back("Content-Length", std::to_string(st.st_size));
    r.stream = std::make_shared<FileBody>(fd, static_cast<std::uint64_t>(st.st_size));
    return r;
}

}  // namespace

fennimar_utils::Result<Response> Response::file(unsigned status, const std::filesystem::path& path,
                                                std::string content_type) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        fennimar_utils::NetError e = fennimar_utils::err(std::string(kNoDescriptor)).error();
        e.code = fennimar_utils::NetErrorCode::ShouldRetry;
        return std::unexpected(std::move(e));
    }
    if (fd < 0) return fennimar_utils::err(std::error_code(errno, std::generic_category()).message());
    return file_answer(status, fd, std::move(content_type));
}

fennimar_utils::Result<Response> Response::file(unsigned status, int fd, std::string content_type) {
    return file_answer(status, fd, std::move(content_type));
}

bool out_of_descriptors(const fennimar_utils::NetError& error) {
    return error.code == fennimar_utils::NetErrorCode::ShouldRetry && error.message == kNoDescriptor;
}

Response Response::unavailable(std::string_view message) {
    Response r = error(503, message);
    r.headers.emplace_back("Retry-After", "2");
    return r;
}

std::shared_ptr<BodySource> body_pieces(const Request& request) {
    if (request.body_stream) return request.body_stream;
    return std::make_shared<WholeBody>(request.body);
}

boost::asio::awaitable<fennimar_utils::Result<std::string>> read_body(const Request& request, std::size_t limit) {
    if (!request.body_stream) {
        if (request.body.size() > limit) co_return fennimar_utils::err(std::string(kBodyTooLarge));
        co_return request.body;
    }
    std::string out;
    for (;;) {
        auto piece = co_await request.body_stream->next();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (!*piece) co_return out;
        if ((*piece)->size() > limit - out.size()) co_return fennimar_utils::err(std::string(kBodyTooLarge));
        out += **piece;
    }
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", std::move(content_type));
    return r;
}

Response Response::json_text(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
}

Response Response::json(unsigned status, const nlohmann::json& value) {
    return json_text(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::error(unsigned status, std::string_view message) {
    return json(status, nlohmann::json{{"error", message}});
}

}  // namespace velantrine::net
