// The video tools that run ffmpeg and ffprobe on this computer: watching a
// video through the vision route, media facts, cutting a range, taking the
// sound out, stitching clips and re-scoring a video.
#pragma once

#include <string>
#include <string_view>

#include "local/tools/media_support.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {

void add_video_tools(Catalogue& catalogue, media::BaseUrl base = base_url);

// The content type video_watch uploads a file under, by its extension.
std::string watched_video_mime(std::string_view path);

// The stereo expression of the pan filter for a track's pan text.
std::string audio_pan_expression(const std::string& pan);

// studio_video_audio, made by add_video_tools.
agent::Tool video_audio_tool(const ToolContext& context);

}  // namespace velantrine::server::local::tools
