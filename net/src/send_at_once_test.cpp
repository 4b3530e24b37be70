/*
 * Sends lists of buffers over a loopback connection and compares what arrives, byte for byte, with
 * what was sent. Sender and receiver are coroutines on one io_context, so the reader makes room
 * whenever the writer has to wait.
 */
#include "send_at_once.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A write of many buffers, more than one sendmsg carries and more than the
// socket takes at once, arrives whole and in order, and says all went out.
TEST(SendAtOnceTest, ManyBuffersArriveWholeAndInOrder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
    };
    // Forty buffers of 3 bytes fit the socket but not the 16 that one call takes: 48 bytes go
    // first, 72 after. The larger cases, 1.5 and 2.56 MB, stop at the socket instead.
    const std::vector<Case> cases = {
        {"two small", {5, 7}},
        {"more buffers than one sendmsg takes", std::vector<std::size_t>(40, 3)},
        {"more than the socket takes, empty buffers among them", {0, 300'000, 0, 1, 700'000, 0, 2, 500'000, 0}},
        {"many, past the socket", std::vector<std::size_t>(64, 40'000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> parts;
        std::string whole;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            std::string part(c.sizes[i], '\0');
            // Each buffer starts 7 letters further on than the one before, so swapped or repeated
            // buffers show.
            for (std::size_t j = 0; j < part.size(); ++j) part[j] = static_cast<char>('a' + (i * 7 + j) % 26);
            whole += part;
            parts.push_back(std::move(part));
        }
        std::vector<asio::const_buffer> buffers;
        // Taken once `parts` is complete: a vector that grows moves its strings, and short ones
        // keep their bytes inside themselves.
        for (const auto& part : parts) buffers.emplace_back(asio::buffer(part));

        asio::io_context ioc;
        tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket sender(ioc);
        sender.connect(acceptor.local_endpoint());
        // A small send buffer: most of a large write goes out after the first sendmsg.
        sender.set_option(asio::socket_base::send_buffer_size(4096));
        tcp::socket receiver = acceptor.accept();
        auto sent = asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<std::pair<boost::system::error_code, std::size_t>> {
                // The coroutine starts only when awaited, so the socket and the buffers have to
                // live until then and through the wait.
                auto sending = velantrine::net::detail::send_at_once(sender, buffers);
                co_return co_await std::move(sending);
            },
            asio::use_future);
        auto got = asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<std::string> {
                std::string in(whole.size(), '\0');
                co_await asio::async_read(receiver, asio::buffer(in), asio::use_awaitable);
                co_return in;
            },
            asio::use_future);
        // Returns once both coroutines are done, so neither get() below blocks.
        ioc.run();
        const auto [ec, n] = sent.get();
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(n, whole.size());
        // Compared as a bool, so a failure does not print megabytes.
        EXPECT_TRUE(got.get() == whole);
    }
}

}  // namespace
