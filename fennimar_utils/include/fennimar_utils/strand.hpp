// A strand that a type-erased executor carries without an allocation.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <utility>

namespace fennimar_utils::async {

// A strand over `executor`. Over an io_context's own executor it is a strand
// of that type, small enough for any_io_executor's inline storage: each
// asynchronous operation copies its executor a few times, and a strand of
// any_io_executor would take an allocation for every copy.
inline boost::asio::any_io_executor make_strand(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    if (const auto* io = executor.target<Plain>()) return asio::make_strand(*io);
    if (const auto* io = executor.target<Tracked>())
        return asio::make_strand(asio::prefer(*io, asio::execution::outstanding_work.untracked));
    return asio::make_strand(executor);
}

// Whether `executor` is a strand: what runs there never runs at once with
// anything else on it.
inline bool is_strand(const boost::asio::any_io_executor& executor) {
    namespace asio = boost::asio;
    using Plain = asio::io_context::executor_type;
    using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));
    return executor.target<asio::strand<Plain>>() || executor.target<asio::strand<Tracked>>() ||
           executor.target<asio::strand<asio::any_io_executor>>();
}

}  // namespace fennimar_utils::async
