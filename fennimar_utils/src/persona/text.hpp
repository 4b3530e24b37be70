// Line and comparison helpers shared by the persona modules.
#pragma once

#include <string_view>
#include <vector>

namespace fennimar_utils::persona::detail {

// The pieces between line feeds, one carriage return before a line feed
// dropped, no empty piece after a final line feed.
std::vector<std::string_view> lines(std::string_view text);

// Calls f(line) for each of lines(text) without building the list.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        start = end + 1;
    }
}

bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace fennimar_utils::persona::detail
