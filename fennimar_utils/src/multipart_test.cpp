/*
 * Runs the multipart parser and the form encoder over whole bodies and compares the outcome as
 * plain text. The helper split pulls events, feeds the parser when it asks for more and flattens
 * the result into strings, so one expected list serves several piece sizes. The other tests bound
 * what the parser holds back, read boundaries out of content types and send an encoded form back
 * through the parser.
 */
#include "fennimar_utils/multipart.hpp"

#include <gtest/gtest.h>

#include "support/multipart_feed.hpp"

#include <string>
#include <vector>

namespace fennimar_utils::multipart {
namespace {

// What the parser makes of `body` fed in pieces of `piece` bytes: one line per
// part ("name|filename|type=data"), then "end", or the error text.
std::vector<std::string> split(std::string_view body, std::size_t piece, std::string_view boundary = "XyZ") {
    Parser p(boundary);
    vtn::testing::PieceFeeder feed{body, piece};
    std::vector<std::string> out;
    bool in_part = false;
    // The limit grows with the body because a one-byte piece can cost more than one event.
    // Reaching it means the parser keeps answering without arriving at End or an error.
    for (std::size_t guard = 0; guard < 4 * body.size() + 100; ++guard) {
        auto e = p.next();
        if (!e) {
            out.push_back("error: " + e.error());
            return out;
        }
        switch (e->kind) {
        case Event::Kind::NeedMore:
            feed(p);
            break;
        case Event::Kind::Head:
            EXPECT_FALSE(in_part);
            in_part = true;
            // The line stays open after "=" and Data events append to it, so the text does not
            // depend on where the parser cuts the data.
            out.push_back(e->head.name + "|" + e->head.filename.value_or("-") + "|" +
                          e->head.content_type.value_or("-") + "=");
            break;
        case Event::Kind::Data:
            EXPECT_TRUE(in_part);
            // An empty Data event would leave no trace in the joined text, so it is checked here;
            // an empty part goes from Head straight to PartEnd.
            EXPECT_FALSE(e->data.empty());
            out.back() += e->data;
            break;
        case Event::Kind::PartEnd:
            EXPECT_TRUE(in_part);
            in_part = false;
            break;
        case Event::Kind::End:
            out.push_back("end");
            return out;
        }
    }
    ADD_FAILURE() << "parser made no progress";
    return out;
}

TEST(MultipartTest, SplitsBodiesWhateverThePieceSize) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> parts;
    };
    // A delimiter after data is CRLF plus --XyZ, seven bytes. In the part cut short, the last six
    // of the 11 bytes in "half a file" stay held back, so 11 - 6 = 5 come out: "half ". In the
    // look-alike case the first --XyZ is data because the line break before it already closed the
    // headers.
    const std::vector<Case> cases{
        {"two parts",
         "--XyZ\r\nContent-Disposition: form-data; name=\"seq\"\r\n\r\n5\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.webm\"\r\n"
         "Content-Type: audio/webm;codecs=opus\r\n\r\nBYTES\r\n--XyZ--\r\n",
         {"seq|-|-=5", "file|a b.webm|audio/webm;codecs=opus=BYTES", "end"}},
        {"preamble, epilogue, padding and header case",
         "ignored\r\n--XyZ \t\r\ncontent-disposition: form-data; NAME=f; FileName=\"q\\\"x\"\r\n\r\n"
         "x\r\n--XyZ--\r\nafter",
         {"f|q\"x|-=x", "end"}},
        {"part without headers, empty part",
         "--XyZ\r\n\r\nraw\r\n--XyZ\r\nContent-Disposition: form-data; name=e\r\n\r\n\r\n--XyZ--",
         {"|-|-=raw", "e|-|-=", "end"}},
        {"look-alikes inside the data stay data",
         "--XyZ\r\n\r\n--XyZ\r\n-XyZ\r\n--Xy\r\n--XyZ--",
         {"|-|-=--XyZ\r\n-XyZ\r\n--Xy", "end"}},
        {"no parts", "--XyZ--", {"end"}},
        {"no boundary", "just text", {"error: no boundary in the body"}},
        // What could be the start of a boundary is held back until the next piece shows it is not.
        {"cut inside a part", "--XyZ\r\n\r\nhalf a file", {"|-|-=half ", "error: the body ends inside a part"}},
        {"cut inside headers", "--XyZ\r\nContent-Type: x", {"error: the body ends inside part headers"}},
        {"cut after a boundary", "--XyZ", {"error: the body ends after a boundary"}},
        {"junk after a boundary", "--XyZjunk\r\n\r\n", {"error: malformed boundary line"}},
        {"headers too large",
         "--XyZ\r\nX: " + std::string(Parser::kHeaderLimit, 'h') + "\r\n\r\nx\r\n--XyZ--",
         {"error: part headers too large"}},
    };
    for (const auto& c : cases) {
        // One-byte pieces cut through every delimiter and header line, while the largest size
        // hands a short body over whole; the results must be equal.
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64 * 1024}})
            EXPECT_EQ(split(c.body, piece), c.parts) << c.what << ", pieces of " << piece;
    }
}

TEST(MultipartTest, KeepsOnlyAPieceAndABoundaryInMemory) {
    // A part far larger than anything buffered: each piece comes out before the next goes in.
    Parser p("XyZ");
    p.feed("--XyZ\r\n\r\n");
    ASSERT_EQ(p.next()->kind, Event::Kind::Head);
    const std::string piece(4096, 'a');
    std::size_t out = 0;
    for (int i = 0; i < 1000; ++i) {
        p.feed(piece);
        for (auto e = p.next(); e->kind != Event::Kind::NeedMore; e = p.next()) {
            ASSERT_EQ(e->kind, Event::Kind::Data);
            // An event may join bytes held back earlier to the new piece. The delimiter has seven
            // bytes, so an allowance of 8 covers them.
            EXPECT_LE(e->data.size(), piece.size() + 8);
            out += e->data.size();
        }
    }
    p.feed("\r\n--XyZ--");
    // The closing boundary settles that the bytes still held back were data, so they come out now
    // and complete the total of 1000 * 4096 = 4,096,000.
    for (auto e = p.next(); e->kind == Event::Kind::Data; e = p.next()) out += e->data.size();
    EXPECT_EQ(out, 1000 * piece.size());
}

TEST(MultipartTest, BoundaryAndEssenceOfContentTypes) {
    // Type and parameter name match in any letter case, and an empty boundary or one of 201
    // characters counts as none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data ;charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/mixed; boundary=x", "x"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(201, 'b'), std::nullopt},
        {"application/x-www-form-urlencoded; boundary=abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [type, boundary] : cases) EXPECT_EQ(boundary_of(type), boundary) << type;
    EXPECT_EQ(essence(" Audio/WebM ; codecs=opus"), "Audio/WebM");
    EXPECT_EQ(essence("text/plain"), "text/plain");
}

TEST(MultipartTest, EncodedFormsSplitBackIntoTheirParts) {
    // The quote and line break in the file name come back as %22 and %0A, since raw they would end
    // the quoted name or the header line. The data starts like a delimiter and must survive
    // unchanged.
    const auto form = encode_form({
        {.name = "file", .filename = "say \"hi\"\n.webm", .content_type = "audio/webm;codecs=opus", .data = "\r\n--x"},
        {.name = "model", .data = "w1"},
    });
    ASSERT_TRUE(form);
    const auto boundary = boundary_of(form->content_type);
    ASSERT_TRUE(boundary);
    EXPECT_EQ(split(form->body, 3, *boundary),
              (std::vector<std::string>{"file|say %22hi%22%0A.webm|audio/webm;codecs=opus=\r\n--x", "model|-|-=w1", "end"}));

    // encode_form must refuse the same types as is_media_type. The last one would end its header
    // line and begin another.
    for (const auto& [type, ok] : std::vector<std::pair<std::string, bool>>{{"audio/webm", true},
                                                                             {"audio/webm; codecs=\"opus\"", true},
                                                                             {"audio", false},
                                                                             {"audio/", false},
                                                                             {"audio/we bm", false},
                                                                             {"audio/webm; codecs", false},
                                                                             {"audio/webm\r\nX: y", false}}) {
        EXPECT_EQ(is_media_type(type), ok) << type;
        EXPECT_EQ(encode_form({{.name = "f", .content_type = type}}).has_value(), ok) << type;
    }
}

}  // namespace
}  // namespace fennimar_utils::multipart
