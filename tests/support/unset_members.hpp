// Which members of a service record were left empty: a std::function without
// a target, a null shared_ptr or an executor without a target. Members of any
// other type count as set. Positions are in declaration order, from 0.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/pfr.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vtn::testing {

namespace detail {
template <class T>
bool is_empty(const T&) {
    return false;
}
template <class Signature>
bool is_empty(const std::function<Signature>& f) {
    return !f;
}
template <class T>
bool is_empty(const std::shared_ptr<T>& p) {
    return !p;
}
inline bool is_empty(const boost::asio::any_io_executor& executor) { return !executor; }
}  // namespace detail

template <class Record>
std::vector<std::size_t> unset_members(const Record& record) {
    std::vector<std::size_t> out;
    boost::pfr::for_each_field(record, [&](const auto& field, std::size_t i) {
        if (detail::is_empty(field)) out.push_back(i);
    });
    return out;
}

}  // namespace vtn::testing
