#include "velantrine/net/http_types.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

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

}  // namespace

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
