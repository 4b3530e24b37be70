/*
 * Turns tool calls into HTTP requests to the studio backend and turns the replies into text for
 * the agent. The image, video and music handlers share one path: check the arguments, upload
 * workspace references one by one for their artifact ids, build a JSON body, then post it as a
 * job. The job's id comes back in the reply text and is the input of a later poll, which downloads
 * a finished artifact into the workspace. Model lists go another way, from the in-process
 * catalogue through a per-kind filter to printed lines. No state is kept between calls here, so a
 * submission and its polls are tied together by the job id alone.
 */
#include "local/tools/studio_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>

#include "backend/forwarding.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/number_text.hpp"
#include "fennimar_utils/url.hpp"
#include "fennimar_utils/utf8.hpp"
#include "local/tools/deliver_tools.hpp"
#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

namespace asio = boost::asio;
using agent::FailureKind;
using agent::ToolOutcome;
using agent::ToolResult;
using fennimar_utils::number_text::fixed;
using media::invalid;
using media::other;
using nlohmann::json;

namespace {

// A JSON integer (not a number with a point) as a signed 64-bit value.
std::optional<std::int64_t> whole_number(const json* value) {
    // The test is on the JSON type, not on the value: 2 passes, while 2.0 and "2" give none.
    if (!value || !value->is_number_integer()) return std::nullopt;
    // The library stores signed and unsigned integers apart, and an unsigned one can exceed the
    // signed range. Reading it as unsigned first lets 9223372036854775808 be turned away instead
    // of wrapping to a negative number.
    if (value->is_number_unsigned()) {
        const auto n = value->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    return value->get<std::int64_t>();
}
// A whole number of at least `least`.
std::optional<std::int64_t> whole_at_least(const json* value, std::int64_t least) {
    auto n = whole_number(value);
    // Too small a number is treated like an absent one, so callers have a single case to handle:
    // with `least` 1, both 0 and a missing value give none.
    return n && *n >= least ? n : std::nullopt;
}

// Only the empty string is dropped. White space counts as content here, so a resolution of " "
// still goes into the body, unlike in non_blank.
std::optional<std::string> non_empty(const json& args, std::string_view name) {
    auto text = string_member(args, name);
    return text && !text->empty() ? text : std::nullopt;
}
// White space decides whether the text counts, but the text is returned untrimmed, so a path keeps
// its outer spaces. prompt_of does its own trimming for that reason.
std::optional<std::string> non_blank(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    return fennimar_utils::utf8::trim_white_space(text).empty() ? std::nullopt : std::optional<std::string>(text);
}

// A string that reads whole as a floating-point number.
std::optional<double> price(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    double out = 0;
    const auto* end = text.data() + text.size();
    // from_chars stops at the first character it can't use and still reports success, so the end
    // pointer is compared too: "0.04" is a price, "0.04 USD" is not. It ignores the locale, so the
    // decimal sign is the point on any machine.
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty() ? std::optional<double>(out) : std::nullopt;
}

// ---- Jobs ----

struct JobKind {
    // Appended to the base address as it stands, so it has to begin with a slash.
    std::string_view path;
    // Opens the sentences shown to the agent, hence the capital letter.
    std::string_view label;
    // Quoted in the success text as the `kind` to poll with, so it has to be a value that
    // result_kind knows.
    std::string_view kind;
};
constexpr JobKind kImageJob{"/api/web/images", "Image", "image"};
constexpr JobKind kVideoJob{"/api/web/videos", "Video", "video"};
constexpr JobKind kMusicJob{"/api/web/music", "Music", "music"};

// The last step of the three generate handlers. Arguments are taken by value because the coroutine
// suspends during the post and must own what it uses afterwards; the views inside `job` point at
// string literals, which live as long as the program.
asio::awaitable<ToolOutcome> submit_studio_job(std::string base, json body, std::string persona_id, JobKind job) {
    fennimar_utils::http::Headers headers;
    headers.emplace_back("X-Persona-Id", std::move(persona_id));
    auto reply =
        co_await media::post_json(base + std::string(job.path), body, std::move(headers), std::chrono::seconds(60));
    // No reply at all is a Network failure, while a reply with an error status, below, is an Other
    // failure that carries the backend's own `error` text.
    if (!reply) co_return media::failure(FailureKind::Network, "studio submit: " + media::client_error(reply.error()));
    // The body is parsed before the status is looked at because both outcomes read from it. An
    // empty or unreadable body leaves the members absent, and the fallbacks below fill in.
    const json answer = json_or_null(fennimar_utils::http::JsonKind::JobAnswer, reply->body);
    if (!fennimar_utils::http::is_2xx(reply->status))
        co_return other(fmt::format("{} generation failed. The job was not submitted. {}", job.label,
                                    string_member(answer, "error").value_or("")));
    // A 2xx reply counts as submitted even when it lacks members: "{}" is shown with an empty
    // job_id and the status "pending".
    co_return ToolResult::text(fmt::format(
        "{} generation job submitted. job_id: \"{}\". status: \"{}\". Poll with studio_get_job (kind: \"{}\") to get "
        "the result.",
        job.label, string_member(answer, "id").value_or(""), string_member(answer, "status").value_or("pending"),
        job.kind));
}

// Gives the trimmed prompt, or none when nothing is left: " \n a cat \n" becomes "a cat". The
// handlers call this first, so a missing prompt ends the call before any upload.
std::optional<std::string> prompt_of(const json& args) {
    auto prompt = non_blank(member(args, "prompt"));
    if (!prompt) return std::nullopt;
    // The trimmed view points into the local `prompt`, so it is copied into a string of its own
    // before the function returns.
    return std::string(fennimar_utils::utf8::trim_white_space(*prompt));
}

// Arguments that are copied under the same name. A key missing from these lists doesn't reach the
// backend, so a new text option has to be added here.
constexpr const char* kImageTexts[] = {"model", "resolution", "aspect_ratio"};
constexpr const char* kVideoTexts[] = {"model", "resolution", "aspect_ratio", "previous_job_id"};
// A list of one, so that copy_texts can apply the same rules to it; it is kept apart from
// kVideoTexts because it depends on another argument.
constexpr const char* kEditMode[] = {"edit_mode"};
constexpr const char* kMusicTexts[] = {"lyrics", "task_type", "vocal_language", "key_scale", "time_signature", "model"};
// Copied as whole numbers with no lower bound: an `n` of -1 is passed on, while a `duration` of
// 2.5 is left out.
constexpr const char* kMusicNumbers[] = {"duration", "bpm", "n", "seed"};
// The order matters: entries from both lists end up in one array, the video clips before the
// audio.
constexpr const char* kClipLists[] = {"video_references", "audio_references"};

// An absent, empty or non-string argument adds no key at all, so the backend sees it as not given
// rather than as an empty value.
void copy_texts(const json& args, json& body, std::span<const char* const> names) {
    for (const char* name : names)
        if (auto text = non_empty(args, name)) body[name] = std::move(*text);
}

asio::awaitable<ToolOutcome> generate_image(Workspace workspace, std::string base, json args) {
    auto prompt = prompt_of(args);
    if (!prompt) co_return invalid("Error: studio_generate_image requires a non-empty 'prompt'");
    json body = json::object();
    body["prompt"] = std::move(*prompt);
    copy_texts(args, body, kImageTexts);
    // Unlike the prompt, an unusable `n` (0, -1 or 2.0) is dropped silently and the job goes out
    // without it.
    if (auto n = whole_at_least(member(args, "n"), 1)) body["n"] = *n;
    // Any JSON number will do, and reading it as a double makes an integer 1 go out as 1.0.
    if (const json* strength = member(args, "reference_strength"); strength && strength->is_number())
        body["reference_strength"] = strength->get<double>();
    json references = json::array();
    if (const json* list = member(args, "references"); list && list->is_array())
        for (const auto& element : *list) {
            auto path = non_blank(&element);
            // Elements that are not strings, or are blank, are passed over: of "a.png", 5, "  "
            // and "b.png" two are uploaded, in that order.
            if (!path) continue;
            auto id = co_await upload_reference_id(workspace, base, std::move(*path));
            // The first failed upload ends the call with its own error, so no job is submitted
            // with part of its references.
            if (!id) co_return std::unexpected(std::move(id.error()));
            json reference = json::object();
            reference["artifact_id"] = std::move(*id);
            references.push_back(std::move(reference));
        }
    // The key is added only when something was uploaded; an empty list is not sent.
    if (!references.empty()) body["input_references"] = std::move(references);
    co_return co_await submit_studio_job(base, std::move(body), workspace.persona_id(), kImageJob);
}

asio::awaitable<ToolOutcome> generate_video(Workspace workspace, std::string base, json args) {
    auto prompt = prompt_of(args);
    if (!prompt) co_return invalid("Error: studio_generate_video requires a non-empty 'prompt'");
    // Required here, while in generate_music a duration is optional. 5.0 and "5" fail as 0 does,
    // since only a JSON integer counts, and the check stands before the uploads so that a refused
    // call sends nothing.
    const auto duration = whole_at_least(member(args, "duration"), 1);
    if (!duration) co_return invalid("Error: studio_generate_video requires a 'duration' in seconds (>= 1)");
    json body = json::object();
    body["prompt"] = std::move(*prompt);
    body["duration"] = *duration;
    copy_texts(args, body, kVideoTexts);
    // An edit mode has meaning only beside an earlier job, so it is looked up after kVideoTexts
    // has been copied: without a usable previous_job_id the argument is ignored.
    if (body.contains("previous_job_id")) copy_texts(args, body, kEditMode);

    json frames = json::array();
    if (const json* list = member(args, "references"); list && list->is_array())
        for (const auto& element : *list) {
            auto path = non_blank(&element);
            if (!path) continue;
            // Counts accepted frames, not list elements, so blanks among the references don't use
            // up a place. The check comes before the upload of the third image, by which time the
            // first two have already gone up.
            if (frames.size() == 2)
                co_return invalid("Error: at most two image references are supported (first and last frame).");
            auto id = co_await upload_reference_id(workspace, base, std::move(*path));
            if (!id) co_return std::unexpected(std::move(id.error()));
            json frame = json::object();
            frame["artifact_id"] = std::move(*id);
            // The role follows from the position and has to be read before the push below: the
            // list is empty for the first image and holds one for the second. A single reference
            // is therefore a first frame.
            frame["frame_type"] = frames.empty() ? "first_frame" : "last_frame";
            frames.push_back(std::move(frame));
        }
    if (!frames.empty()) body["frame_images"] = std::move(frames);

    json inputs = json::array();
    for (const char* list_name : kClipLists) {
        const json* list = member(args, list_name);
        if (!list || !list->is_array()) continue;
        for (const auto& element : *list) {
            // A clip has to be an object with a `path`; a bare string such as "clip.mp4" is
            // skipped, unlike in the image references.
            auto path = element.is_object() ? non_blank(member(element, "path")) : std::nullopt;
            if (!path) continue;
            auto id = co_await upload_reference_id(workspace, base, std::move(*path));
            if (!id) co_return std::unexpected(std::move(id.error()));
            json reference = json::object();
            reference["artifact_id"] = std::move(*id);
            reference["role"] = "reference";
            const json* start = member(element, "start");
            const json* end = member(element, "end");
            // The range is sent whole or not at all. A clip with a `start` of 1 and no `end` is
            // still attached, but without either bound.
            if (start && end && start->is_number() && end->is_number()) {
                reference["start"] = start->get<double>();
                reference["end"] = end->get<double>();
            }
            inputs.push_back(std::move(reference));
        }
    }
    if (!inputs.empty()) body["input_references"] = std::move(inputs);
    co_return co_await submit_studio_job(base, std::move(body), workspace.persona_id(), kVideoJob);
}

asio::awaitable<ToolOutcome> generate_music(Workspace workspace, std::string base, json args) {
    auto prompt = prompt_of(args);
    if (!prompt) co_return invalid("Error: studio_generate_music requires a non-empty 'prompt'");
    json body = json::object();
    body["prompt"] = std::move(*prompt);
    copy_texts(args, body, kMusicTexts);
    for (const char* name : kMusicNumbers)
        if (auto n = whole_number(member(args, name))) body[name] = *n;
    // One path rather than a list, and its id goes under a key of its own instead of into
    // `input_references`.
    if (auto reference = non_empty(args, "reference")) {
        auto id = co_await upload_reference_id(workspace, base, std::move(*reference));
        if (!id) co_return std::unexpected(std::move(id.error()));
        body["reference_artifact_id"] = std::move(*id);
    }
    co_return co_await submit_studio_job(base, std::move(body), workspace.persona_id(), kMusicJob);
}

// ---- Model lists ----

std::vector<std::string> strings_in(const json* list) {
    std::vector<std::string> out;
    if (list && list->is_array())
        for (const auto& element : *list)
            if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        // The separator depends on the output so far being non-empty, which keeps it from leading
        // the text.
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// True only for a real JSON true; "yes" and 1 count as false, as does an absent member.
bool flag(const json& record, std::string_view name) {
    const json* value = member(record, name);
    return value && value->is_boolean() && value->get<bool>();
}

// One list line of a model record of kind `kind`; none when it does not belong.
std::optional<std::string> model_line(const json& record, const std::string& kind) {
    // A record may belong to several kinds and then shows up in each of their lists. Something
    // that isn't an object has no kinds and drops out here.
    const auto kinds = strings_in(member(record, "kinds"));
    if (std::ranges::find(kinds, kind) == kinds.end()) return std::nullopt;
    const auto id = string_member(record, "id");
    if (!id || id->empty()) return std::nullopt;

    // The parts are gathered in display order and joined at the end, so a part that is absent
    // leaves no stray separator. Without a name the line starts like "img-b ()".
    std::vector<std::string> parts{fmt::format("{} ({})", *id, string_member(record, "name").value_or(""))};
    // Zero is accepted here, whereas -1 and 4.0 count as absent.
    const auto count = [&](const char* name) { return whole_at_least(member(record, name), 0); };
    const auto max_n = count("max_n");
    const auto min_duration = count("min_duration");
    const auto max_duration = count("max_duration");
    const auto durations = [&] {
        // Both bounds are needed: 2 and 8 print as "2-8s", a minimum alone prints nothing.
        if (min_duration && max_duration) parts.push_back(fmt::format("{}-{}s", *min_duration, *max_duration));
    };
    const auto lists = [&] {
        if (auto r = strings_in(member(record, "supported_resolutions")); !r.empty())
            parts.push_back("resolutions: " + joined(r, ", "));
        if (auto r = strings_in(member(record, "supported_aspect_ratios")); !r.empty())
            parts.push_back("ratios: " + joined(r, ", "));
    };
    // Video and music are both priced by the second.
    const std::string unit = kind == "image" ? "image" : "second";
    // Finds the cheapest SKU whose price is a string that reads as a number. With "0.08", "0.04"
    // and the JSON number 0.01 the result is 0.04, because price refuses values that aren't
    // strings.
    const auto lowest = [&] {
        std::optional<double> low;
        if (const json* skus = member(record, "pricing_skus"); skus && skus->is_object())
            for (const auto& [name, value] : skus->items())
                if (auto p = price(&value); p && (!low || *p < *low)) low = p;
        if (low) parts.push_back(fmt::format("from ${}/{}", fixed(*low, 2), unit));
    };

    if (kind == "image") {
        if (max_n) parts.push_back(fmt::format("max {} image(s)", *max_n));
        if (flag(record, "supports_seed")) parts.push_back("seed supported");
        lists();
    } else if (kind == "video") {
        durations();
        if (flag(record, "supports_audio")) parts.push_back("audio supported");
        if (flag(record, "supports_seed")) parts.push_back("seed supported");
        lists();
    } else {
        durations();
        if (max_n) parts.push_back(fmt::format("max {} track(s)", *max_n));
        std::vector<std::string> features;
        if (flag(record, "supports_lyrics")) features.push_back("lyrics");
        if (flag(record, "supports_instrumental")) features.push_back("instrumental");
        if (flag(record, "supports_reference_audio")) features.push_back("reference audio");
        if (!features.empty()) parts.push_back(joined(features, "/"));
        if (auto tasks = strings_in(member(record, "task_types")); !tasks.empty())
            parts.push_back("tasks: " + joined(tasks, ", "));
        const json* pricing = member(record, "pricing");
        // Each level may be missing, so the null pointer is carried down to price, which answers
        // none for it.
        const json* music = pricing ? member(*pricing, "music") : nullptr;
        if (auto per_second = price(music ? member(*music, "per_second") : nullptr))
            parts.push_back(fmt::format("from ${}/second", fixed(*per_second, 2)));
        lists();
    }
    // Runs for every kind, so a music model with both a per-second price and SKUs shows two "from"
    // parts, the SKU one last.
    lowest();
    return "- " + joined(parts, " \u00b7 ");
}

asio::awaitable<ToolOutcome> list_models(std::string kind) {
    // The same in-process fetch the key-protected catalogue route uses.
    auto catalogue = co_await backend::models::model_catalogue();
    if (!catalogue)
        co_return media::failure(FailureKind::Network,
                                 "models: " + catalogue.error().message.value_or(catalogue.error().to_string()));
    constexpr const char* kNone = "No models are currently available.";
    // A catalogue without a usable `data` array is answered with a plain sentence, not a failure;
    // the same sentence serves below when no record fits the kind.
    const json* data = member(*catalogue, "data");
    if (!data || !data->is_array() || data->empty()) co_return ToolResult::text(kNone);
    std::vector<std::string> lines;
    // Lines keep the catalogue's order; nothing is sorted.
    for (const auto& record : *data)
        if (auto line = model_line(record, kind)) lines.push_back(std::move(*line));
    if (lines.empty()) co_return ToolResult::text(kNone);
    co_return ToolResult::text(
        fmt::format("Available {} models (pass the id as the 'model' argument to studio_generate_{}):\n{}", kind, kind,
                    joined(lines, "\n")));
}

// ---- Job results ----

struct ResultKind {
    // The part of the poll address between "/api/web/" and the job id.
    std::string_view segment;
    // Where the result is saved in the workspace, without the final slash, which get_job adds.
    std::string_view folder;
    // Used when the download names no usable content type; it then decides both the extension and
    // the type given to the workspace.
    std::string_view fallback_mime;
};

ResultKind result_kind(const std::string& kind) {
    if (kind == "image") return {"images", "out/images", "image/png"};
    if (kind == "video") return {"videos", "out/videos", "video/mp4"};
    if (kind == "music") return {"music", "out/music", "audio/mpeg"};
    if (kind == "vector") return {"vectors", "out/animations", "video/mp4"};
    // An unknown kind polls the image route but is filed as a video. An absent `kind` doesn't get
    // here, since get_job has already made it "image".
    return {"images", "out/videos", "video/mp4"};
}

// The Content-Type's type without parameters, when the header is clean text.
std::optional<std::string> content_type(const fennimar_utils::http::Headers& headers) {
    for (const auto& [name, value] : headers) {
        // Header names are case-insensitive in HTTP, so the comparison is made in lower case. The
        // first match decides, whatever its value.
        if (fennimar_utils::utf8::to_lower(name) != "content-type") continue;
        // Tab and printable ASCII are allowed; any other byte makes the whole header count as
        // absent, so the kind's fallback type takes over.
        if (!std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }))
            return std::nullopt;
        auto type =
            std::string(fennimar_utils::utf8::trim_white_space(std::string_view(value).substr(0, value.find(';'))));
        return type.empty() ? std::nullopt : std::optional<std::string>(type);
    }
    return std::nullopt;
}

// Makes one poll and doesn't wait: an unfinished job is reported as text and the agent has to call
// again. A finished one is downloaded to a scratch file and then written to the workspace within
// the same call.
asio::awaitable<ToolOutcome> get_job(Workspace workspace, std::string base, json args) {
    auto job_id = string_arg(args, "job_id");
    if (!job_id) co_return std::unexpected(std::move(job_id.error()));
    const std::string kind = string_member(args, "kind").value_or("image");
    const ResultKind target = result_kind(kind);

    // The id comes from the caller and is escaped so that it stays one path segment: "j 1" is sent
    // as "j%201". The artifact id below is treated the same way.
    const std::string poll = fmt::format("{}/api/web/{}/{}", base, target.segment, fennimar_utils::url::percent_encode(*job_id));
    auto reply = co_await media::get_status(poll, std::chrono::seconds(60));
    if (!reply) co_return media::failure(FailureKind::Network, "job: " + media::client_error(reply.error()));
    const json job = json_or_null(fennimar_utils::http::JsonKind::JobPoll, reply->body);
    // Checked before the job's own status, so a 404 whose body says "completed" is not taken for a
    // finished job.
    if (!fennimar_utils::http::is_2xx(reply->status)) co_return ToolResult::text("Could not check the job status.");
    // A 2xx reply that can't be read, or has no status, counts as pending, which tells the agent
    // to try again rather than give up.
    const std::string status = string_member(job, "status").value_or("pending");
    if (status == "pending" || status == "in_progress")
        co_return ToolResult::text(fmt::format("Job \"{}\" status: \"{}\". Poll again shortly.", *job_id, status));
    if (status == "failed" || status == "expired" || status == "cancelled") {
        const auto error = string_member(job, "error").value_or("");
        co_return ToolResult::text(fmt::format("Job \"{}\" status: \"{}\"{}. No file was saved.", *job_id, status,
                                               error.empty() ? "" : ": " + error));
    }
    // A status outside the known ones, such as "running", is repeated as it is, without advice;
    // past this line the job is complete.
    if (status != "completed") co_return ToolResult::text(fmt::format("Job \"{}\" status: \"{}\".", *job_id, status));

    const std::string artifact = string_member(job, "artifact_id").value_or("");
    if (artifact.empty())
        co_return ToolResult::text(fmt::format("Job \"{}\" completed but no artifact was returned.", *job_id));
    const std::string content = fmt::format("{}/api/web/artifacts/{}/content", base, fennimar_utils::url::percent_encode(artifact));
    // An artifact may be gigabytes: it goes to a file as it arrives, never whole in memory.
    auto scratch = fennimar_utils::fs::ScratchDir::create("vtn-artifact");
    if (!scratch) co_return other(media::client_error(scratch.error()));
    // `scratch` has to stay in scope until write_file has finished, because the file lives in its
    // directory.
    const auto file = scratch->path() / "artifact";
    // A transfer gets 300 seconds where the poll gets 60, and the artifact bound is handed over to
    // limit its size.
    auto download = co_await media::save(content, file, media::output_bounds().artifact, std::chrono::seconds(300));
    if (!download) co_return media::failure(FailureKind::Network, media::client_error(download.error()));
    // Reported as text with the HTTP status, since the job itself did complete; nothing is written
    // to the workspace in this case.
    if (!fennimar_utils::http::is_2xx(download->status))
        co_return ToolResult::text(fmt::format("Job \"{}\" completed but the artifact download failed ({}).", *job_id,
                                               fennimar_utils::http::status_text(download->status)));
    const std::string mime = content_type(download->headers).value_or(std::string(target.fallback_mime));
    // A vector job can yield different media, so its reply names the one it made. For other kinds
    // this value is read but not used.
    const std::string vector_kind = string_member(job, "kind").value_or("video");
    // The media type wins over the kind. A vector job passes its inner kind, so a "gif" result
    // with an unknown type gets "png" and not "mp4".
    const std::string extension = studio_extension(mime, kind == "vector" ? vector_kind : kind);
    const std::string path = random_out_path(std::string(target.folder) + "/", extension);
    const auto size = download->size;
    // The type is passed along with the file, so the extension in the path and the recorded type
    // come from the same value.
    auto written = co_await workspace.write_file(path, file, mime);
    if (!written) co_return std::unexpected(std::move(written.error()));
    const std::string what = kind == "vector" ? fmt::format("{} ({})", kind, vector_kind) : kind;
    co_return ToolResult::text(fmt::format(
        "Job \"{}\" completed. The generated {} was saved to {} ({} bytes). Use send_file to deliver it to the user.",
        *job_id, what, path, size));
}

}  // namespace

std::string studio_extension(std::string_view mime, std::string_view kind) {
    // Parameters and outer spaces are cut off, but case is kept: "IMAGE/PNG" matches nothing in
    // the table and falls through to the kind.
    const auto type = fennimar_utils::utf8::trim_white_space(mime.substr(0, mime.find(';')));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"image/png", "png"}, {"image/jpeg", "jpg"},  {"image/gif", "gif"},  {"image/webp", "webp"},
        {"video/mp4", "mp4"}, {"video/webm", "webm"}, {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"},
        {"audio/wav", "wav"}, {"audio/x-wav", "wav"}, {"audio/ogg", "ogg"},  {"audio/flac", "flac"},
        {"audio/aac", "aac"}, {"audio/opus", "opus"},
    };
    for (const auto& [name, extension] : kTypes)
        if (type == name) return std::string(extension);
    // Reached for an empty or unlisted type. Any kind not named here, the empty one included, ends
    // as "mp4".
    if (kind == "image" || kind == "gif") return "png";
    if (kind == "music") return "mp3";
    return "mp4";
}

asio::awaitable<std::expected<std::string, agent::ToolFailure>> upload_reference_id(Workspace workspace,
                                                                                    std::string base,
                                                                                    std::string path) {
    // A read error is passed on unchanged, so a missing file looks the same as in a plain
    // workspace read.
    auto bytes = co_await workspace.read(path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // `base` and `bytes` are moved because this is their last use; `path` is not, as the error
    // message below still needs it.
    auto id = co_await upload_artifact_bytes_to(std::move(base), path, std::move(*bytes), mime_for(path));
    if (!id) co_return other(fmt::format("Error uploading reference '{}': {}", path, id.error().message));
    co_return std::move(*id);
}

void add_studio_tools(Catalogue& catalogue, media::BaseUrl base) {
    using Handler = asio::awaitable<ToolOutcome> (*)(Workspace, std::string, json);
    // The first pair spells out its type so that the braced ones after it can be read as the same
    // type. The handlers share one signature, which is what lets a single loop register them all.
    for (const auto& [name, handler] : {std::pair<const char*, Handler>{"studio_generate_image", generate_image},
                                        {"studio_generate_video", generate_video},
                                        {"studio_generate_music", generate_music},
                                        {"studio_get_job", get_job}})
        catalogue.makers[name] = [name, handler, base](const ToolContext& context) {
            return media::catalogue_tool(name, [workspace = context.workspace, base, handler](json args) {
                // `base` is called on each tool call rather than at registration, so an address
                // that becomes known or changes later is picked up.
                return handler(workspace, base(), std::move(args));
            });
        };
    for (const auto& [name, kind] : {std::pair<const char*, const char*>{"studio_list_image_models", "image"},
                                     {"studio_list_video_models", "video"},
                                     {"studio_list_music_models", "music"}})
        catalogue.makers[name] = [name, kind](const ToolContext&) {
            // The list tools need neither workspace nor arguments; whatever JSON is passed is
            // ignored.
            return media::catalogue_tool(name, [kind](json) { return list_models(kind); });
        };
}

}  // namespace velantrine::server::local::tools
