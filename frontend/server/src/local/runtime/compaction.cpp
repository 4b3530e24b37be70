/*
 * Decides how many of a session's oldest messages to fold into a summary, asks the model for that
 * summary over HTTP and records it. compaction_cut is plain arithmetic on content sizes;
 * compact_session runs the cheap checks, fetches the model's context length, builds the
 * transcript, sends it and stores the outcome. The session carries the state from one run to the
 * next: context_cut_id marks the last message the summary covers. Both members are written after
 * the reply has proved usable, so a failed request leaves the session as it was.
 */
#include "local/runtime/compaction.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>

#include "fennimar_utils/curl.hpp"
#include "fennimar_utils/json.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"

namespace velantrine::server::local {

namespace asio = boost::asio;
using nlohmann::json;
using fennimar_utils::err;

namespace {

constexpr std::size_t kMinMessages = 4;
constexpr double kContextShare = 0.85;
// Takes over from the share once the context length passes about 352941, since 0.85 of that is
// 300000.
constexpr std::uint64_t kBudgetCap = 300000;

std::size_t content_bytes(const json& message) {
    if (!message.is_object()) return 0;
    const auto it = message.find("content");
    return it != message.end() && it->is_string() ? it->get_ref<const std::string&>().size() : 0;
}

// A message without a string role is presented as the user's, and one without string content
// becomes a line with no text after the role.
std::string line_of(const json& message) {
    std::string role = "user";
    std::string content;
    if (message.is_object()) {
        if (const auto it = message.find("role"); it != message.end() && it->is_string()) role = it->get<std::string>();
        if (const auto it = message.find("content"); it != message.end() && it->is_string())
            content = it->get<std::string>();
    }
    return fmt::format("{}: {}", role, content);
}

// Index just after the message whose "id" is the cut id; 0 when none is.
std::size_t after_cut(const json& messages, const json& cut_id) {
    // Without this test a null cut id would equal the null default of the first message that has
    // no id.
    if (!cut_id.is_string()) return 0;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].is_object() && messages[i].value("id", json()) == cut_id) return i + 1;
    return 0;
}

}  // namespace

std::size_t compaction_cut(const json& messages, std::uint64_t context_length, bool force) {
    if (!messages.is_array() || messages.size() < kMinMessages) return 0;
    std::uint64_t total = 0;
    for (const auto& message : messages) total += content_bytes(message);
    // A context length of 8192 gives 6963.2, cut down to 6963.
    const auto budget = static_cast<std::uint64_t>(
        std::min(static_cast<double>(context_length) * kContextShare, static_cast<double>(kBudgetCap)));
    // With a budget of 6963, 27846 bytes give 6961 and are left alone, while 27852 give 6963 and
    // go on.
    if (!force && total / 4 < budget) return 0;
    // The newest messages may keep a third of the budget, times 4 to compare with bytes: 6963
    // gives 4 * 2321 = 9284. The budget is at most 300000, so the narrowing loses nothing.
    const std::uint64_t keep = 4 * static_cast<std::uint64_t>(static_cast<std::uint32_t>(budget) / 3);
    // A forced call can get here with a small conversation, and the unsigned subtraction below
    // would wrap around if total were less than keep.
    if (total <= keep) return 0;
    const std::uint64_t remove = total - keep;
    std::uint64_t sum = 0;
    std::size_t cut = 0;
    // Whole messages go, oldest first, until at least `remove` bytes are covered: for eight
    // messages of 4000 bytes, 32000 - 9284 = 22716 is reached at the sixth with 24000, so the cut
    // is 6.
    while (cut < messages.size()) {
        sum += content_bytes(messages[cut]);
        ++cut;
        if (sum >= remove) break;
    }
    // Something has to stay after the cut, so nothing is compacted when it takes the last message
    // to reach the size.
    return cut == messages.size() ? 0 : cut;
}

asio::awaitable<fennimar_utils::Result<bool>> compact_session(const LocalRuntime& runtime,
                                                              const std::string& persona_id, const json& persona,
                                                              json& session, bool force) {
    if (!session.is_object()) co_return false;
    const auto list = session.find("messages");
    // The length is tested here too, so that a short session does not cost a lookup of the context
    // length.
    if (list == session.end() || !list->is_array() || list->size() < kMinMessages) co_return false;
    // Setting the two members below leaves this element where it is.
    const json& messages = *list;
    const json model = persona.is_object() ? persona.value("model", json()) : json();
    if (!model.is_string() || model.get_ref<const std::string&>().empty()) co_return false;
    const auto services = runtime.services();
    const auto context_length = co_await tools::model_context_length(services->model_list, model.get<std::string>());
    const std::size_t cut = compaction_cut(messages, context_length, force);
    if (cut == 0) co_return false;
    // Only what the previous summary does not hold yet is sent again.
    const std::size_t from = after_cut(messages, session.value("context_cut_id", json()));
    // A cut no further along than `from` would leave the transcript without new messages and could
    // move the cut id back.
    if (cut <= from) co_return false;

    std::string transcript;
    const json previous = session.value("context_summary", json());
    // When the old cut id is not found, `from` is 0 and the transcript starts over at the first
    // message, so the old summary is left out.
    if (from > 0 && previous.is_string() && !previous.get_ref<const std::string&>().empty())
        transcript = fmt::format("Summary of the earlier conversation:\n{}\n", previous.get<std::string>());
    for (std::size_t i = from; i < cut; ++i) {
        if (i > from) transcript += '\n';
        transcript += line_of(messages[i]);
    }

    const json body{{"model", model},
                    {"stream", false},
                    {"messages", json::array({json{{"role", "system"}, {"content", kSummarizerPrompt}},
                                              json{{"role", "user"}, {"content", transcript}}})}};
    fennimar_utils::http::CurlClient client(co_await asio::this_coro::executor);
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/api/web/personas/{}/chat/completions", runtime.server_url(), persona_id);
    request.headers = {{"content-type", "application/json"}};
    request.body = body.dump();
    request.total_timeout = std::chrono::seconds(120);
    request.no_proxy = true;
    auto reply = co_await client.send(std::move(request), tools::kRouteReplyLimit);
    if (!reply)
        co_return std::unexpected(fennimar_utils::NetError::from_text(
            fmt::format("summarize: {}", reply.error().message.value_or(reply.error().to_string()))));
    if (reply->status < 200 || reply->status > 299) co_return err("summarizer request failed");
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed)
        co_return std::unexpected(fennimar_utils::NetError::from_text(
            fmt::format("summarize body: {}", parsed.error().message.value_or(parsed.error().to_string()))));
    // Stays null when the reply has another shape than choices[0].message.content, so the one
    // check below answers for all such replies.
    json content;
    if (const auto choices = parsed->is_object() ? parsed->find("choices") : parsed->end();
        parsed->is_object() && choices != parsed->end() && choices->is_array() && !choices->empty()) {
        const json& message = (*choices)[0].is_object() ? (*choices)[0].value("message", json()) : json();
        if (message.is_object()) content = message.value("content", json());
    }
    if (!content.is_string() || content.get_ref<const std::string&>().empty()) co_return err("summarizer returned no text");

    // A message without an id stores null here, which makes the next run start from the first
    // message.
    const json cut_id = messages[cut - 1].is_object() ? messages[cut - 1].value("id", json()) : json();
    session["context_summary"] = content;
    session["context_cut_id"] = cut_id;
    const json id = session.value("id", json());
    if (runtime.store() && id.is_string()) {
        // Changes two members of the stored document instead of writing this copy over it, so
        // messages saved while the model was answering are not overwritten from here.
        LocalStore::Merge merge = [content, cut_id](json& stored) {
            stored["context_summary"] = content;
            stored["context_cut_id"] = cut_id;
        };
        auto saved = co_await runtime.store()->update_session(persona_id, id.get<std::string>(), std::move(merge));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return true;
}

}  // namespace velantrine::server::local
