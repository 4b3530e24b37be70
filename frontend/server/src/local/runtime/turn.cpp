/*
 * Runs one turn of a persona's conversation and turns what the model does into stored messages and
 * events. run_turn gathers tools, memory, contacts and the prompt, then compacts the session, and
 * only after that builds the history, because the summary and cut point decide where the history
 * begins. The model's output arrives through one sink, which streams snapshots of the growing
 * text, appends tool calls and results to the session, and ends the run by answering false.
 * Messages are appended to the caller's document in memory, so the caller has to save it
 * afterwards, also when the turn fails.
 */
#include "local/runtime/turn.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "fennimar_utils/http.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/persona/memory.hpp"
#include "fennimar_utils/time.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/runtime/compaction.hpp"
#include "local/runtime/detail_hook.hpp"
#include "local/runtime/files.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/runtime/prompt_inputs.hpp"
#include "local/tools/tool_list.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/runtime/stream_pacer.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tools::text_or;
using fennimar_utils::persona::prompt::CodingPosture;

namespace {

// Attachments and history images larger than this are not sent.
constexpr std::size_t kMaxImageBytes = 32u << 20;
// A session name with this ending belongs to a conversation; the part before it is the
// conversation's id.
constexpr std::string_view kConversationSuffix = "::conversation";

std::string new_message_id() { return "lm-" + boost::uuids::to_string(boost::uuids::random_generator()()); }

// Takes a pointer to member so that one function serves all three token counts. A count becomes
// null both when there is no usage at all and when the usage leaves that count out, so an unknown
// count is never stored as 0.
json count_value(const std::optional<agent::Usage>& usage, std::optional<std::uint64_t> agent::Usage::*member) {
    if (!usage || !((*usage).*member)) return nullptr;
    return *((*usage).*member);
}

std::optional<json> parse_object(const std::string& text) {
    // The look at the first character spares plain text a parse: "Done" is turned away here, while
    // " {\"a\":1}" goes on, since leading white space is trimmed for the test.
    if (!fennimar_utils::utf8::trim_white_space(text).starts_with('{')) return std::nullopt;
    auto parsed = fennimar_utils::json::parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// The "messages" array of a session document, if it has one.
const json* messages_of(const json& session) {
    // The pointer refers into the session, so it must not be used after the array is replaced or
    // the session is moved from.
    if (!session.is_object()) return nullptr;
    const auto it = session.find("messages");
    return it != session.end() && it->is_array() ? &*it : nullptr;
}

void send_event(SessionRuntime& session, SessionEvent event) { session.events->send(std::move(event)); }
// The text so far of message `id`: a listener that has not taken the last one yet gets this instead.
void send_snapshot(SessionRuntime& session, const std::string& id, SessionEvent event) {
    session.events->send_snapshot(id, std::move(event));
}
void send_final(SessionRuntime& session, const std::string& id, SessionEvent event) {
    session.events->send_final(id, std::move(event));
}

// The most one turn's answer (its text and reasoning) may grow to.
constexpr std::size_t kAnswerCeiling = 64u << 20;

// Wraps one message in the list form that listeners get for finished messages.
json delta(json message) { return json{{"type", "delta"}, {"messages", json::array({std::move(message)})}}; }

}  // namespace

void append_message(json& session, json message) {
    if (!session.is_object()) return;
    const auto messages = session.find("messages");
    if (messages == session.end() || !messages->is_array()) return;
    messages->push_back(std::move(message));
    // The count is read from the array instead of being raised by one, so a count that was out of
    // step is put right by the next append.
    session["message_count"] = messages->size();
}

json user_message(const fs::path& workspaces_root, const std::string& persona_id, const std::string& text,
                  const json& attachments) {
    // A record that fails a check below is skipped without an error: the user's text still reaches
    // the model, with the images that could be read.
    json images = json::array();
    if (attachments.is_array()) {
        for (const auto& record : attachments) {
            // Only a literal true marks an attachment for the model; a missing member, "true" as a
            // string or 1 does not.
            if (!record.is_object() || record.value("attach_pixels", json()) != true) continue;
            const std::string mime = text_or(record, "mime");
            if (mime.size() <= 5 || !mime.starts_with("image/")) continue;
            // workspace_path wins whenever it is present. If it is there but is no string the
            // record is skipped, and path is not tried instead.
            const auto path_member = record.contains("workspace_path") ? record.find("workspace_path")
                                                                       : record.find("path");
            if (path_member == record.end() || !path_member->is_string()) continue;
            // Leading slashes are dropped so the path counts from the persona's folder:
            // "//pics/a.png" becomes "pics/a.png".
            std::string_view path = path_member->get_ref<const std::string&>();
            while (path.starts_with('/')) path.remove_prefix(1);
            auto bytes = read_inside(workspaces_root / persona_id, path, kMaxImageBytes);
            if (!bytes) continue;
            // The media type starts out unset and is filled in only if the mime string equals one
            // of the four listed types. An image of another type is still added, without a media
            // type.
            agent::ImagePart image{std::move(*bytes), std::nullopt};
            for (const auto type : {agent::MediaType::Jpeg, agent::MediaType::Png, agent::MediaType::Gif,
                                    agent::MediaType::Webp})
                if (agent::mime_type(type) == mime) image.media_type = type;
            images.push_back(agent::image_content(image));
        }
    }
    // Without images the content stays a plain string; with at least one it becomes an array that
    // starts with the text part.
    if (images.empty()) return json{{"role", "user"}, {"content", text}};
    json content = json::array({json{{"type", "text"}, {"text", text}}});
    for (auto& image : images) content.push_back(std::move(image));
    return json{{"role", "user"}, {"content", std::move(content)}};
}

// Works in layers: the raw output is collected first, metadata is taken from the structured result
// and then from the output parsed as JSON, and last the shown text may be replaced for certain
// tools. Later layers overwrite earlier ones, so their order decides which value is stored.
ToolDisplay display_tool_result(const std::string& tool, const agent::ToolOutcome& outcome) {
    std::string output;
    const json* structured = nullptr;
    if (!outcome) {
        output = outcome.error().message;
    } else {
        // Text parts are joined with line breaks and other kinds of part are passed over. Parts
        // "a" and "b" give "a\nb".
        for (const auto& part : outcome->parts()) {
            if (const auto* text = std::get_if<agent::TextPart>(&part)) {
                if (!output.empty()) output += '\n';
                output += text->text;
            }
        }
        structured = outcome->structured();
        // With no text the structured result is written out as JSON, so the parse further down
        // sees the same members as it would in a text answer.
        if (output.empty() && structured) output = structured->dump();
    }
    std::string display = output;
    json metadata = json::object();
    if (structured && structured->is_object()) {
        if (const auto it = structured->find("file_attachment"); it != structured->end() && !it->is_null())
            metadata["file_attachment"] = *it;
        // A null is copied here and for viewed_media, whereas a null file_attachment is left out.
        if (const auto it = structured->find("inline_site"); it != structured->end()) metadata["inline_site"] = *it;
        if (const auto it = structured->find("viewed_media"); it != structured->end()) metadata["viewed_media"] = *it;
        const std::string text = text_or(*structured, "text");
        if (!text.empty() && display.empty()) display = text;
    }
    // Parses the raw output and not the display text, so the tool cases below can change display
    // without affecting what the later ones read.
    const auto parsed = parse_object(output);
    // The chat gets only the answer's "text" here, while the media description moves to the
    // metadata; otherwise the whole JSON would be shown as the message.
    if (tool == "image_view" && parsed && parsed->contains("viewed_media")) {
        metadata["viewed_media"] = (*parsed)["viewed_media"];
        display = text_or(*parsed, "text");
    }
    if (tool == "send_inline_site" && parsed && parsed->contains("inline_site")) {
        metadata["inline_site"] = (*parsed)["inline_site"];
        display = text_or(*parsed, "text", "Site panel sent.");
    }
    // Any tool's JSON answer may carry a file for the chat to show.
    if (parsed)
        if (const auto it = parsed->find("file_attachment"); it != parsed->end() && !it->is_null())
            metadata["file_attachment"] = *it;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kFixed = {{
        {"speak", "Spoke aloud."},
        {"send_file", "Sent a file."},
        {"image_view", "Done."},
        {"box_screenshot", "Screenshot captured."},
        {"box_image_view", "Done."},
        {"box_video_watch", "Done."},
    }};
    // For the listed tools a non-empty "description" in the JSON answer comes before the fixed
    // words. A speak answer of {"description":"Greeted"} shows "Greeted", and one of "ok" shows
    // "Spoke aloud."
    const auto fixed = std::find_if(kFixed.begin(), kFixed.end(), [&](const auto& row) { return row.first == tool; });
    if (fixed != kFixed.end()) {
        if (parsed) {
            const std::string description = text_or(*parsed, "description");
            if (!description.empty()) display = description;
        }
        // Equality with the raw output means that no step above chose a text of its own, so a text
        // taken from image_view's answer is kept.
        if (display == output) display = std::string(fixed->second);
    }
    // Empty metadata is stored as null, so a reader has to expect null or an object with at least
    // one member.
    return ToolDisplay{std::move(display), metadata.empty() ? json(nullptr) : std::move(metadata)};
}

namespace {

// No posture means that this is not a coding turn, which run_turn also uses to decide whether
// memory is read. For a coding persona everything except the exact value "build" gives Plan,
// including a missing member.
std::optional<CodingPosture> coding_posture(const json& persona, const json& session, bool group_conversation) {
    if (group_conversation || !prompt::is_coding(persona)) return std::nullopt;
    return text_or(session, "coding_posture") == "build" ? CodingPosture::Build : CodingPosture::Plan;
}

// The span the new summary covers, rendered for the memory reviewer.
void start_compaction_review(const TurnServices& services, const std::string& persona_id,
                             const std::string& session_id, const json& session) {
    if (!services.spawn_compaction_review) return;
    const std::string summary = text_or(session, "context_summary");
    const std::string cut_id = text_or(session, "context_cut_id");
    std::vector<json> span;
    if (const json* list = messages_of(session)) {
        const json& messages = *list;
        // If no message has the cut id, the span ends at the last message.
        std::size_t end = messages.size();
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].is_object() && messages[i].value("id", json()) == cut_id) {
                end = i + 1;
                break;
            }
        // Takes at most 16 messages, ending with the cut message. With the cut at index 40, end is
        // 41 and begin is 25; with end at 10, begin is 0, which also keeps the unsigned
        // subtraction from wrapping.
        const std::size_t begin = end > 16 ? end - 16 : 0;
        span.assign(messages.begin() + static_cast<std::ptrdiff_t>(begin),
                    messages.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // A count that is not stored as an unsigned number is reported as 0.
    const json turns = session.value("turn_count", json());
    services.spawn_compaction_review(persona_id, session_id, turns.is_number_unsigned() ? turns.get<std::uint64_t>() : 0,
                                     summary, fennimar_utils::persona::memory::build_review_digest(span));
}

// Rebuilds what the model is told of earlier turns: the summary, if there is one, then the user
// and assistant texts after the cut. Tool messages are left out, and so are the tool_calls of
// assistant messages; only their text is carried over.
json history_of(const fs::path& workspaces_root, const std::string& persona_id, const json& session) {
    json history = json::array();
    const json* list = messages_of(session);
    if (!list) return history;
    const json& messages = *list;
    std::size_t start = 0;
    // A cut id that matches no message leaves start at 0, so the history is sent whole. When it
    // matches index 4, the history begins at index 5, since the cut message itself is covered by
    // the summary.
    if (const json cut = session.value("context_cut_id", json()); cut.is_string())
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].is_object() && messages[i].value("id", json()) == cut) {
                start = i + 1;
                break;
            }
    if (const std::string summary = text_or(session, "context_summary"); !summary.empty())
        history.push_back(json{{"role", "user"}, {"content", fmt::format("Summary of the earlier conversation:\n{}", summary)}});
    for (std::size_t i = start; i < messages.size(); ++i) {
        const json& message = messages[i];
        if (!message.is_object()) continue;
        const json role = message.value("role", json());
        const json content = message.value("content", json());
        if (!role.is_string() || !content.is_string()) continue;
        // An assistant message that only called a tool has empty content and is dropped here.
        if (fennimar_utils::utf8::trim_white_space(content.get_ref<const std::string&>()).empty()) continue;
        if (role == "assistant") {
            history.push_back(json{{"role", "assistant"}, {"content", content}});
        } else if (role == "user") {
            // Images are read from disk again for each turn, so a file that has since been deleted
            // drops out of the history while its message stays.
            const json attachments = message.value("image_attachments", json::array());
            history.push_back(user_message(workspaces_root, persona_id, content.get<std::string>(), attachments));
        }
    }
    return history;
}

}  // namespace

asio::awaitable<fennimar_utils::Status> run_turn(TurnInput input) {
    auto& runtime = *input.runtime;
    // A reference to the caller's document, which must outlive this coroutine.
    json& session = *input.session;
    const auto services = runtime.services();
    const std::string persona_id = text_or(input.persona, "id");
    const std::string model = text_or(input.persona, "model");
    const fs::path workspaces_root = runtime.workspaces_root();
    const fs::path persona_folder = workspaces_root / persona_id;
    Workspace workspace(runtime.store(), persona_id, workspaces_root, runtime.blobs_root());
    const std::string voice = text_or(input.persona, "tts_voice", "af_heart");

    const std::string session_name = text_or(session, "name");
    std::optional<std::string> conversation_id;
    // "team::conversation" gives the id "team". A name that is only the suffix gives an empty id,
    // which still counts as a conversation because the optional is set.
    if (session_name.size() >= kConversationSuffix.size() && session_name.ends_with(kConversationSuffix))
        conversation_id = session_name.substr(0, session_name.size() - kConversationSuffix.size());
    const std::string conversation_name = text_or(session, "conversation_name");
    const bool group_selected = runtime.workspace_mode(persona_id, input.session_id) == "group";
    const auto posture = coding_posture(input.persona, session, conversation_id.has_value());

    std::vector<agent::Tool> tools;
    // Without a catalogue the turn runs with no tools; if building them fails, the turn ends here,
    // before the model is called.
    if (services->catalogue) {
        tools::ToolContext context{workspace,        voice,           input.session_id,
                                   input.persona,    conversation_id, conversation_name,
                                   group_selected,   posture == CodingPosture::Plan,
                                   nullptr,          input.runtime};
        FU_CO_TRY(tools, tools::build_tools(*services->catalogue, std::move(context)));
    }

    // Coding turns get an empty memory in their prompt.
    const std::string memory = posture ? std::string() : read_memory(persona_folder);
    const auto skill_pairs = co_await skills::prompt_skill_pairs(runtime.store(), workspaces_root, input.persona);
    const auto roster = co_await load_contact_rosters(*services, input.persona);
    std::optional<fennimar_utils::persona::call::CallPrompt> call;
    if (services->call_prompt_for) call = services->call_prompt_for(persona_id, input.session_id);

    agent::AgentSpec spec;
    spec.preamble = prompt::build(input.persona, memory, roster, skill_pairs, call, posture);
    spec.tools = std::move(tools);
    spec.max_model_calls = services->max_model_calls;
    spec.hooks.push_back(std::make_shared<DetailHook>(persona_id, input.session_id, persona_folder, runtime.store()));

    // Has to run before history_of, which reads the summary and cut id. A failed compaction does
    // not end the turn; it goes on with the session as it is.
    auto compacted = co_await compact_session(runtime, persona_id, input.persona, session, false);
    if (compacted && *compacted && session_name.find("::") == std::string::npos)
        start_compaction_review(*services, persona_id, input.session_id, session);

    // Both messages are built before the model client, from the session as compaction left it.
    json history = history_of(workspaces_root, persona_id, session);
    json prompt_message = user_message(workspaces_root, persona_id, input.text, input.attachments);

    auto executor = co_await asio::this_coro::executor;
    agent::ChatClient client(
        fennimar_utils::http::HttpClient(executor, fmt::format("{}/api/web/personas/{}", runtime.server_url(), persona_id)),
        services->api_key, model);

    // One id serves all streaming snapshots and the final message, so a listener can match them.
    // Messages that carry tool calls get ids of their own.
    const std::string message_id = new_message_id();
    // The current model call's text and reasoning so far, shared with the
    // events that show them: the turn holds them once, however many listeners.
    std::shared_ptr<const GrowingText> text;
    std::shared_ptr<const GrowingText> reasoning;
    std::string final_output;
    std::optional<agent::Usage> usage;
    std::optional<std::string> error;
    SessionRuntime& events = *input.session_runtime;

    // A null pointer means nothing has arrived since the start or since the last tool call, and
    // counts as length 0.
    const auto length = [](const std::shared_ptr<const GrowingText>& t) { return t ? t->size() : 0; };
    // `head` with the texts as far as they are now.
    const auto shown = [&](json head) {
        // The length is fixed together with the pointer, so a message shows the text up to this
        // moment even if the shared text grows afterwards.
        StreamedMessage message{std::move(head), TextPrefix{text, length(text)}, std::nullopt};
        if (length(reasoning) > 0) message.reasoning = TextPrefix{reasoning, length(reasoning)};
        return message;
    };
    // The stored form needs its own copy of the text, because the session document is plain JSON
    // and cannot refer to the shared buffer.
    const auto stored_form = [](const StreamedMessage& message) {
        json stored = message.head;
        stored["content"] = message.content.copy();
        stored["reasoning"] = message.reasoning ? json(message.reasoning->copy()) : json(nullptr);
        return stored;
    };
    StreamPacer pacer;
    bool over_ceiling = false;
    // Past the ceiling the answer stops where it is; false ends the run.
    const auto within_ceiling = [&] {
        // Text and reasoning count together, as they stand since the last tool call. 40 MiB of
        // text with 25 MiB of reasoning makes 65 and stops the run; exactly 64 MiB still goes on.
        over_ceiling = length(text) + length(reasoning) > kAnswerCeiling;
        return !over_ceiling;
    };
    const auto stream_on = [&] {
        // The pacer decides from the total length and the time whether a snapshot goes out now.
        // One that is held back loses nothing, since the next snapshot holds the whole text so
        // far.
        if (!pacer.due(length(text) + length(reasoning), StreamPacer::Clock::now())) return;
        send_snapshot(events, message_id,
                      shown(json{{"id", message_id}, {"role", "assistant"}, {"created_at", services->now_seconds()}}));
    };
    // Captures the locals of run_turn by reference, which holds because run_agent is awaited in
    // the same frame. The stop flag is looked at before each item, so an interrupted turn ends at
    // the next item and keeps what has streamed.
    agent::AgentSink sink = [&](agent::AgentItem item) -> asio::awaitable<bool> {
        if (events.interrupted->load()) co_return false;
        if (auto* piece = std::get_if<agent::TextDelta>(&item)) {
            // so_far is the whole text up to now, so the pointer is replaced and nothing is
            // appended.
            text = piece->so_far;
            if (!within_ceiling()) co_return false;
            stream_on();
        } else if (auto* thought = std::get_if<agent::ReasoningDelta>(&item)) {
            reasoning = thought->so_far;
            if (!within_ceiling()) co_return false;
            stream_on();
        } else if (auto* call_item = std::get_if<agent::ToolCallItem>(&item)) {
            // The text streamed before a tool call is stored with that call. The message must be
            // built before the resets below, as it takes its own hold on the texts; a second call
            // straight after the first then has empty content and not the same text again.
            auto message = shown(json{{"id", new_message_id()},
                                      {"role", "assistant"},
                                      {"tool_calls", json::array({json{{"id", call_item->call.id},
                                                                       {"type", "function"},
                                                                       {"function", json{{"name", call_item->call.name},
                                                                                         {"arguments", call_item->call.arguments}}}}})},
                                      {"created_at", services->now_seconds()}});
            text.reset();
            reasoning.reset();
            // The lengths begin again at zero, so the pacer has to forget the earlier ones as
            // well.
            pacer.reset();
            // Stored first, because the next line moves the message into the event.
            append_message(session, stored_form(message));
            send_event(events, std::move(message));
        } else if (auto* result = std::get_if<agent::ToolResultItem>(&item)) {
            auto display = display_tool_result(result->call.name, result->outcome);
            json message{{"id", new_message_id()},
                         {"role", "tool"},
                         {"tool_name", result->call.name},
                         {"tool_call_id", result->call.id},
                         {"content", std::move(display.content)},
                         {"tool_metadata", std::move(display.metadata)},
                         {"created_at", services->now_seconds()}};
            append_message(session, message);
            send_event(events, delta(std::move(message)));
        } else if (auto* final = std::get_if<agent::FinalResponse>(&item)) {
            // Kept apart from the streamed text; which of the two is stored is decided after the
            // run.
            final_output = std::move(final->text);
            usage = final->usage;
        } else if (auto* failure = std::get_if<agent::StreamError>(&item)) {
            error = std::move(failure->message);
            co_return false;
        }
        co_return true;
    };
    co_await agent::run_agent(client, spec, std::move(history), std::move(prompt_message), sink);

    // On a failed stream no final message is stored, but tool calls and results appended before
    // the failure stay in the session.
    if (error) co_return fennimar_utils::err(std::move(*error));
    auto final_message = shown(json{{"id", message_id},
                                    {"role", "assistant"},
                                    {"prompt_tokens", count_value(usage, &agent::Usage::prompt_tokens)},
                                    {"completion_tokens", count_value(usage, &agent::Usage::completion_tokens)},
                                    {"total_tokens", count_value(usage, &agent::Usage::total_tokens)},
                                    {"created_at", services->now_seconds()}});
    text.reset();
    reasoning.reset();
    // The model's whole text, or what streamed when it was stopped at the ceiling.
    std::string final_text = final_output.empty() || over_ceiling ? final_message.content.copy() : std::move(final_output);
    // A blank answer adds no message and brings no notification or push, yet the turn succeeds.
    if (fennimar_utils::utf8::trim_white_space(final_text).empty()) co_return fennimar_utils::Status{};
    // An own copy of at most 200 characters, taken now because final_text is moved into the stored
    // message below.
    const std::string notice(fennimar_utils::utf8::take_chars(final_text, 200));
    // The event shows the streamed text, which is the stored one; a text that
    // differs goes out as it is stored.
    const bool same_text = final_text.size() == final_message.content.length;
    // The head is copied, not moved, because final_message may still be sent as the event.
    json stored = final_message.head;
    stored["content"] = std::move(final_text);
    stored["reasoning"] = final_message.reasoning ? json(final_message.reasoning->copy()) : json(nullptr);
    append_message(session, std::move(stored));
    // After the append the last element is the message just stored. If the session has no usable
    // messages array there is none, and the event carries null in its place.
    const json* messages = messages_of(session);
    // It takes the place of a streaming snapshot of its message that a listener has not taken.
    if (messages && !messages->empty() && same_text) send_final(events, message_id, std::move(final_message));
    else send_final(events, message_id, delta(messages && !messages->empty() ? messages->back() : json(nullptr)));

    // Without a way to ask, the window counts as focused, so no notification is shown. The push
    // below does not depend on focus.
    const bool focused = services->window_focused ? services->window_focused() : true;
    if (!focused && services->notify_message)
        services->notify_message(json{{"title", text_or(input.persona, "name", "Persona")},
                                      {"body", notice},
                                      {"route", fmt::format("personas/{}/chat/{}", persona_id, input.session_id)},
                                      {"tag", fmt::format("persona:{}", persona_id)}});
    if (services->spawn_push) services->spawn_push(runtime.store(), persona_id);
    // Comes last so that the cut answer is already stored and sent; the caller then records the
    // error beside it.
    if (over_ceiling)
        co_return fennimar_utils::err(fmt::format(
            "the answer passed {} bytes and was stopped there; the text so far is kept", kAnswerCeiling));
    co_return fennimar_utils::Status{};
}

}  // namespace velantrine::server::local
