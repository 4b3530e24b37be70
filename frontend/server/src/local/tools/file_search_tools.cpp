/*
 * Builds the file_glob and file_grep tools and registers a maker for each in the catalogue. Both
 * handlers first offer the call to the group bridge and return its answer if there is one.
 * Otherwise they list the persona's artifact rows, drop the hidden ones and filter the rest, by
 * path for glob and by path prefix, media type, size and content for grep. The work over file
 * contents runs on a blocking worker, one file at a time, with the list of found lines passed in
 * and handed back.
 */
#include "local/tools/file_search_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/glob.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/group_bridge.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolFailure;
using agent::ToolOutcome;
using agent::ToolResult;
using nlohmann::json;

namespace {

// Inclusive: a file of exactly 2097152 bytes is searched, one byte more and it is skipped.
constexpr std::size_t kGrepFileLimit = 2 * 1024 * 1024;
// Counts lines over all files of one call together, not per file.
constexpr std::size_t kGrepLines = 200;

// The stored path of a row the search tools may show: the platform's own
// files below ".agent/" are never shown.
const std::string* visible_path(const json& row) {
    const std::string* path = text_member(row, "path");
    return path && !path->starts_with(".agent/") ? path : nullptr;
}

// Adds "{path}:{n}:{line}" for each matching line of `content` until `out`
// holds kGrepLines lines.
void grep_lines(const RE2& re, const std::string& path, std::string_view content, std::vector<std::string>& out) {
    // Invalid bytes are replaced so that the pattern and the output see valid UTF-8. The views
    // below point into this string, so it must live through the loop.
    const std::string text = fennimar_utils::utf8::lossy(content);
    std::string_view rest(text);
    // Stopping on an empty rest means a final newline adds no extra line: "a\n\nb\n" gives 1 "a",
    // 2 "" and 3 "b". Blank lines still count, which keeps the numbers equal to those in the file.
    for (std::uint64_t number = 1; !rest.empty(); ++number) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // Without this a pattern such as "c$" would miss lines that end in CR LF.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (out.size() >= kGrepLines) return;
        // The match may begin anywhere in the line. As only one line is passed in, ^ and $ mean
        // its start and end.
        if (RE2::PartialMatch(line, re)) out.push_back(fmt::format("{}:{}:{}", path, number, line));
    }
}

agent::Tool file_glob_tool(const ToolContext& context) {
    return {"file_glob",
            "Find workspace files whose paths match a glob pattern, e.g. \"user/**/*.png\" or \"out/*.pdf\".",
            schema(json{{"pattern", {{"type", "string"}}}}, {"pattern"}),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                // This comes before any argument check, so a forwarded call is not measured
                // against the local pattern rules. The workspace and bridge live in the closure,
                // not in the coroutine, so the Tool must outlive a running call.
                if (auto forwarded = co_await bridge.intercept("file_glob", args)) co_return std::move(*forwarded);
                auto pattern = string_arg(args, "pattern");
                if (!pattern) co_return std::unexpected(std::move(pattern.error()));
                const auto glob = fennimar_utils::glob::Pattern::compile(*pattern);
                if (!glob)
                    co_return tool_failure(FailureKind::Other, fmt::format("Pattern syntax error near position {}: {}",
                                                                           glob.error().position, glob.error().reason));
                auto rows = co_await workspace.store()->list_artifacts(workspace.persona_id());
                if (!rows) co_return tool_failure(FailureKind::Other, rows.error().to_string());
                std::vector<std::string> found;
                for (const auto& row : *rows) {
                    const std::string* path = visible_path(row);
                    // Only a JSON true marks a folder; a row without is_dir reads as null and
                    // counts as a file.
                    if (!path || row.value("is_dir", json()) == json(true) || !glob->matches(*path)) continue;
                    found.push_back(*path);
                }
                if (found.empty()) co_return ToolResult::text("No files match.");
                // Byte order, so upper case comes first: "Z.md" before "b.md".
                std::ranges::sort(found);
                co_return ToolResult::text(fmt::format("{}", fmt::join(found, "\n")));
            }};
}

agent::Tool file_grep_tool(const ToolContext& context) {
    return {"file_grep",
            "Regex-search the contents of your text files. Returns matching path:line:text. Binary files are skipped.",
            schema(json{{"pattern", {{"type", "string"}}}, {"path", {{"type", "string"}}}}, {"pattern"}),
            [workspace = context.workspace, bridge = bridge_of(context)](json args) -> asio::awaitable<ToolOutcome> {
                if (auto forwarded = co_await bridge.intercept("file_grep", args)) co_return std::move(*forwarded);
                auto pattern = string_arg(args, "pattern");
                if (!pattern) co_return std::unexpected(std::move(pattern.error()));
                // Left empty when no text is given as path, and every path starts with the empty
                // string, so the search then covers all visible files.
                std::string prefix;
                if (const auto given = args.find("path"); given != args.end() && given->is_string()) {
                    std::string_view p = given->get_ref<const std::string&>();
                    while (p.starts_with('/')) p.remove_prefix(1);
                    while (p.ends_with('/')) p.remove_suffix(1);
                    // "/notes/" becomes "notes", which is compared as plain text and so also
                    // admits "notes2/b.md". "//" becomes empty and admits everything.
                    prefix = p;
                }
                RE2::Options options;
                // A bad pattern is the caller's error and is returned as the tool's message, so
                // RE2 need not log it as well.
                options.set_log_errors(false);
                // RE2 cannot be copied, so each job shares this one compiled pattern and keeps it
                // alive on its worker.
                auto re = std::make_shared<RE2>(*pattern, options);
                if (!re->ok()) co_return tool_failure(FailureKind::Other, re->error());
                auto rows = co_await workspace.store()->list_artifacts(workspace.persona_id());
                if (!rows) co_return tool_failure(FailureKind::Other, rows.error().to_string());

                std::vector<std::string> lines;
                for (const auto& row : *rows) {
                    // Past the cap no file could add a line.
                    if (lines.size() >= kGrepLines) break;
                    const std::string* path = visible_path(row);
                    if (!path || !path->starts_with(prefix)) continue;
                    const std::string* mime = text_member(row, "mime");
                    // A row without a media type is judged as the empty string.
                    if (!is_text_mime(mime ? *mime : std::string())) continue;
                    // A file known to be too large is not read at all.
                    if (const auto file = workspace.resolve(*path)) {
                        struct stat st {};
                        // A failed stat does not skip the file; the read below then decides.
                        if (::stat(file->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kGrepFileLimit)
                            continue;
                    }
                    auto bytes = co_await workspace.read(*path);
                    // The size is tested again on the bytes really read, as the file may have
                    // grown since the stat or the stat may have failed. An unreadable file is
                    // passed over and does not fail the search.
                    if (!bytes || bytes->size() > kGrepFileLimit) continue;
                    // Matching runs off the event loop: a pattern may be slow on a long line.
                    auto job = [re, shown = *path, content = std::move(*bytes), found = std::move(lines)]() mutable {
                        grep_lines(*re, shown, content, found);
                        // The move is needed because `found` is a capture, not a local, and would
                        // otherwise be copied. It is also why the lambda is mutable.
                        return std::move(found);
                    };
                    // `lines` was moved into the job and has no usable content until this
                    // assignment brings it back. Each job is awaited before the next file, so no
                    // two workers touch the list and it needs no lock.
                    lines = co_await fennimar_utils::async::run_blocking(std::move(job));
                }
                if (lines.empty()) co_return ToolResult::text("No matches.");
                co_return ToolResult::text(fmt::format("{}", fmt::join(lines, "\n")));
            }};
}

}  // namespace

// Only makers are stored; a tool is built when a maker is called with a context, so each one
// carries that context's workspace.
void add_file_search_tools(Catalogue& catalogue) {
    catalogue.makers["file_glob"] = [](const ToolContext& c) { return file_glob_tool(c); };
    catalogue.makers["file_grep"] = [](const ToolContext& c) { return file_grep_tool(c); };
}

}  // namespace velantrine::server::local::tools
