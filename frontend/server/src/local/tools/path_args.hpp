// The argument record of the tools that take one workspace path.
#pragma once

#include <string>

#include "fennimar_utils/json.hpp"

namespace velantrine::server::local::tools {

struct PathArgs {
    std::string path;
};

inline fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, PathArgs& out) {
    return fennimar_utils::json::RecordReader(value, "struct PathArgs").required("path", out.path).finish();
}

}  // namespace velantrine::server::local::tools
