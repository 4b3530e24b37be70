// Hands a body to a multipart parser in pieces of a fixed size whenever it
// asks for more, then ends it (unit tests and the fuzz target).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "fennimar_utils/multipart.hpp"

namespace vtn::testing {

struct PieceFeeder {
    std::string_view body;
    std::size_t piece;
    std::size_t fed = 0;

    void operator()(fennimar_utils::multipart::Parser& parser) {
        if (fed == body.size()) {
            parser.finish();
            return;
        }
        const auto n = std::min(piece, body.size() - fed);
        parser.feed(body.substr(fed, n));
        fed += n;
    }
};

}  // namespace vtn::testing
