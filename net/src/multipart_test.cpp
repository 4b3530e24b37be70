/*
 * Checks the multipart reader on bodies built by hand, all with the boundary B. form_request() and
 * part() make the request and its parts, and read() runs read_buffered() to its end, so those
 * tests compare plain values. The last test drives MultipartReader itself over a body that arrives
 * in pieces, to see that a large part is handed on as it comes.
 */
#include "velantrine/net/multipart.hpp"

#include <gtest/gtest.h>

#include "support/fake_http_server.hpp"
#include "support/run_async.hpp"

namespace velantrine::net {
namespace {

using namespace std::chrono_literals;

// The default type names the boundary that part() writes; a test that passes another type gets a
// body that no longer matches its header.
Request form_request(std::string body, std::string type = "multipart/form-data; boundary=B") {
    Request r;
    r.method = "POST";
    r.headers.emplace_back("Content-Type", std::move(type));
    r.body = std::move(body);
    return r;
}

// The last CRLF belongs to the boundary that follows, not to the data, so a part made with 100
// bytes counts as 100 against the limit. The closing "--B--" is left to the caller.
std::string part(std::string_view disposition, std::string_view type, std::string_view data) {
    std::string out = "--B\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n";
    if (!type.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    return out + "\r\n" + std::string(data) + "\r\n";
}

std::expected<BufferedForm, std::string> read(const Request& r, std::size_t limit) {
    return vtn::testing::run_async(read_buffered(r, limit));
}

TEST(ReadBufferedTest, SortsPartsIntoFieldsAndFiles) {
    // Five parts give two fields and two files: the second "seq" takes the place of the first, and
    // the part named "file" is a file although it has no filename.
    const auto form = read(form_request(part("name=\"seq\"", "", " 7 \n") +                        //
                                        part("name=\"seq\"", "", "8") +                            // replaces
                                        part("name=\"note\"", "", "caf\xC3\xA9 \xFF") +            // lossy UTF-8
                                        part("name=\"file\"", "", "as a file") +                   // no filename
                                        part("name=\"a\"; filename=\"x.webm\"", "audio/webm; codecs=opus", "") +
                                        "--B--\r\n"),
                           512);
    ASSERT_TRUE(form) << form.error();
    // The lone byte FF is not UTF-8 and comes out as U+FFFD, the bytes EF BF BD; the valid é
    // before it is kept.
    EXPECT_EQ(form->fields, (std::map<std::string, std::string>{{"seq", "8"}, {"note", "caf\xC3\xA9 \xEF\xBF\xBD"}}));
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_EQ(form->files[0].filename, "file");
    // The default for a part without a Content-Type; below, the codecs parameter is cut from the
    // type that was given.
    EXPECT_EQ(form->files[0].content_type, "application/octet-stream");
    EXPECT_EQ(form->files[0].data, "as a file");
    EXPECT_EQ(form->files[1].filename, "x.webm");
    EXPECT_EQ(form->files[1].content_type, "audio/webm");
    EXPECT_EQ(form->files[1].data, "");
}

TEST(ReadBufferedTest, RefusesWhatItCannotRead) {
    const std::size_t limit = 100;
    // 63 bytes of boundary and headers, 100 of data and a CRLF: 165 in all. With the closing
    // "--B--" that is 170, under the body cap of 200, while two such parts make 335 and pass it
    // although each keeps to its own limit. The first 100 bytes end 37 bytes into the data.
    const std::string exact = part("name=\"f\"; filename=\"a\"", "", std::string(limit, 'x'));
    struct Case {
        const char* what;
        Request request;
        std::string error;  // empty: read
    };
    std::vector<Case> cases{
        {"part of exactly the limit", form_request(exact + "--B--"), ""},
        {"one byte more", form_request(part("name=\"f\"; filename=\"a\"", "", std::string(limit + 1, 'x')) + "--B--"),
         "field 'f' exceeds the 100 byte limit"},
        {"body over twice the limit", form_request(exact + exact + "--B--"), "invalid multipart body: body too large"},
        {"not multipart", form_request(exact, "application/json"),
         "invalid multipart body: not a multipart body with a boundary"},
        {"cut short", form_request(exact.substr(0, 100)), "invalid multipart body: the body ends inside a part"},
    };
    Request broken = form_request("");
    // The same cut body, but from a source that fails instead of ending: the error has to blame
    // the read, not the format.
    broken.body_stream = vtn::testing::pieces_source({exact.substr(0, 100)}, 0ms, true);
    cases.push_back({"source fails", std::move(broken), "multipart read failed: "});
    for (const auto& c : cases) {
        const auto form = read(c.request, limit);
        if (c.error.empty()) {
            EXPECT_TRUE(form) << c.what << ": " << form.error();
        } else {
            ASSERT_FALSE(form) << c.what;
            // Only the start is compared, as the source's own message follows the prefix.
            EXPECT_TRUE(form.error().starts_with(c.error)) << c.what << ": " << form.error();
        }
    }
}

TEST(MultipartReaderTest, StreamsAPartInPiecesAndSkipsWhatIsNotRead) {
    Request r = form_request("");
    // The skipped part takes 5054 bytes, more than one 4096-byte piece, so skipping has to go on
    // across a read.
    const std::string body = part("name=\"skip\"", "", std::string(5000, 's')) +
                             part("name=\"big\"; filename=\"b\"", "", std::string(300'000, 'b')) + "--B--";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < body.size(); at += 4096) pieces.push_back(body.substr(at, 4096));
    r.body_stream = vtn::testing::pieces_source(std::move(pieces), 0ms);
    auto [name, chunks, largest, total, after] = vtn::testing::run_async(
        [&]() -> boost::asio::awaitable<std::tuple<std::string, int, std::size_t, std::size_t, bool>> {
            auto reader = MultipartReader::open(r);
            EXPECT_TRUE(reader);
            co_await reader->next_part();
            auto head = co_await reader->next_part();  // the first part's data is skipped
            int n = 0;
            std::size_t most = 0, sum = 0;
            while (auto chunk = co_await reader->next_chunk()) {
                // An empty optional ends the part, while an error ends the loop above; the total
                // checked below tells the two apart.
                if (!*chunk) break;
                ++n;
                most = std::max(most, (*chunk)->size());
                sum += (*chunk)->size();
            }
            auto end = co_await reader->next_part();
            co_return std::tuple{(*head)->name, n, most, sum, end && !*end};
        }());
    EXPECT_EQ(name, "big");
    // 300,000 bytes fill about 73 pieces, so a reader that gathered the part first would fail here
    // and at the bound on the largest chunk.
    EXPECT_GT(chunks, 10);
    EXPECT_LE(largest, 4096u + 8);
    EXPECT_EQ(total, 300'000u);
    // The end of the body is a success without a head, not an error.
    EXPECT_TRUE(after);
}

}  // namespace
}  // namespace velantrine::net
