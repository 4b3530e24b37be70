// Memory search and the review digests: texts made for a model from
// memory.md and past sessions, each capped in size whatever the history.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "fennimar_utils/json.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/utf8.hpp"
#include "persona/text.hpp"

namespace fennimar_utils::persona::memory {
namespace {

using utf8::trim_white_space;

// Counted in characters, not bytes. The truncation marker is added on top and not counted.
constexpr std::size_t kSearchBudget = 8000;
constexpr std::size_t kMaxSessions = 50;
constexpr std::size_t kHitsPerSession = 3;
constexpr std::string_view kTruncated = "\u2026(output truncated)\n";

// The returned view points into the object, or is the fallback, so the object must outlive it. A
// missing key, a value of another type and a non-object all give the fallback.
std::string_view string_member(const nlohmann::json& object, std::string_view key, std::string_view fallback = {}) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return fallback;
    return it->get_ref<const std::string&>();
}

std::uint64_t created_at(const nlohmann::json& session) {
    if (!session.is_object()) return 0;
    const auto it = session.find("created_at");
    if (it == session.end()) return 0;
    // Tested first because is_number_integer is also true for unsigned numbers, and reading a very
    // large one as signed would turn it negative.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Values built in code are signed integers; negative ones count as 0.
    if (it->is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(it->get<std::int64_t>(), 0));
    return 0;
}

// The pointer refers into session; null means there is no usable message list.
const nlohmann::json* messages_of(const nlohmann::json& session) {
    if (!session.is_object()) return nullptr;
    const auto it = session.find("messages");
    return it != session.end() && it->is_array() ? &*it : nullptr;
}

// Only the text is lowered here, so the caller must pass a query that is lower case already. An
// empty query matches everything.
bool contains_lowered(std::string_view text, std::string_view lowered_query) {
    return utf8::to_lower(text).find(lowered_query) != std::string::npos;
}

// The section is a copy because the scan overwrites its own variable at the next heading. The line
// is a view into the memory text.
struct MemoryHit {
    std::string section;
    std::string_view line;
};
// Both fields are indexes, so the ordered session list must not change between finding hits and
// printing them.
struct SessionHit {
    std::size_t session;  // place in the newest-first order
    std::size_t message;
};

// Appends under the character budget; false once the budget is spent.
class BudgetText {
public:
    // Takes a piece whole or not at all. At 7900 characters a piece of 150 would reach 8050, so
    // the marker is written instead, and the caller must stop appending.
    bool append_checked(std::string_view piece) {
        const std::size_t n = utf8::count_chars(piece);
        if (chars_ + n > kSearchBudget) {
            text_ += kTruncated;
            return false;
        }
        append(piece, n);
        return true;
    }
    // Does not enforce the budget. Headers and blank lines use it, so the count may pass the
    // limit, which the caller then detects with over().
    void append(std::string_view piece) { append(piece, utf8::count_chars(piece)); }
    bool over() const { return chars_ > kSearchBudget; }
    void truncate() { text_ += kTruncated; }
    // Trimming also removes the newline that ends the truncation marker.
    std::string finish() { return std::string(utf8::trim_end_white_space(text_)); }

private:
    void append(std::string_view piece, std::size_t n) {
        text_ += piece;
        chars_ += n;
    }
    std::string text_;
    std::size_t chars_ = 0;
};

}  // namespace

// Searches memory first and then sessions, collecting all hits before printing, because the header
// states their number.
std::string render_memory_search(std::string_view query, std::string_view memory,
                                 std::span<const nlohmann::json> sessions,
                                 std::optional<std::string_view> session_filter, std::size_t limit) {
    // The limit applies to memory and to sessions separately, so at most 20 hits come back. A
    // limit of 0 yields the no-match text.
    limit = std::min<std::size_t>(limit, 10);
    const std::string needle = utf8::to_lower(query);

    std::vector<MemoryHit> memory_hits;
    // Asking for one session leaves memory.md out of the search.
    if (!session_filter) {
        // Names the lines that come before the first heading.
        std::string section = "Active";
        bool full = false;
        detail::for_each_line(memory, [&](std::string_view raw) {
            const std::string_view line = trim_white_space(raw);
            // The callback cannot end the walk, so once full is set the remaining lines are passed
            // over here.
            if (full || line.empty()) return;
            // A heading only changes the current section; its own words are not searched.
            if (line.starts_with("## ")) {
                std::string_view name = line;
                while (name.starts_with("## ")) name.remove_prefix(3);
                section = name;
                return;
            }
            if (!contains_lowered(line, needle)) return;
            if (memory_hits.size() >= limit) {
                full = true;
                return;
            }
            memory_hits.push_back({section, line});
        });
    }

    std::vector<const nlohmann::json*> ordered;
    ordered.reserve(sessions.size());
    for (const auto& s : sessions) ordered.push_back(&s);
    // Stable, so sessions with equal times keep their given order, and those without a usable time
    // count as 0 and come last. Sorting pointers avoids moving the sessions themselves.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const nlohmann::json* a, const nlohmann::json* b) { return created_at(*a) > created_at(*b); });
    // Cut after sorting, so the newest sessions are the ones kept.
    if (ordered.size() > kMaxSessions) ordered.resize(kMaxSessions);

    std::vector<SessionHit> session_hits;
    for (std::size_t s = 0; s < ordered.size() && session_hits.size() < limit; ++s) {
        if (session_filter && string_member(*ordered[s], "id") != *session_filter) continue;
        const nlohmann::json* messages = messages_of(*ordered[s]);
        if (!messages) continue;
        std::size_t found = 0;
        // Three hits per session at most, so one long conversation cannot use up the whole limit.
        for (std::size_t i = 0; i < messages->size() && session_hits.size() < limit && found < kHitsPerSession; ++i) {
            const nlohmann::json& m = (*messages)[i];
            const std::string_view role = string_member(m, "role");
            if (role != "user" && role != "assistant") continue;
            const std::string_view content = string_member(m, "content");
            // Blank messages are skipped explicitly, since an empty query would match them too.
            if (trim_white_space(content).empty() || !contains_lowered(content, needle)) continue;
            session_hits.push_back({s, i});
            ++found;
        }
    }

    const std::size_t count = memory_hits.size() + session_hits.size();
    if (count == 0) return "(no matches in memory or past sessions)";

    BudgetText out;
    out.append(fmt::format("Matches for \"{}\" ({}):\n\n", query, count));
    for (const MemoryHit& hit : memory_hits)
        if (!out.append_checked(fmt::format("- memory.md ({})\n> {}\n", hit.section, truncate_chars(hit.line, 300))))
            return out.finish();
    if (!memory_hits.empty()) out.append("\n");
    for (const SessionHit& hit : session_hits) {
        const nlohmann::json& session = *ordered[hit.session];
        out.append(fmt::format("- session \"{}\"\n", string_member(session, "name", "(unnamed)")));
        // Not null here: a hit is recorded only for a session whose message array was found.
        const nlohmann::json& messages = *messages_of(session);
        // Shows the neighbouring messages as context, clamped to the array. In five messages a hit
        // at 0 prints 0 to 1, and a hit at 4 prints 3 to 4.
        const std::size_t first = hit.message == 0 ? 0 : hit.message - 1;
        const std::size_t last = std::min(hit.message + 1, messages.size() - 1);
        for (std::size_t i = first; i <= last; ++i) {
            const nlohmann::json& m = messages[i];
            // The matching message is marked with ">" and its neighbours are indented. Neighbours
            // are printed whatever their role.
            const std::string line =
                fmt::format("{} {}: {}\n", i == hit.message ? ">" : " ", string_member(m, "role", "?"),
                            truncate_chars(trim_white_space(string_member(m, "content")), 300));
            if (!out.append_checked(line)) return out.finish();
        }
        out.append("\n");
        // The session header and the blank line are added unchecked, so an overrun by them is
        // caught here, before the next session starts.
        if (out.over()) {
            out.truncate();
            return out.finish();
        }
    }
    return out.finish();
}

// One line per message, oldest first. Tool output is reduced to a marker, and blank user messages
// and other roles are left out.
std::string build_review_digest(std::span<const nlohmann::json> messages) {
    constexpr std::size_t kKeep = 24;
    // Keeps the tail: of 40 messages, the first 16 are dropped.
    if (messages.size() > kKeep) messages = messages.subspan(messages.size() - kKeep);
    const auto flat = [](std::string_view content) {
        std::string cut = truncate_chars(content, 500);
        // Inner line breaks become spaces so that a message cannot spill into a line of its own.
        std::replace(cut.begin(), cut.end(), '\n', ' ');
        return cut;
    };
    std::string out;
    for (const nlohmann::json& m : messages) {
        const std::string_view role = string_member(m, "role");
        const std::string_view content = trim_white_space(string_member(m, "content"));
        if (role == "assistant" && !content.empty()) {
            out += "ASSISTANT: " + flat(content) + "\n";
        } else if (role == "assistant") {
            // An assistant message without text usually carries tool calls. Only the first is
            // named, and "tool" stands in when no name can be read.
            std::string_view name = "tool";
            // Calling find is fine here, because a role could only be read if m is an object.
            if (const auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array() && !calls->empty())
                if (const auto f = (*calls)[0].find("function"); (*calls)[0].is_object() && f != (*calls)[0].end())
                    name = string_member(*f, "name", "tool");
            out += fmt::format("ASSISTANT: [calls {}]\n", name);
        } else if (role == "user" && !content.empty()) {
            out += "USER: " + flat(content) + "\n";
        } else if (role == "tool") {
            out += fmt::format("TOOL {}: [result]\n", string_member(m, "tool_name", "tool"));
        }
    }
    return out;
}

// Lists entries from the end of the archive backwards. apply_add puts new entries at the end of a
// section, so the last ones are taken as the most recent.
std::string build_archive_digest(std::string_view archive) {
    constexpr std::size_t kShown = 150;
    std::vector<std::string_view> entries;
    detail::for_each_line(archive, [&](std::string_view raw) {
        const std::string_view line = trim_white_space(raw);
        // Lines starting with "#" are headings, not entries.
        if (!line.empty() && line.front() != '#') entries.push_back(line);
    });
    if (entries.empty()) return "(archive is empty)";
    std::string out;
    if (entries.size() > kShown)
        out = fmt::format("(showing the {}-most-recent of {} archive entries)\n", kShown, entries.size());
    const std::size_t stop = entries.size() > kShown ? entries.size() - kShown : 0;
    // With 200 entries stop is 50, and indexes 199 down to 50 are printed. Comparing before the
    // decrement takes effect lets the loop reach index 0 without wrapping.
    for (std::size_t i = entries.size(); i-- > stop;) {
        out += truncate_chars(entries[i], 80);
        // The newline separates entries, so none follows the last one.
        if (i != stop) out += '\n';
    }
    return out;
}

std::string build_review_prompt(std::string_view memory, std::string_view digest,
                                std::optional<std::string_view> preamble) {
    // The active part goes into the prompt in full, the archive only as a digest, which bounds the
    // prompt however long the archive grows.
    const auto [active, archive] = split_at_archive(memory);
    const std::string_view active_block =
        trim_white_space(active).empty() ? std::string_view("(empty: no active memory entries yet)") : active;
    // Brings its own blank line, so leaving the preamble out leaves no gap in the prompt.
    const std::string preamble_block = preamble ? fmt::format("{}\n\n", *preamble) : std::string();
    return fmt::format(
        "Current memory.md:\n<memory-active>\n{}\n</memory-active>\n<memory-archive-digest>\n{}\n"
        "</memory-archive-digest>\n\n{}Recent conversation digest:\n<digest>\n{}\n</digest>\n\nDecide whether any "
        "memory.md change is warranted by this conversation. If yes, propose the changes with memory tool calls (a "
        "single batched operations call is preferred). If nothing is worth keeping, respond without calling any tool.",
        active_block, build_archive_digest(archive), preamble_block, digest);
}

// Collects memory operations from a chat completion reply. A malformed reply and one that proposes
// nothing both give nullopt, so a returned list is never empty, which apply_ops would reject.
std::optional<std::vector<MemoryOp>> parse_review_tool_calls(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
    // Only the first choice is read.
    const nlohmann::json& first = (*choices)[0];
    if (!first.is_object()) return std::nullopt;
    const auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return std::nullopt;
    const auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array()) return std::nullopt;
    std::vector<MemoryOp> ops;
    for (const nlohmann::json& call : *calls) {
        if (!call.is_object()) continue;
        const auto function = call.find("function");
        if (function == call.end() || string_member(*function, "name") != "memory") continue;
        // The arguments arrive as JSON text inside a string. The "{}" fallback lacks the required
        // action, so parse_ops turns it down and the call is skipped.
        const std::string_view arguments = string_member(*function, "arguments", "{}");
        const nlohmann::json args = json::parse_json(arguments).value_or(nlohmann::json());
        auto parsed = parse_ops(args);
        // An unreadable call is dropped alone; operations from the other calls are kept.
        if (!parsed) continue;
        // Operations from several calls are joined in call order into one batch, so they can be
        // applied and checked against the limits together.
        std::move(parsed->begin(), parsed->end(), std::back_inserter(ops));
    }
    if (ops.empty()) return std::nullopt;
    return ops;
}

}  // namespace fennimar_utils::persona::memory
