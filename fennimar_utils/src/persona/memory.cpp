/*
 * Edits the text of memory.md through small add, replace and remove operations, and guards and
 * summarises such edits. Arguments go through parse_ops into a list, which apply_ops runs in order
 * on a private copy; the new text is handed back only if every step and both size limits pass.
 * Nothing here reads or writes a file, so storing the result is up to the caller. Failures travel
 * as plain sentences that tell the reader how to correct the call.
 */
#include "fennimar_utils/persona/memory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "persona/text.hpp"

namespace fennimar_utils::persona {
namespace detail {

// The views point into text, which must outlive them and stay unchanged while they are in use.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for_each_line(text, [&](std::string_view line) { out.push_back(line); });
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    // The size test comes first because this form of std::equal does not check the end of b. The
    // casts are needed since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace detail

namespace memory {
namespace {

using utf8::trim_white_space;

bool blank(std::string_view line) { return trim_white_space(line).empty(); }

// Only the action is required at this stage. Which other fields an operation needs depends on the
// action, so apply_add and apply_replace check those.
Status read_op(const json::Value& v, MemoryOp& op) {
    json::RecordReader r(v, "struct MemoryOp");
    r.required("action", op.action);
    r.defaulted("section", op.section);
    r.defaulted("content", op.content);
    r.defaulted("old_text", op.old_text);
    r.defaulted("new_text", op.new_text);
    return r.finish();
}

std::string reader_text(const NetError& e) { return e.message.value_or("unreadable value"); }

// Non-overlapping occurrences of `needle`, and where the first one is.
std::pair<std::size_t, std::size_t> occurrences(std::string_view text, std::string_view needle) {
    // The needle must not be empty: find would then return the same place again and the loop would
    // not end. apply_replace rejects that case before calling. The search resumes behind each hit,
    // so "aa" occurs once in "aaa".
    std::size_t count = 0, first = std::string_view::npos;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
        if (count++ == 0) first = at;
    }
    return {count, first};
}

TextResult<void> apply_replace(std::string& text, const MemoryOp& op) {
    if (op.old_text.empty()) return std::unexpected(std::string("replace/remove requires 'old_text'"));
    const auto [count, at] = occurrences(text, op.old_text);
    if (count == 0)
        return std::unexpected("old_text not found in memory.md: " + truncate_chars(op.old_text, 80));
    // Editing the first of several matches could change the wrong entry, so an ambiguous old_text
    // is refused.
    if (count > 1)
        return std::unexpected(fmt::format(
            "old_text matches {} places in memory.md: provide more surrounding context to make it unique", count));
    // A removal is a replacement with nothing. Just the matched characters go; a line break next
    // to them stays unless old_text includes it.
    text.replace(at, op.old_text.size(), op.action == "replace" ? op.new_text : std::string());
    return {};
}

// Expects a trimmed, lower-case name; an empty result means the section is unknown.
std::string_view heading_for(std::string_view section) {
    if (section == "user") return "## User";
    if (section == "relationship") return "## Relationship";
    if (section == "ongoing") return "## Ongoing";
    if (section == "archive") return "## Archive";
    return {};
}

TextResult<void> apply_add(std::string& text, const MemoryOp& op) {
    const std::string_view content = trim_white_space(op.content);
    if (content.empty()) return std::unexpected(std::string("add requires a non-empty 'content'"));
    // Checked after trimming, so a line break at either end is harmless and only an inner one is
    // refused.
    if (content.find('\n') != std::string_view::npos)
        return std::unexpected(std::string("each memory entry must be a single line"));
    const std::string section = utf8::to_lower(trim_white_space(op.section));
    const std::string_view heading = heading_for(section);
    if (heading.empty())
        return std::unexpected(
            fmt::format("unknown section '{}': use user, relationship, ongoing, or archive", section));
    // Must happen before the lines are split, because the views taken below would dangle once text
    // is assigned.
    if (blank(text)) text = kBareTemplate;

    std::vector<std::string_view> lines = detail::lines(text);
    // The whole file is searched, not just the target section, so an entry already in the archive
    // blocks adding it elsewhere. The match is exact apart from outer white space.
    for (const std::string_view line : lines)
        if (trim_white_space(line) == content)
            return std::unexpected("entry already present in memory.md: " + truncate_chars(content, 80));

    while (!lines.empty() && blank(lines.back())) lines.pop_back();
    const auto h = std::find_if(lines.begin(), lines.end(),
                                [&](std::string_view l) { return detail::ascii_iequals(trim_white_space(l), heading); });
    // The section does not exist yet, so it is created at the end of the file, after a blank line.
    if (h == lines.end()) {
        lines.push_back({});
        lines.push_back(heading);
        lines.push_back(content);
    } else {
        // The section runs to the next second-level heading or the end of the file.
        auto end = std::find_if(h + 1, lines.end(), [](std::string_view l) {
            return utf8::trim_start_white_space(l).starts_with("## ");
        });
        // Steps back over one blank line so that the entry joins its section and the gap before
        // the next heading stays. With "## User", "- a", "", "## Ongoing", end moves from 3 to 2
        // and the entry lands right after "- a".
        if (end - h > 1 && blank(*(end - 1))) --end;
        lines.insert(end, content);
    }
    std::string out;
    out.reserve(text.size() + content.size() + heading.size() + 4);
    for (const std::string_view line : lines) {
        // Every line gets its own newline, so the rebuilt text ends in exactly one, whether or not
        // the old text did.
        out.append(line);
        out.push_back('\n');
    }
    text = std::move(out);  // the views above pointed into the old text; done with them
    return {};
}

}  // namespace

// Accepts two shapes: an object with an "operations" array, or a single operation given directly
// as the arguments.
TextResult<std::vector<MemoryOp>> parse_ops(const nlohmann::json& args) {
    auto value = json::Value::from_nlohmann(args);
    if (!value) return std::unexpected("invalid arguments: " + reader_text(value.error()));
    const json::Value* list = value->is_object() ? value->find("operations") : nullptr;
    std::vector<MemoryOp> ops;
    // An "operations" member that is not an array is passed over, and the whole value is then read
    // as a single operation.
    if (list && list->is_array()) {
        if (list->items().empty()) return std::unexpected(std::string("`operations` must be a non-empty array"));
        ops.reserve(list->items().size());
        for (const json::Value& item : list->items()) {
            MemoryOp op;
            // One unreadable entry rejects the whole batch, so no partial list reaches apply_ops.
            if (auto ok = read_op(item, op); !ok) return std::unexpected("invalid operation entry: " + reader_text(ok.error()));
            ops.push_back(std::move(op));
        }
        return ops;
    }
    MemoryOp op;
    if (auto ok = read_op(*value, op); !ok) return std::unexpected("invalid arguments: " + reader_text(ok.error()));
    ops.push_back(std::move(op));
    return ops;
}

// All or nothing: an error in any operation discards the copy, and current is never changed. Later
// operations see the effect of earlier ones, so text added by the first can be replaced by the
// second.
TextResult<std::string> apply_ops(std::string_view current, std::span<const MemoryOp> ops) {
    if (ops.empty()) return std::unexpected(std::string("no operations provided"));
    std::string text(current);
    std::size_t number = 0;
    for (const MemoryOp& op : ops) {
        // Counted from 1 for the error message.
        ++number;
        TextResult<void> done;
        if (op.action == "add") done = apply_add(text, op);
        else if (op.action == "replace" || op.action == "remove") done = apply_replace(text, op);
        else done = std::unexpected(fmt::format("unknown action '{}': use add, replace, or remove", op.action));
        if (!done) return std::unexpected(fmt::format("operation {}: {}", number, done.error()));
    }
    // Limits are checked once, after the last operation, so a batch may pass over a limit on the
    // way as long as it ends within it. Whatever follows the archive heading counts towards the
    // total only.
    const std::size_t active = utf8::count_chars(split_at_archive(text).first);
    if (active > kActiveLimit)
        return std::unexpected(fmt::format(
            "the active sections of memory.md (## User, ## Relationship, ## Ongoing) would grow to {} chars, over the "
            "{}-char limit for what is shown in your system prompt each turn. Demote dormant entries to the ## Archive "
            "section in the same operations call (remove from a section, add to archive): the limit is checked on the "
            "final state, so one call can free active room and archive at once.",
            active, kActiveLimit));
    const std::size_t total = utf8::count_chars(text);
    if (total > kTotalLimit)
        return std::unexpected(fmt::format(
            "memory.md would grow to {} chars, over the {}-char total limit. Consolidate first: merge similar archive "
            "entries, shorten wordy ones, or remove stale ones. A single operations call can remove and add, and the "
            "limit is checked on the final state.",
            total, kTotalLimit));
    return text;
}

// Cuts before the first archive heading, matched without regard to case. The two views together
// always cover the whole text: "a\n## archive\nb" gives "a\n" and "## archive\nb".
std::pair<std::string_view, std::string_view> split_at_archive(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        // The line includes its newline, which trimming removes before the comparison.
        end = end == std::string_view::npos ? text.size() : end + 1;
        if (detail::ascii_iequals(trim_white_space(text.substr(start, end - start)), "## Archive"))
            return {text.substr(0, start), text.substr(start)};
        start = end;
    }
    // Without an archive the second view is empty but still points at the end of text.
    return {text, text.substr(text.size())};
}

// Slashes at both ends and ASCII case are ignored, so "/Memory.md/" matches, while
// "notes/memory.md" does not.
bool is_memory_path(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return detail::ascii_iequals(path, "memory.md");
}

// One matching path is enough to refuse the whole list; nullopt means that none matched.
std::optional<std::string_view> memory_guard(std::span<const std::string> paths) {
    for (const std::string& p : paths)
        if (is_memory_path(p)) return kGuardRefusal;
    return std::nullopt;
}

// The ellipsis comes on top of max, so a cut result can be max + 1 characters long. White space
// before the cut is dropped: "ab cd" with max 3 gives "ab" and the ellipsis.
std::string truncate_chars(std::string_view text, std::size_t max) {
    const std::string_view head = utf8::take_chars(text, max);
    // head is a prefix, so equal byte sizes mean that nothing was cut.
    if (head.size() == text.size()) return std::string(text);
    std::string out(utf8::trim_end_white_space(head));
    out += "\u2026";
    return out;
}

// Does not validate: an unknown action is shown as given, and refusing it is left to apply_ops.
std::string summarize_ops(std::span<const MemoryOp> ops) {
    std::string out;
    for (const MemoryOp& op : ops) {
        if (!out.empty()) out += "; ";
        if (op.action == "add")
            out += fmt::format("add to {}: {}", utf8::to_lower(trim_white_space(op.section)),
                               truncate_chars(trim_white_space(op.content), 60));
        else if (op.action == "remove")
            out += "remove: " + truncate_chars(trim_white_space(op.old_text), 60);
        else if (op.action == "replace")
            out += fmt::format("replace: {} \u2192 {}", truncate_chars(trim_white_space(op.old_text), 40),
                               truncate_chars(trim_white_space(op.new_text), 40));
        else
            out += op.action;
    }
    return out;
}

std::string summarize_args_for_approval(const nlohmann::json& args) {
    std::string action;
    // Read before parsing, because a failed parse leaves no operation to take the action from.
    if (args.is_object())
        if (auto it = args.find("action"); it != args.end() && it->is_string()) action = it->get<std::string>();
    // Listing is not an edit that apply_ops knows, so it is answered before the arguments are
    // parsed as operations.
    if (action == "list") return "list memory";
    auto ops = parse_ops(args);
    if (!ops) return action + " memory";
    return summarize_ops(*ops);
}

}  // namespace memory
}  // namespace fennimar_utils::persona
