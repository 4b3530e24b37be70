// Splits arbitrary bodies and checks the splitter's laws: the same events
// whatever the piece size, data never empty, heads and ends properly nested,
// and a form we encode splits back into the parts it was made of.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../tests/support/multipart_feed.hpp"
#include "fennimar_utils/multipart.hpp"

using namespace fennimar_utils::multipart;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

// Every event as text, data joined per part; the error text last.
std::string run(std::string_view body, std::size_t piece, std::string_view boundary = "b1") {
    Parser p(boundary);
    vtn::testing::PieceFeeder feed{body, piece};
    std::string out;
    bool in_part = false;
    for (std::size_t guard = 0; guard < 4 * body.size() + 64; ++guard) {
        auto e = p.next();
        if (!e) return out + "!" + e.error();
        switch (e->kind) {
        case Event::Kind::NeedMore:
            feed(p);
            break;
        case Event::Kind::Head:
            require(!in_part);
            in_part = true;
            out += "<" + e->head.name + "|" + e->head.filename.value_or("") + "|" + e->head.content_type.value_or("");
            break;
        case Event::Kind::Data:
            require(in_part && !e->data.empty());
            out += e->data;
            break;
        case Event::Kind::PartEnd:
            require(in_part);
            in_part = false;
            out += ">";
            break;
        case Event::Kind::End:
            require(!in_part);
            return out + "$";
        }
    }
    std::abort();  // no progress
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    require(run(body, piece) == run(body, body.size() + 1));
    (void)essence(body);
    // Whatever the bytes, a form made of them reads back as it was made.
    const auto form = encode_form({{.name = "n\"", .filename = "f", .content_type = "a/b", .data = std::string(body)},
                                   {.name = "m", .data = std::string(body)}});
    require(form.has_value());
    const auto boundary = boundary_of(form->content_type);
    require(boundary.has_value());
    const std::string part = std::string(body);
    require(run(form->body, piece, *boundary) == "<n%22|f|a/b" + part + "><m||" + part + ">$");
    return 0;
}
