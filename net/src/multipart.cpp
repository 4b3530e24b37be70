/*
 * Reads a multipart body as a pull chain: event() asks the parser for its next event and feeds it
 * a piece of the body whenever it runs dry, and next_part() and next_chunk() sort those events
 * into heads and data. The two share in_part_, so data comes only after next_part() has given a
 * head. read_buffered() drives both to collect a whole form in memory.
 */
#include "velantrine/net/multipart.hpp"

#include <fmt/format.h>

#include "fennimar_utils/utf8.hpp"

namespace velantrine::net {

namespace mp = fennimar_utils::multipart;
using Kind = mp::Event::Kind;

MultipartReader::Result<MultipartReader> MultipartReader::open(const Request& request,
                                                               std::optional<std::size_t> body_cap) {
    // A missing Content-Type is treated as an empty one.
    const auto boundary = mp::boundary_of(request.header("Content-Type").value_or(""));
    if (!boundary) return std::unexpected(Error{Error::Kind::Format, "not a multipart body with a boundary"});
    return MultipartReader(body_pieces(request), *boundary, body_cap);
}

boost::asio::awaitable<MultipartReader::Result<mp::Event>> MultipartReader::event() {
    for (;;) {
        auto e = parser_->next();
        if (!e) co_return std::unexpected(Error{Error::Kind::Format, std::move(e.error())});
        if (e->kind != Kind::NeedMore) co_return std::move(*e);
        auto piece = co_await source_->next();
        if (!piece) co_return std::unexpected(Error{Error::Kind::Read, piece.error().message.value_or("read failed")});
        // No piece means the source has ended, not failed. After finish() the loop asks the parser
        // once more, which tells a complete body from one cut short.
        if (!*piece) {
            parser_->finish();
            continue;
        }
        // Counted before feeding, so the piece that crosses the cap is never parsed. Exactly the
        // cap still passes.
        read_ += (*piece)->size();
        if (cap_ && read_ > *cap_) co_return std::unexpected(Error{Error::Kind::Format, "body too large"});
        parser_->feed(**piece);
    }
}

boost::asio::awaitable<MultipartReader::Result<std::optional<mp::PartHead>>> MultipartReader::next_part() {
    // Data events fall to the default and are dropped: that is how a part left unread, or half
    // read, is skipped. Once ended_ is set, further calls give nullopt without asking the parser.
    while (!ended_) {
        auto e = co_await event();
        if (!e) co_return std::unexpected(std::move(e.error()));
        switch (e->kind) {
        case Kind::Head:
            in_part_ = true;
            co_return std::move(e->head);
        case Kind::End:
            ended_ = true;
            break;
        case Kind::PartEnd:
            in_part_ = false;
            break;
        default:
            break;
        }
    }
    co_return std::nullopt;
}

boost::asio::awaitable<MultipartReader::Result<std::optional<std::string>>> MultipartReader::next_chunk() {
    // Stopping at PartEnd keeps a further call from swallowing the next part's head.
    while (in_part_) {
        auto e = co_await event();
        if (!e) co_return std::unexpected(std::move(e.error()));
        if (e->kind == Kind::Data) co_return std::string(e->data);
        if (e->kind == Kind::PartEnd) in_part_ = false;
    }
    co_return std::nullopt;
}

boost::asio::awaitable<std::expected<BufferedForm, std::string>> read_buffered(const Request& request,
                                                                               std::size_t part_limit) {
    auto failed = [](const MultipartReader::Error& e) {
        return std::unexpected(fmt::format("{}: {}",
                                           e.kind == MultipartReader::Error::Kind::Format ? "invalid multipart body"
                                                                                          : "multipart read failed",
                                           e.message));
    };
    // The cap covers boundaries and part headers too: with a part_limit of 100, the whole body may
    // have 200 bytes.
    auto reader = MultipartReader::open(request, 2 * part_limit);
    if (!reader) co_return failed(reader.error());
    BufferedForm form;
    for (;;) {
        auto head = co_await reader->next_part();
        if (!head) co_return failed(head.error());
        if (!*head) co_return form;
        std::string data;
        for (;;) {
            auto chunk = co_await reader->next_chunk();
            if (!chunk) co_return failed(chunk.error());
            if (!*chunk) break;
            // data never grows past part_limit, so the subtraction cannot wrap, as a sum of the
            // two sizes might.
            if ((*chunk)->size() > part_limit - data.size())
                co_return std::unexpected(fmt::format("field '{}' exceeds the {} byte limit", (*head)->name, part_limit));
            data += **chunk;
        }
        auto& h = **head;
        // A part is a field only without a filename and under another name than "file". A repeated
        // field keeps its last value; files are all kept, in body order.
        if (!h.filename && h.name != "file") {
            form.fields[h.name] = std::string(fennimar_utils::utf8::trim_white_space(fennimar_utils::utf8::lossy(data)));
            continue;
        }
        std::string type = h.content_type ? mp::essence(*h.content_type) : std::string();
        if (type.empty()) type = "application/octet-stream";
        form.files.push_back({h.filename.value_or("file"), std::move(type), std::move(data)});
    }
}

}  // namespace velantrine::net
