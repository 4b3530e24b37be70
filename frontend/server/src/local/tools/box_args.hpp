// The argument records the box tools read a call into: BoxArgs for the state
// and input tools, BoxFileArgs for the file, transfer and action tools.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/json.hpp"

namespace velantrine::server::local::tools {

struct BoxArgs {
    std::string box;  // also "box_id"
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> text;
    std::vector<std::string> keys;
    std::optional<std::string> key;
    std::optional<std::string> command;
    std::optional<std::string> direction;
    std::optional<std::uint32_t> amount;
    std::optional<std::string> button;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, BoxArgs& out);

struct BoxFileArgs {
    std::string box;  // also "box_id"
    std::string path;
    std::string content;
    std::string from;  // also "source"
    std::string to;    // also "destination"
    std::string old_string;
    std::string new_string;
    std::string pattern;
    std::string root;
    std::string tool;
    nlohmann::json arguments;
    std::string direction;
    std::string local_path;
    std::string box_path;
    std::optional<double> from_x;
    std::optional<double> from_y;
    std::optional<double> to_x;
    std::optional<double> to_y;
    std::optional<std::uint64_t> duration_seconds;
    std::optional<std::string> prompt;
    std::optional<double> start;
    std::optional<double> end;
    bool download = false;
    std::optional<std::string> caption;
    std::string workspace_path;
    std::string dest_path;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& value, BoxFileArgs& out);

}  // namespace velantrine::server::local::tools
