// Runs one coroutine to its end on an io_context (tests only).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vtn::testing {

template <class T>
T run_async(boost::asio::awaitable<T> task, int threads = 1,
            std::chrono::seconds limit = std::chrono::seconds(60)) {
    boost::asio::io_context ioc;
    auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
    std::vector<std::thread> extra;
    for (int i = 1; i < threads; ++i) extra.emplace_back([&] { ioc.run(); });
    ioc.run_for(limit);
    ioc.stop();
    for (auto& t : extra) t.join();
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
}

// Runs `task` on the caller's `ioc` to its end (bounded); the context can be
// run again later, so what lives on it (connection pools, clients) is kept.
template <class T>
T run_on(boost::asio::io_context& ioc, boost::asio::awaitable<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto done = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("coroutine did not finish in time");
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(5));
    }
    return done.get();
}

}  // namespace vtn::testing
