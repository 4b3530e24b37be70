/*
 * Turns a video job into MP4 bytes. Loading checks memory and ffmpeg, starts mlx-serve on a free
 * loopback port and hands the process to a supervisor. Each job is posted to it as JSON, the
 * base64 frames of the reply are decoded and checked for size, and ffmpeg reads them from a pipe
 * while any sound comes from a temporary file. One Generation carries the result between these
 * steps, and the mux command, its output bound and its time limit are all worked out from it. The
 * ffmpeg calls block, so the coroutines run them through run_blocking.
 */
#include "provider/engines/video.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/process.hpp"
#include "fennimar_utils/search_path.hpp"


namespace velantrine::server::provider::engines {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using engine::EngineError;
using engine::EngineResponse;
using fennimar_utils::err;
using fennimar_utils::Result;

namespace video {

namespace {

// Rounds to the nearest multiple of 32: 480p at 16:9 computes 853.33, which is 26.67 steps, so 27
// steps and 864. The range tests come before the cast because converting NaN or an out-of-range
// double to an integer is undefined.
std::uint32_t side(double computed) {
    const double rounded = std::round(computed / 32.0) * 32.0;
    std::uint32_t value = 0;
    if (std::isnan(rounded) || rounded <= 0) {
        value = 0;
    } else if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        value = std::numeric_limits<std::uint32_t>::max();
    } else {
        value = static_cast<std::uint32_t>(rounded);
    }
    // 256 is 8 * 32, so raising a small side to it keeps the multiple of 32.
    return std::max<std::uint32_t>(value, 256);
}

// A non-negative integer, however the parser stored it.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    // A float has no value here, even a whole one such as 2.0, and neither has a negative number.
    return std::nullopt;
}

// A field that is missing, negative or not an integer reads as 0, which decode_generation refuses
// as an empty video. Larger values keep their low 32 bits.
std::uint32_t low32(const nlohmann::json& reply, const char* name) {
    const auto it = reply.find(name);
    if (it == reply.end()) return 0;
    return static_cast<std::uint32_t>(non_negative(*it).value_or(0) & 0xFFFFFFFFULL);
}

}  // namespace

// The resolution sets the shorter side and the ratio stretches the other. 720p at 16:9 gives 704 *
// 16 / 9 = 1251.56, rounded to 1248, so 1248x704; 9:16 gives 704x1248.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> dimensions(std::string_view resolution,
                                                                                 std::string_view aspect) {
    std::uint32_t base = 0;
    if (resolution == "480p") {
        base = 480;
    } else if (resolution == "720p") {
        // The base is returned without passing through side(), so it must itself be a multiple of
        // 32: 704 is 22 * 32, while 720 is not one.
        base = 704;
    } else {
        return std::unexpected(fmt::format("resolution '{}' is not supported by this node", resolution));
    }
    const auto colon = aspect.find(':');
    // Only the first colon splits the text. Without a colon both halves stay empty and the ratio
    // is refused below.
    const auto a = colon == std::string_view::npos ? std::nullopt : parse_double(aspect.substr(0, colon));
    const auto b = colon == std::string_view::npos ? std::nullopt : parse_double(aspect.substr(colon + 1));
    if (!a || !b) return std::unexpected(fmt::format("aspect ratio '{}' is not supported by this node", aspect));
    const double B = base;
    if (*a > *b) return std::pair{side(*a * B / *b), base};
    if (*a < *b) return std::pair{base, side(*b * B / *a)};
    return std::pair{base, base};
}

fennimar_utils::Status check_ram(std::optional<std::uint64_t> memory) {
    const std::uint64_t bytes = memory.value_or(0);
    // 36 * 2^30 bytes. The message divides whole, so a machine just under the mark is reported as
    // having 35 GB.
    if (bytes < 38'654'705'664ULL) {
        return err(fmt::format("LTX-2.3 video mining needs at least {} GB of RAM; this Mac has {} GB", 36,
                               bytes / 1'073'741'824ULL));
    }
    return {};
}

fennimar_utils::Status check_ffmpeg(const std::string& search_path) {
    // A run that could not be made and one that ended badly get the same answer, since the remedy
    // in the message covers both.
    auto ran = run_command(fennimar_utils::media::Command::version(), std::chrono::seconds(10), 64 * 1024,
                           search_path);
    if (!ran || !ran->success()) {
        return err("LTX-2.3 video mining needs ffmpeg on the PATH (install it with `brew install ffmpeg`)");
    }
    return {};
}

// Faults in the frames fail the whole reply, while faults in the sound only leave g.audio empty,
// so the clip is then encoded without an audio track.
Result<Generation> decode_generation(const nlohmann::json& reply, bool wants_audio) {
    std::string format;
    if (reply.is_object()) {
        if (const auto it = reply.find("format"); it != reply.end() && it->is_string()) format = it->get<std::string>();
    }
    // A reply that is no object leaves the format empty and stops here, so the lookups below work
    // on an object.
    if (format != "rgb8") return err(fmt::format("mlx-serve returned unexpected video format '{}'", format));
    Generation g;
    g.frame_count = low32(reply, "frames");
    g.width = low32(reply, "width");
    g.height = low32(reply, "height");
    // Without a numeric fps the default of 24 from Generation stays.
    if (const auto it = reply.find("fps"); it != reply.end() && it->is_number()) g.fps = it->get<double>();
    if (g.frame_count == 0 || g.width == 0 || g.height == 0) return err("mlx-serve returned an empty video");
    std::string data;
    if (const auto it = reply.find("data"); it != reply.end() && it->is_string()) data = it->get<std::string>();
    auto frames = base64_decode(data);
    if (!frames) return err(fmt::format("decoding mlx-serve frames: {}", frames.error().message.value_or("")));
    // Widened before the first multiplication, since a product in 32 bits would wrap at 4 GiB. Raw
    // video has no headers: ffmpeg cuts the stream into frames by byte count alone, so the payload
    // must match exactly. Two frames of 256x256 need 2 * 256 * 256 * 3 = 393216 bytes.
    const std::uint64_t expected = static_cast<std::uint64_t>(g.frame_count) * g.width * g.height * 3;
    if (frames->size() != expected) {
        return err(fmt::format("mlx-serve frame payload is {} bytes, expected {} ({}x{}x{})", frames->size(), expected,
                               g.frame_count, g.width, g.height));
    }
    g.frames = std::move(*frames);
    if (wants_audio) {
        const auto data_it = reply.find("audio_data");
        const auto rate_it = reply.find("audio_sample_rate");
        const auto channels_it = reply.find("audio_channels");
        const auto rate = rate_it == reply.end() ? std::nullopt : non_negative(*rate_it);
        const auto channels = channels_it == reply.end() ? std::nullopt : non_negative(*channels_it);
        // Samples are of use only with both their rate and channel count, because raw PCM does not
        // carry them; if one of the three is missing, the sound is dropped.
        if (data_it != reply.end() && data_it->is_string() && rate && channels) {
            if (auto pcm = base64_decode(data_it->get<std::string>())) {
                g.audio = Audio{std::move(*pcm), static_cast<std::uint32_t>(*rate), static_cast<std::uint32_t>(*channels)};
            }
        }
    }
    return g;
}

// The plain {} of fmt ignores the locale, so the decimal mark stays the dot that ffmpeg expects:
// 23.976 gives "23.976".
std::string fps_text(double fps) { return fmt::format("{}", fps); }

// Serves twice, in the command given to ffmpeg and in the check after the run, and both must see
// the same values for a cut-off file to be noticed.
fennimar_utils::media::OutputBound mux_bound(const Generation& g) {
    // H.264 of the frames never outgrows the raw frames and samples.
    const double fps = g.fps > 0 ? g.fps : 24;
    // 16 MiB on top leaves room for the container around a tiny clip, and the extra second keeps
    // the length limit past the last frame: 241 frames at 24 fps give about 11.04 s.
    return {.bytes = g.frames.size() + (g.audio ? g.audio->pcm.size() : 0) + (16u << 20),
            .seconds = g.frame_count / fps + 1};
}

// The division is whole: 2 frames add nothing to the 30 s, 241 frames add 30 and make 60 s.
std::chrono::seconds mux_limit(const Generation& g) {
    // veryfast encodes far more than 8 frames a second of this size.
    return std::chrono::seconds(30 + g.frame_count / 8);
}

// The order of the arguments matters, because ffmpeg applies options to the next input or output
// named after them. Moving an option across a raw_input or output call changes what it describes.
fennimar_utils::media::Command mux_command(const Generation& g, const fs::path& pcm, const fs::path& mp4) {
    using fennimar_utils::media::RawFormat;
    auto command = fennimar_utils::media::Command::ffmpeg();
    // Describes the headerless frames on standard input: the first -pix_fmt is the layout of the
    // input, the later one that of the encoded video.
    command.args({"-y", "-pix_fmt", "rgb24", "-s"})
        .arg(fmt::format("{}x{}", g.width, g.height))
        .arg("-r")
        .arg(fps_text(g.fps))
        .raw_input(RawFormat::RawVideo, "pipe:0");
    // Rate and channels must stand before the second input, whose raw samples do not state them.
    if (g.audio) {
        command.args({"-ar"})
            .arg(std::to_string(g.audio->sample_rate))
            .arg("-ac")
            .arg(std::to_string(g.audio->channels))
            .raw_input(RawFormat::S16le, pcm.string());
    }
    // yuv420p stores colour at half the width and height, so libx264 needs both sides to be even.
    command.args({"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-crf", "21"});
    if (g.audio) {
        command.args({"-c:a", "aac", "-b:a", "160k"});
    } else {
        command.arg("-an");
    }
    // faststart moves the index to the front of the file so that playback can begin before all of
    // it has arrived. That takes a second pass over the output, which is why it goes to a file and
    // not to a pipe.
    command.args({"-movflags", "+faststart", "-f", "mp4"}).output(mp4.string(), mux_bound(g));
    return command;
}

namespace {

// Feeds the frames to ffmpeg; a failed write (ffmpeg gone) ends it quietly.
void write_frames(int fd, const std::string& frames) {
    // The mask belongs to this thread alone, which is enough: the SIGPIPE of a failed write goes
    // to the thread that wrote.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);  // EPIPE instead of the signal
    std::size_t written = 0;
    // A pipe may take only part of the bytes, so each round goes on from what was written. The
    // close after the loop is ffmpeg's end of input; while the write end stays open it would wait
    // for more frames.
    while (written < frames.size()) {
        const auto n = ::write(fd, frames.data() + written, frames.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Puts the newest line first, as ffmpeg tends to name the cause of a failure near the end:
// "a\nb\nc" with a count of 2 gives "c\nb". Fewer lines than the count are all returned.
std::string last_lines_reversed(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[lines.size() - 1 - i];
    }
    return out;
}

}  // namespace

Result<std::string> mux_to_mp4(const fs::path& scratch, const Generation& g, const std::string& search_path) {
    return mux_to_mp4(scratch, g, search_path, mux_limit(g));
}

// This function owns the read end of the pipe and the writer thread owns the write end; each
// closes its own. Once the sample file is written, the early returns below go through cleanup.
Result<std::string> mux_to_mp4(const fs::path& scratch, const Generation& g, const std::string& search_path,
                               std::chrono::seconds limit) {
    std::error_code ec;
    fs::create_directories(scratch, ec);
    if (ec) return std::unexpected(fennimar_utils::extend_err(ec, "creating mux scratch dir"));
    // A fresh id for each mux keeps the files of two runs in one scratch directory apart.
    const std::string id = uuid_hex();
    const fs::path pcm = scratch / fmt::format("velantrine-mux-{}.pcm", id);
    const fs::path mp4 = scratch / fmt::format("velantrine-mux-{}.mp4", id);
    const auto command = mux_command(g, pcm, mp4);
    if (g.audio) {
        if (auto written = fennimar_utils::fs::write_new_file(pcm, g.audio->pcm); !written)
            return std::unexpected(fennimar_utils::extend_err(std::move(written.error()), "writing mux audio temp file"));
    }
    auto cleanup = [&] {
        std::error_code ignored;
        if (g.audio) fs::remove(pcm, ignored);
    };
    const auto program = find_program("ffmpeg", search_path);
    if (!program) {
        cleanup();
        return std::unexpected(fennimar_utils::extend_err(err("No such file or directory").error(), "spawning ffmpeg"));
    }
    int frames_in[2];
    // Close-on-exec keeps both ends out of other children started meanwhile. A stray copy of the
    // write end would hide the end of input from ffmpeg.
    if (::pipe2(frames_in, O_CLOEXEC) != 0) {
        cleanup();
        return std::unexpected(fennimar_utils::extend_err(err(std::strerror(errno)).error(), "spawning ffmpeg"));
    }
    // The frames are usually more than a pipe holds, so writing them here before ffmpeg reads
    // would block for good. The thread refers to g.frames without a copy, which holds because it
    // is joined before this function returns.
    std::thread writer(write_frames, frames_in[1], std::cref(g.frames));
    // Its messages come through the output pipe, at most kMuxMessagesCap of them.
    auto finished = fennimar_utils::process::run_to_end(
        {.program = program->string(),
         .argv = command.argv(),
         .env = fennimar_utils::process::environment_with({{"PATH", search_path}}),
         .stdio = {frames_in[0], fennimar_utils::process::kDevNull, fennimar_utils::process::kSameAsOut},
         .media = &command},
        limit, kMuxMessagesCap, fennimar_utils::process::PastCap::End);
    // The last reader gone, a write still waiting fails and the writer ends.
    ::close(frames_in[0]);
    // Has to follow the close above, or a writer stuck on a full pipe would never end, and to
    // precede each return below, since destroying a joinable thread terminates the program.
    writer.join();
    // No result means the run itself failed, for instance by reaching its limit; a partly written
    // MP4 may be left, so it is removed too.
    if (!finished) {
        cleanup();
        fs::remove(mp4, ec);
        return std::unexpected(fennimar_utils::extend_err(std::move(finished.error()), "ffmpeg mux"));
    }
    const int status = finished->wait_status;
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; an ffmpeg
    // ended by a signal counts as failed. Standard error shares the output pipe, so finished->out
    // holds its messages.
    if (finished->over_cap || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        cleanup();
        fs::remove(mp4, ec);
        return err(fmt::format("ffmpeg mux failed: {}", last_lines_reversed(finished->out, 6)));
    }
    // ffmpeg treats stopping at an output limit such as -fs as success, so the exit status alone
    // cannot show that the file was cut off.
    if (fennimar_utils::media::reached_bound(mp4, mux_bound(g))) {
        cleanup();
        return err("ffmpeg mux failed: output too large");
    }
    cleanup();
    std::ifstream in(mp4, std::ios::binary);
    if (!in) {
        return std::unexpected(fennimar_utils::extend_err(std::make_error_code(std::errc::no_such_file_or_directory),
                                                          "reading muxed mp4"));
    }
    // Reads the whole file into memory. An empty file gives an empty string here, which render
    // turns into an error.
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    fs::remove(mp4, ec);
    return bytes;
}

// The wish for sound is not part of the body; job.generate_audio decides only in decode_generation
// whether the reply's samples are used.
nlohmann::json job_body(const engine::request::Video& job) {
    nlohmann::json body = {{"prompt", job.prompt}, {"width", job.width}, {"height", job.height}, {"num_frames", job.frames}};
    if (job.seed && *job.seed >= 0) {
        body["seed"] = static_cast<std::uint64_t>(*job.seed);
    } else {
        // A missing or negative seed gets a random one, so repeating such a job gives a different
        // clip.
        body["seed"] = uuid_u64();
    }
    if (job.first_frame) body["first_frame_image"] = *job.first_frame;
    if (job.last_frame) body["last_frame_image"] = *job.last_frame;
    return body;
}

runtime::RuntimeProcConfig runtime_config(const fs::path& weights, const fs::path& executable, std::uint16_t port) {
    auto config = runtime::RuntimeProcConfig::make(executable)
                      .arg("--model").arg(weights.string())
                      .arg("--host").arg("127.0.0.1")
                      .arg("--serve")
                      .arg("--port").arg(std::to_string(port))
                      .arg("--skip-mem-preflight");
    // The loader variable is DYLD_LIBRARY_PATH on macOS and LD_LIBRARY_PATH on Linux, and both are
    // set alike. An empty library directory sets neither.
    if (const auto lib = library_dir(executable); !lib.empty()) {
        config.env.emplace_back("DYLD_LIBRARY_PATH", lib + "/lib");
        config.env.emplace_back("LD_LIBRARY_PATH", lib + "/lib");
    }
    config.env.emplace_back("LTX_GEMMA_DIR", (weights / "gemma-3-12b-it-4bit").string());
    config.log_path = weights / "mlx-serve.log";
    config.ready = runtime::ReadyProbe{port, "/health"};
    // 15 minutes for /health to answer before the start counts as failed.
    config.ready_timeout = std::chrono::seconds(900);
    return config;
}

}  // namespace video

// Starts nothing itself: the runtime must already be listening on this port. The weights directory
// is kept because serve uses it as the scratch directory of the mux.
LtxVideoEngine::LtxVideoEngine(engine::EngineSpec spec, std::shared_ptr<runtime::SharedRuntime> runtime,
                               std::uint16_t port, fs::path weights_dir,
                               std::shared_ptr<fennimar_utils::http::CurlClient> http)
    : RuntimeEngineBase(std::move(runtime)),
      spec_(std::move(spec)),
      base_url_(fmt::format("http://127.0.0.1:{}", port)),
      weights_dir_(std::move(weights_dir)),
      http_(std::move(http)) {}

namespace {

// Takes its arguments by value, so they live in the coroutine frame and the job does not depend on
// the engine object outliving it.
asio::awaitable<engine::ServeResult> render(std::shared_ptr<fennimar_utils::http::CurlClient> http, std::string url,
                                            fs::path scratch, engine::request::Video job,
                                            engine::EnginePermit permit) {
    // Held until the coroutine ends, encoding included. The engine has a single slot, so no second
    // job gets a permit before that.
    engine::EnginePermit held = std::move(permit);
    auto sending = send(http, "POST", std::move(url), video::job_body(job).dump(), {}, std::chrono::seconds(3600));
    auto reply = co_await std::move(sending);
    if (!reply) {
        co_return std::unexpected(EngineError::failed(fmt::format("mlx-serve request failed: {}", error_text(reply.error()))));
    }
    if (reply->status < 200 || reply->status > 299) {
        co_return std::unexpected(EngineError::failed(http_failure("mlx-serve", reply->status, reply->body)));
    }
    auto parsed = fennimar_utils::json::parse_json(reply->body);
    if (!parsed) {
        co_return std::unexpected(EngineError::failed(
            fmt::format("mlx-serve response parse failed: {}", parsed.error().message.value_or(""))));
    }
    reply->body.clear();
    auto generation = video::decode_generation(*parsed, job.generate_audio);
    *parsed = nullptr;
    if (!generation) co_return std::unexpected(EngineError::failed(generation.error().to_string()));
    const std::string search_path = fennimar_utils::search_path::path_env();
    // The lambda refers to locals of this coroutine. They stay in its frame while it waits, so the
    // co_await must come before any of them goes.
    auto muxing = fennimar_utils::async::run_blocking(
        [&] { return video::mux_to_mp4(scratch, *generation, search_path); });
    auto mp4 = co_await std::move(muxing);
    if (!mp4) co_return std::unexpected(EngineError::failed(mp4.error().to_string()));
    if (mp4->empty()) co_return std::unexpected(EngineError::failed("ffmpeg produced an empty mp4"));
    co_return EngineResponse{EngineResponse::Video{std::move(*mp4)}};
}

}  // namespace

// Not a coroutine itself: it picks out the video job and returns render's awaitable. Other kinds
// of request are answered as not served.
asio::awaitable<engine::ServeResult> LtxVideoEngine::serve(engine::EngineRequest request, engine::EnginePermit permit) {
    auto* job = std::get_if<engine::request::Video>(&request.value);
    if (!job) return engine::not_served();
    return render(http_, base_url_ + "/v1/video/generations", weights_dir_, std::move(*job), std::move(permit));
}

// The checks run before the spawn, so a machine without enough memory or without ffmpeg never
// starts the process. in.runtime must be set, as its path is what gets spawned.
asio::awaitable<Result<engine::EngineHandle>> LtxVideoEngine::load(std::shared_ptr<EngineContext> ctx,
                                                                  engine::LoadInputs in) {
    FU_CO_CHECK(video::check_ram(ctx->memory()));
    const std::string search_path = fennimar_utils::search_path::path_env();
    auto checking = fennimar_utils::async::run_blocking([&] { return video::check_ffmpeg(search_path); });
    FU_CO_CHECK(co_await std::move(checking));
    // Picked before the spawn because the child gets it as an argument and the engine builds its
    // URL from the same number.
    FU_CO_TRY(const std::uint16_t port, free_port());
    auto config = video::runtime_config(in.weights_dir, *in.runtime, port);
    auto spawning = runtime::RuntimeProc::spawn(std::move(config));
    auto spawned = co_await std::move(spawning);
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    // Shared by the engine and the supervisor, so the runtime object lives as long as either of
    // them holds it.
    auto shared = std::make_shared<runtime::SharedRuntime>(std::move(*spawned));
    runtime::spawn_supervisor(co_await asio::this_coro::executor, shared, in.key, in.registry, ctx->timings);
    spdlog::info("video engine {} loaded (mlx-serve on 127.0.0.1:{})", in.spec.model_id, port);
    engine::EngineHandle engine = std::make_shared<LtxVideoEngine>(in.spec, shared, port, in.weights_dir, ctx->http);
    co_return engine;
}

}  // namespace velantrine::server::provider::engines
