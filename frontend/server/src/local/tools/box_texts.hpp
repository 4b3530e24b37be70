// What the model is told of a box action's result.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "local/tools/box_args.hpp"

namespace velantrine::server::local::tools {

// The answer of an input, shell or other non-file action, with the driver's
// verdict line after the input actions' texts.
std::string box_result_text(std::string_view action, const nlohmann::json& result);
// "Verdict: {parts}: {advice}." or none when the verdict says nothing.
std::optional<std::string> box_verdict_line(const nlohmann::json* verdict);
// The answer of a file action; `box` is the box as the agent wrote it and
// `args` the call's own arguments (before working-directory completion).
std::string box_fs_result_text(std::string_view action, std::string_view box, const BoxFileArgs& args,
                               const nlohmann::json& result);
// "stdout" of a shell result, else of its nested "result"; else empty.
std::string shell_stdout(const nlohmann::json& result);

}  // namespace velantrine::server::local::tools
