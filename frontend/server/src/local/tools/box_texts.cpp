/*
 * Turns the JSON a box returned for an action into the text the model reads. File actions enter
 * through box_fs_result_text, which answers the fs_ names it knows and hands any other name to
 * box_result_text; that one picks a fixed sentence or a formatter and, for the input actions, adds
 * the driver's verdict. Members that are missing or of another type become empty text, zero or a
 * default, so an incomplete reply still yields an answer.
 */
#include "local/tools/box_texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "fennimar_utils/utf8.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

using nlohmann::json;

namespace {

// Missing, non-string and empty members all come back as an empty string, so the callers treat
// these three cases alike.
std::string text_of(const json& object, const char* name) {
    const json* value = member(object, name);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// A whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> signed_of(const json* value) {
    if (!value) return std::nullopt;
    // is_number_integer is also true for unsigned values, so those are kept out here and
    // range-checked below: 9223372036854775807 passes, 9223372036854775808 gives none.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(value->get<std::uint64_t>());
    return std::nullopt;
}

// Accepts a whole number held as signed or unsigned; -1 and 7.0 give none.
std::optional<std::uint64_t> unsigned_of(const json* value) {
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    const auto number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

std::string click_text(const json& result) {
    // A window name of only spaces counts as no name, which leaves the plain "Click sent."
    const std::string window(fennimar_utils::utf8::trim_white_space(text_of(result, "window")));
    if (window.empty()) return "Click sent.";
    const auto x = signed_of(member(result, "x"));
    const auto y = signed_of(member(result, "y"));
    // The position is shown only when both coordinates are whole numbers; with x = 12.5 the text
    // names just the window.
    if (x && y) return fmt::format("Click at ({}, {}) landed in window '{}'.", *x, *y, window);
    return fmt::format("Click landed in window '{}'.", window);
}

std::string shell_text(const json& result) {
    // The exit code may come under either spelling, and return_code wins when both are present. A
    // code that is absent or not a whole number is printed as 0.
    const json* code = member(result, "return_code");
    if (!code) code = member(result, "returncode");
    return fmt::format("Command finished (exit {}).\nstdout:\n{}\nstderr:\n{}", signed_of(code).value_or(0),
                       text_of(result, "stdout"), text_of(result, "stderr"));
}

std::string joined(const std::vector<std::string>& lines, std::string_view empty) {
    if (lines.empty()) return std::string(empty);
    return fmt::format("{}", fmt::join(lines, "\n"));
}

// Gives one name a line, with a slash after directories: "src/" but "a.txt". Only a boolean true
// marks a directory; 1 or "true" does not. A body that is not an array reads as an empty
// directory.
std::string listing(const json& result) {
    std::vector<std::string> lines;
    if (const json* body = member(result, "body"); body && body->is_array())
        for (const auto& entry : *body) {
            std::string line = text_of(entry, "name");
            if (const json* dir = member(entry, "is_dir"); dir && *dir == true) line += '/';
            lines.push_back(std::move(line));
        }
    return joined(lines, "(empty directory)");
}

std::string glob_text(const json& result) {
    std::vector<std::string> lines;
    if (const json* body = member(result, "body"); body && body->is_array())
        for (const auto& entry : *body)
            if (entry.is_string()) lines.push_back(entry.get<std::string>());
    return joined(lines, "(no matches)");
}

// Each match becomes "path:line: text", for example "a.cpp:12: int x;". An entry without a usable
// line number shows 0 instead of being dropped.
std::string grep_text(const json& result) {
    std::vector<std::string> lines;
    if (const json* body = member(result, "body"); body && body->is_array())
        for (const auto& entry : *body)
            lines.push_back(fmt::format("{}:{}: {}", text_of(entry, "path"),
                                        unsigned_of(member(entry, "line_number")).value_or(0), text_of(entry, "line")));
    return joined(lines, "(no matches)");
}

}  // namespace

std::optional<std::string> box_verdict_line(const json* verdict) {
    if (!verdict) return std::nullopt;
    const std::string effect = text_of(*verdict, "effect");
    const json* verified_member = member(*verdict, "verified");
    const bool verified = verified_member && *verified_member == true;
    const std::string path = text_of(*verdict, "path");
    std::vector<std::string> parts;
    if (!effect.empty()) parts.push_back("effect: " + effect);
    if (verified) parts.emplace_back("verified: true");
    if (!path.empty()) parts.push_back("path: " + path);
    // The recommendation is what brings this part in: a reason without one is not shown. Effect
    // "suspected_noop" with recommended "keys" and reason "no focus" gives "Verdict: effect:
    // suspected_noop, driver recommends: keys (no focus): ran but almost certainly did nothing:
    // climb the recommended rung."
    if (const json* escalation = member(*verdict, "escalation"); escalation && escalation->is_object()) {
        const std::string recommended = text_of(*escalation, "recommended");
        if (!recommended.empty())
            parts.push_back(fmt::format("driver recommends: {} ({})", recommended, text_of(*escalation, "reason")));
    }
    if (parts.empty()) return std::nullopt;
    // `verified` outranks the effect, so a verified action is called done even with effect
    // "suspected_noop". Any other effect, or none beside a path, asks for a fresh look.
    const char* advice = verified || effect == "confirmed" ? "confirmed: done, do not repeat"
                         : effect == "suspected_noop"
                             ? "ran but almost certainly did nothing: climb the recommended rung"
                             : "not confirmed: re-observe (fresh state) before the next action";
    return fmt::format("Verdict: {}: {}.", fmt::join(parts, ", "), advice);
}

std::string box_result_text(std::string_view action, const json& result) {
    // Only key, type, drag, scroll and click reach the verdict line at the end; shell,
    // record_start and unknown actions return at once, without a verdict.
    std::string text;
    if (action == "key") text = "Keystrokes sent.";
    else if (action == "type") text = "Text typed.";
    else if (action == "drag") text = "Drag sent.";
    else if (action == "scroll") text = "Scrolled.";
    else if (action == "click") text = click_text(result);
    else if (action == "shell") return shell_text(result);
    else if (action == "record_start") return "Recording started.";
    else return "Done.";
    if (auto line = box_verdict_line(member(result, "verdict"))) text += " " + *line;
    return text;
}

std::string box_fs_result_text(std::string_view action, std::string_view box, const BoxFileArgs& args,
                               const json& result) {
    // The size comes from the box when it states one, else from the text the agent sent, counted
    // in bytes, so "héllo" counts as 6.
    if (action == "fs_write")
        return fmt::format("File written on box '{}': {} ({} bytes)", box, args.path,
                           unsigned_of(member(result, "size")).value_or(args.content.size()));
    if (action == "fs_edit") return fmt::format("File edited on box '{}': {}", box, args.path);
    if (action == "fs_mkdir") {
        // Anything but a boolean true, including a missing member, is told as a directory that
        // already existed.
        const json* created = member(result, "created");
        if (created && *created == true) return fmt::format("Directory created on box '{}': {}", box, args.path);
        return fmt::format("Directory already exists on box '{}': {}", box, args.path);
    }
    if (action == "fs_delete") return fmt::format("Deleted on box '{}': {}", box, args.path);
    if (action == "fs_move") return fmt::format("Moved on box '{}': {} -> {}", box, args.from, args.to);
    if (action == "fs_copy") return fmt::format("Copied on box '{}': {} -> {}", box, args.from, args.to);
    if (action == "fs_list") return listing(result);
    if (action == "fs_glob") return glob_text(result);
    if (action == "fs_grep") return grep_text(result);
    // An action without a file text of its own falls through to the general answers, where an
    // unknown name ends as "Done."
    return box_result_text(action, result);
}

std::string shell_stdout(const json& result) {
    // A string here wins even when it is empty; the nested result is consulted only if there is no
    // string at the top level.
    if (const json* out = member(result, "stdout"); out && out->is_string()) return out->get<std::string>();
    if (const json* nested = member(result, "result")) return text_of(*nested, "stdout");
    return {};
}

}  // namespace velantrine::server::local::tools
