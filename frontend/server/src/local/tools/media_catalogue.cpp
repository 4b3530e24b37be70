/*
 * Builds the table that describes the speech, vision, studio and video tools to the model: name,
 * instructions, argument schema and the needs of each. Small helpers make JSON schema fragments,
 * make_definitions joins them into rows, and media_tool_definitions keeps the finished vector for
 * the life of the process. Row order is the order callers see, so the groups appended after the
 * main list have to stay where they are. Nothing here runs a tool; the text and schemas are a
 * contract, and the code that handles a call has to accept the same argument names and types.
 */
#include "local/tools/media_catalogue.hpp"

#include "local/tools/tool_helpers.hpp"

namespace velantrine::server::local::tools {

using nlohmann::json;

namespace {

// Short form that keeps the rows readable; other needs are OR-ed onto it. The three model listing
// rows are the ones that leave it out, since they take no path and save no file.
constexpr std::uint8_t W = kNeedsWorkspace;

// An array property with a hint for the model. nlohmann turns a braced list of pairs that start
// with a string into an object, so listed(typed("string"), "x") gives an object with type "array",
// the string schema under items, and description "x".
json listed(const json& items, const char* description) {
    return json{{"type", "array"}, {"items", items}, {"description", description}};
}
// Limits a value to a fixed set. A flat braced list such as {"none", "fade"} arrives as the JSON
// array ["none","fade"], because its elements are plain strings and not pairs. There is no
// description parameter, so a caller that wants one adds the key afterwards.
json with_enum(const char* type, json values) { return json{{"type", type}, {"enum", std::move(values)}}; }

// A clip of a workspace file: its path and an optional segment in seconds.
json clip() {
    // Shared by the video references, the audio references and the stitch segments, so a change
    // here alters the arguments of two tools. Start and end are numbers here, while the audio
    // conversion and video_watch tools take them as strings.
    return schema(json{{"path", typed("string")}, {"start", typed("number")}, {"end", typed("number")}}, {"path"});
}

// One schema for both the MP4 and the GIF render, which keeps their arguments identical. Only the
// path is required, so the code behind the tools must cope when size, frame rate or range is left
// out.
json vector_schema() {
    return schema(json{{"path", typed("string")},
                       {"start", typed("number")},
                       {"end", typed("number")},
                       {"width", typed("integer")},
                       {"height", typed("integer")},
                       {"fps", typed("integer")}},
                  {"path"});
}

// For tools whose single argument is a workspace file: transcription and the two info tools.
json path_only() { return schema(json{{"path", typed("string")}}, {"path"}); }

// Makes the shared schema pieces first, then the main list, then appends the remaining rows one
// group at a time. A row holds the tool's name, its description, its schema, a string that several
// rows may share, the flags of what it needs, and for some rows a kind. Rows that share that
// string, such as the two vector renders, are told apart by the kind or by the tool name.
std::vector<Definition> make_definitions() {
    // Schema of a tool without arguments. json::object() is needed because an empty pair of braces
    // would make a JSON null, not an object with no properties.
    const json none = schema(json::object(), {});
    // Built in two steps because with_enum sets just type and enum; the description is then added
    // to the same object. It has to stay non-const until that is done. The default named in the
    // text is a promise to the model and is not enforced by the schema.
    json music_task = with_enum("string", {"text2music", "cover", "repaint", "lego", "extract", "complete"});
    music_task["description"] = "Optional task type. Defaults to text2music.";
    // Has a meaning only together with previous_job_id. The schema cannot express that link, so
    // the description carries it, and a call may still arrive with one and not the other.
    json edit_mode = with_enum("string", {"extend", "edit"});
    edit_mode["description"] =
        "When previous_job_id is set: extend appends new footage, edit rewrites the source clip. Defaults to extend.";
    // One entry of the tracks array of studio_video_audio. Only audio_path is required. The duck
    // and eq objects are written out by hand with no required list, so a call may give a single
    // field, such as a threshold alone, and the handler has to fill in the rest.
    const json track = schema(
        json{{"audio_path", typed("string")},
             {"volume", typed("number")},
             {"start", typed("number")},
             {"end", typed("number")},
             {"fade_in", typed("number")},
             {"fade_out", typed("number")},
             {"pan", typed("string")},
             {"duck",
              {{"type", "object"},
               {"properties",
                {{"threshold", typed("number")},
                 {"reduction", typed("number")},
                 {"attack", typed("number")},
                 {"release", typed("number")}}}}},
             {"eq",
              {{"type", "object"},
               {"properties",
                {{"low_gain", typed("number")}, {"mid_gain", typed("number")}, {"high_gain", typed("number")}}}}}},
        {"audio_path"});

    // The main rows, in the order they are offered. Job-based tools tell the model to poll
    // studio_get_job and where the result will be saved, so a changed folder or job flow has to be
    // changed in these texts as well. Argument descriptions also state defaults and ranges, such
    // as 0.6 for reference strength, which nothing in the schema checks.
    std::vector<Definition> out = {
        {"speak",
         "Reply to the user with synthesized speech (a voice message) instead of text. Use this when the user sent you "
         "a voice message, or when they ask you to speak. Put ONLY the words to be spoken in `text`: no markdown, "
         "emoji, or formatting. Do not also call `respond` for the same content. The audio is also saved to your "
         "workspace under out/speech/ and can be used like any other audio file (for example as a narration track). "
         "Your voice is fixed. You do not choose or control it.",
         schema(json{{"text", typed("string")}}, {"text"}), "speak", W | kNeedsVoice},
        {"image_view",
         "Look at an image in your workspace and get back a detailed text description so you can reason about it. "
         "Supports .jpg, .jpeg, .png, .gif, .webp up to 10 MB. Uses a dedicated vision model.",
         schema(json{{"path", typed("string")}, {"prompt", typed("string")}}, {"path"}), "image_view", W},
        {"audio_transcribe",
         "Transcribe an audio file in your workspace to text. Supports common audio formats (mp3, wav, ogg, m4a, webm, "
         "opus, flac, aac) up to 50 MB. Returns the full transcript. Use this to understand recorded voice messages, "
         "music, or any audio the user sent or that you generated.",
         path_only(), "audio_transcribe", W},
        {"studio_generate_image",
         "Submit an image generation job to Velantrine Studio. Returns immediately with a job_id and status. Poll the "
         "result with studio_get_job (with a wait between checks); on completion the generated image is saved into "
         "your workspace (out/images/) and the path is returned. You can pass workspace image files as references to "
         "guide the generation: use them to iterate on a style or build on an image you already have.",
         schema(json{{"prompt", described("string", "The text prompt describing the image to generate.")},
                     {"model", described("string", "Optional image model id. Omit to use the default image model.")},
                     {"references",
                      listed(typed("string"),
                             "Optional workspace paths of reference images (e.g. [\"user/images/photo.png\"]) to "
                             "guide the generation.")},
                     {"resolution", described("string", "Optional resolution tier (e.g. \"1K\", \"2K\").")},
                     {"aspect_ratio", described("string", "Optional aspect ratio (e.g. \"16:9\", \"9:16\").")},
                     {"n", described("integer", "Optional number of images to generate (default 1).")},
                     {"reference_strength",
                      described("number",
                                "Optional strength controlling how strongly reference images influence the output "
                                "(0.0 to 1.0; default 0.6).")}},
                {"prompt"}),
         "studio_generate_image", W},
        {"studio_generate_video",
         "Submit a video generation job to Velantrine Studio. Returns immediately with a job_id and status. Poll the "
         "result with studio_get_job (with a wait between checks); on completion the generated video is saved into "
         "your workspace (out/videos/) and the path is returned. You can pass workspace image files as references "
         "(e.g. a starting frame), and on models that accept them, workspace video clips and audio files as reference "
         "material. Video and audio references may select a segment with start/end seconds.",
         schema(json{{"prompt", described("string", "The text prompt describing the video to generate.")},
                     {"model", described("string", "Optional video model id. Omit to use the default video model.")},
                     {"references",
                      listed(typed("string"), "Optional workspace paths of reference images (e.g. as starting frames).")},
                     {"video_references", listed(clip(), "Optional workspace video clips as conditioning references.")},
                     {"audio_references", listed(clip(), "Optional workspace audio files as conditioning references.")},
                     {"previous_job_id",
                      described("string",
                                "Optional earlier video job id to extend or edit. The model must support continuation "
                                "or editing.")},
                     {"edit_mode", edit_mode},
                     {"duration",
                      described("integer", "Video duration in seconds (model-dependent; see studio models listing).")},
                     {"resolution", described("string", "Optional resolution tier (e.g. \"2K\").")},
                     {"aspect_ratio", described("string", "Optional aspect ratio (e.g. \"16:9\").")}},
                {"prompt"}),
         "studio_generate_video", W},
        {"studio_generate_music", "Generate a short piece of music from a prompt with the Studio music models.",
         schema(json{{"prompt",
                      described("string", "Style/caption prompt describing the music (genre, mood, instrumentation).")},
                     {"model", described("string", "Optional music model id. Omit to use the default music model.")},
                     {"lyrics", described("string", "Optional lyrics for a sung song. Omit for instrumental music.")},
                     {"task_type", music_task},
                     {"duration",
                      described("integer",
                                "Optional target duration in seconds (model-dependent; see studio_list_music_models).")},
                     {"vocal_language",
                      described("string", "Optional lyrics language code (e.g. \"en\", \"zh\", \"ja\").")},
                     {"bpm", described("integer", "Optional tempo in BPM.")},
                     {"key_scale", described("string", "Optional key/scale (e.g. \"C Major\", \"Am\").")},
                     {"time_signature", described("string", "Optional time signature (e.g. \"4\").")},
                     {"n", described("integer", "Optional number of tracks to generate (default 1).")},
                     {"seed", described("integer", "Optional seed for deterministic generation.")},
                     {"reference",
                      described("string",
                                "Optional workspace path of a reference/source audio file (for "
                                "cover/repaint/style-transfer task types).")}},
                {"prompt"}),
         "studio_generate_music", W},
        {"studio_extract_video",
         "Cut a segment out of a workspace video into a new file (stream copy, no re-encode). Saved to out/videos/.",
         schema(json{{"video_path", typed("string")}, {"start", typed("number")}, {"end", typed("number")}},
                {"video_path"}),
         "studio_extract_video", W},
        {"studio_convert_video_to_audio",
         "Extract the audio track from a workspace video and save it as a new audio file (mp3/wav/ogg), optionally a "
         "segment. Saved to out/audio/.",
         schema(json{{"path", typed("string")},
                     {"format", with_enum("string", {"mp3", "wav", "ogg"})},
                     {"start", typed("string")},
                     {"end", typed("string")}},
                {"path"}),
         "studio_convert_video_to_audio", W},
        {"studio_video_stitch",
         "Stitch multiple video clips together into a single longer video. Each segment can be a full video or a "
         "portion (start/end timestamps). Clips are concatenated in order. With transition 'fade' crossfades between "
         "clips (re-encode required). Saved to out/videos/.",
         schema(json{{"segments", {{"type", "array"}, {"items", clip()}}},
                     {"transition", with_enum("string", {"none", "fade"})}},
                {"segments"}),
         "studio_video_stitch", W},
        {"studio_vectors_video",
         "Submit a \"Velantrine Studio Vectors\" render job that turns a JS animation file from your workspace into an "
         "MP4 video. The JS file must call composition({...}) with a render(ctx, frame) function (see the Studio skill "
         "doc for the full API). Returns immediately with a job_id; poll the result with studio_get_job (kind: "
         "\"vector\") with a wait between checks; on completion the rendered video is saved to out/animations/ and the "
         "path is returned. You can render a portion of the animation with start/end (in seconds).",
         vector_schema(), "vector_render", W | kNeedsKind, "video"},
        {"studio_vectors_gif",
         "Submit a \"Velantrine Studio Vectors\" render job that turns a JS animation file from your workspace into a "
         "looped GIF. Same API as studio_vectors_video but produces a palette-optimized GIF (max 30s, downscaled to "
         "960px wide if larger). Returns immediately with a job_id; poll the result with studio_get_job (kind: "
         "\"vector\") with a wait between checks; on completion the GIF is saved to out/animations/.",
         vector_schema(), "vector_render", W | kNeedsKind, "gif"},
        {"studio_vectors_frame",
         "Render specific frame(s) of a JS animation file as PNG image(s). Useful for checking what the animation "
         "looks like at key points without rendering the whole video; inspect the results with image_view. Saved to "
         "out/animations/frames/.",
         schema(json{{"path", typed("string")},
                     {"frames", {{"type", "array"}, {"items", typed("integer")}}},
                     {"width", typed("integer")},
                     {"height", typed("integer")}},
                {"path", "frames"}),
         "studio_vectors_frame", W},
    };
    // Two rows that differ in name and description but share the path schema, the "media_info"
    // string and the flags. The name is wrapped in a string_view so that the comparison looks at
    // the characters; comparing two const char pointers would compare addresses. The images row is
    // appended first.
    for (const char* name : {"image_info", "video_info"})
        out.push_back({name,
                       std::string_view(name) == "image_info"
                           ? "Get the dimensions, size, and format of an image in your workspace."
                           : "Get the duration, size, resolution, and codec of a video in your workspace.",
                       path_only(), "media_info", W | kNeedsGroupBridge});
    // One row per kind of model. The elements deduce to the same tuple of three const char
    // pointers, which a braced list in a range-for needs. The kind in the row is what separates
    // them, since they share the "model_list" string and the empty schema; a new kind of listing
    // is one more line here.
    for (const auto& [name, description, kind] : {
             std::tuple{"studio_list_image_models", "List the image models available for generation.", "image"},
             std::tuple{"studio_list_video_models", "List the video models available for generation.", "video"},
             std::tuple{"studio_list_music_models", "List the music models available for generation.", "music"},
         })
        out.push_back({name, description, none, "model_list", kNeedsKind, kind});
    // Unlike the listing rows, the kind is an argument the model must send, so the row itself has
    // no kind and no flag for one. The enum has four values: vector is added to the three kinds
    // that have a model listing, because the render jobs are polled through the same tool.
    out.push_back({"studio_get_job",
                   "Poll a Studio job by id. Pass its kind: image, video, music, or vector. Reports progress, and on "
                   "completion saves the generated file into your workspace (out/images, out/videos, out/music, "
                   "out/animations) and returns its path.",
                   schema(json{{"job_id", typed("string")},
                               {"kind", with_enum("string", {"image", "video", "music", "vector"})}},
                          {"job_id", "kind"}),
                   "studio_get_job", W});
    // Start and end are strings here, unlike the numbers of a clip, so a handler cannot read both
    // with the same code. Leaving both out asks for the whole video, and the description sends the
    // model to video_info first to learn the length.
    out.push_back({"video_watch",
                   "Watch a video in your workspace and get back a detailed text description so you can reason about "
                   "it. Supports .mp4, .webm, .mov, .mkv up to 100 MB. Uses a dedicated vision model. Use video_info "
                   "first to check the duration. Optionally specify start and end timestamps to watch only a portion.",
                   schema(json{{"path", typed("string")}, {"start", typed("string")}, {"end", typed("string")}},
                          {"path"}),
                   "video_watch", W});
    // Both the video and the tracks are required, though tracks may be empty: an explicit empty
    // array is the request to remove all sound, while a missing one does not satisfy the schema.
    // Each element follows the track schema built at the top of the function.
    out.push_back({"studio_video_audio",
                   "Add, replace, overlay, or mix audio tracks on a video. Each track has independent volume, timing "
                   "(start/end for sections), fades, pan, EQ, and ducking. Pass one track to replace the video's "
                   "audio. Pass multiple tracks to overlay/mix. Pass an empty tracks array to remove all audio. Saved "
                   "to out/videos/.",
                   schema(json{{"video_path", typed("string")},
                               {"keep_original", typed("boolean")},
                               {"master_volume", typed("number")},
                               {"tracks", {{"type", "array"}, {"items", track}}}},
                          {"video_path", "tracks"}),
                   "studio_video_audio", W});
    return out;
}

}  // namespace

// The returned reference stays valid until the process ends, so callers may keep it or point into
// its rows. The vector is const, and a lookup by name is a walk over it.
const std::vector<Definition>& media_tool_definitions() {
    // Built on the first call, and C++ guarantees that concurrent first calls wait for one
    // initialisation. Building it inside the function also avoids depending on the order in which
    // globals of other source files are set up.
    static const std::vector<Definition> definitions = make_definitions();
    return definitions;
}

}  // namespace velantrine::server::local::tools
