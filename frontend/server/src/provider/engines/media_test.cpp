// The image, video and music engines through their job routes against the
// fake sd-server, mlx-serve and ACE-Step server (video with the real ffmpeg).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "provider/engine/weights.hpp"
#include "provider/engines/engine_rig_test.hpp"
#include "provider/engines/image.hpp"
#include "provider/engines/job_routes.hpp"
#include "provider/engines/music.hpp"
#include "provider/engines/video.hpp"
#include "support/deep_json.hpp"

namespace velantrine::server::provider::engines {
namespace {

using engine::Modality;
using nlohmann::json;
using testing::EngineRig;
using testing::error_of;
using testing::spec_of;

TEST(Dimensions, ImageAndVideoSizeTables) {
    EXPECT_EQ(image::dimensions("1K", "16:9"), (std::pair<std::uint32_t, std::uint32_t>{1344, 768}));
    EXPECT_EQ(image::dimensions("1k", "1:1").error(), "resolution '1k' is not supported by this node");
    EXPECT_EQ(image::dimensions("1K", "21:9").error(), "aspect ratio '21:9' is not supported by this node");
    struct Case {
        const char* res;
        const char* aspect;
        std::uint32_t w, h;
    };
    for (const Case& c : {Case{"480p", "16:9", 864, 480}, Case{"720p", "9:16", 704, 1248}, Case{"480p", "2:1", 960, 480},
                          Case{"480p", "1:4", 480, 1920}, Case{"480p", "1:100", 480, 48000},
                          Case{"480p", "-16:9", 480, 256}, Case{"480p", "nan:1", 480, 480}}) {
        const auto size = video::dimensions(c.res, c.aspect);
        ASSERT_TRUE(size) << c.aspect;
        EXPECT_EQ(*size, (std::pair{c.w, c.h})) << c.res << " " << c.aspect;
    }
    EXPECT_EQ(video::dimensions("1080p", "1:1").error(), "resolution '1080p' is not supported by this node");
    EXPECT_EQ(video::dimensions("480p", "169").error(), "aspect ratio '169' is not supported by this node");
}


TEST(ImageRoute, SendsTheJobAndAnswersTheImages) {
    EngineRig rig;
    const auto spec = spec_of("qwen/qwen-image-2.1", Modality::Image,
                              {"qwen-image-2.1-Q8_0.gguf", "Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf",
                               "vae/qwen_image_2.1_vae_bf16.safetensors", "Turbo-LoRA.SafeTensors"});
    ASSERT_TRUE(rig.mount(spec, rig.runtime("sd/sd-server")));
    const auto w = rig.weights(spec.model_id).string();
    EXPECT_EQ(rig.last_args(), (std::vector<std::string>{
                                   "--listen-ip", "127.0.0.1", "--listen-port", rig.last_args()[3], "--diffusion-model",
                                   w + "/qwen-image-2.1-Q8_0.gguf", "--lora-model-dir", w, "--diffusion-fa",
                                   "--cfg-scale", "1.0", "--vae", w + "/vae/qwen_image_2.1_vae_bf16.safetensors",
                                   "--llm", w + "/Qwen3-VL-8B-Instruct-UD-Q4_K_XL.gguf"}));
    EXPECT_EQ(rig.received("/sdapi/v1/loras").size(), 1u);

    const json request = {{"model", spec.model_id}, {"prompt", " a cat "}, {"n", 9}, {"seeds", {7, 8}},
                          {"reference_strength", 1.7},
                          {"input_references", {{{"image_url", {{"url", "data:image/png;base64,QUJD"}}}}}}};
    auto r = rig.run(images_generate(rig.registry, request.dump()));
    ASSERT_EQ(r.status, 200u) << r.body;
    const auto data = json::parse(r.body)["data"];
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0].dump(), R"({"b64_json":"cG5nLTA=","media_type":"image/png"})");
    const auto sent = json::parse(rig.received("/sdapi/v1/img2img").at(0)["body"].get<std::string>());
    EXPECT_EQ(sent, (json{{"prompt", " a cat "}, {"width", 1024}, {"height", 1024}, {"seed", 7}, {"batch_size", 4},
                          {"steps", 4}, {"cfg_scale", 1.0}, {"sampler_name", "euler"},
                          {"lora", {{{"path", "Turbo-LoRA.SafeTensors"}, {"multiplier", 1.0}}}},
                          {"init_images", {"QUJD"}}, {"denoising_strength", 0.0}}));

    struct Case {
        json body;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"prompt", " \t\u3000"}}, "'prompt' is required and must be non-empty"},
        {{{"prompt", "x"}, {"model", "org/none"}}, "model 'org/none' is not loaded by this node"},
        {{{"prompt", "x"}, {"model", spec.model_id}, {"resolution", "2K"}}, "resolution '2K' is not supported by this node"},
        {{{"prompt", "x"}, {"model", spec.model_id}, {"input_references", {"a", "b"}}},
         "this node honors at most 1 reference image"},
        {{{"prompt", "x"}, {"model", spec.model_id}, {"input_references", {1}}},
         "'input_references' entries must be image_url objects or data URLs"},
    };
    for (const auto& c : cases) {
        auto refused = rig.run(images_generate(rig.registry, c.body.dump()));
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(error_of(refused)["message"], c.message);
    }
}

TEST(ImageEngine, FailsWithoutADiffusionModelAndMapsRuntimeErrors) {
    EngineRig rig;
    auto failed = rig.mount(spec_of("org/img", Modality::Image, {"a.safetensors"}), rig.runtime("sd/sd-server"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "no diffusion-model GGUF declared in the weights of org/img");
    rig.scenario({{"replies", {{"/sdapi/v1/txt2img", {{"status", 200}, {"body", R"({"images":[1,2]})"}}}}}});
    ASSERT_TRUE(rig.mount(spec_of("org/img", Modality::Image, {"Model-Q8.GGUF"}), rig.runtime("sd2/sd-server")));
    auto r = rig.run(images_generate(rig.registry, R"({"model":"org/img","prompt":"p"})"));
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(error_of(r)["message"], "Failed(\"sd-server returned no images\")");
    const auto sent = json::parse(rig.received("/sdapi/v1/txt2img").at(0)["body"].get<std::string>());
    EXPECT_EQ(sent, (json{{"prompt", "p"}, {"width", 1024}, {"height", 1024}, {"seed", -1}, {"batch_size", 1}}));
}

TEST(ImageEngine, RuntimeRepliesAreReadWithinTheDepthLimit) {
    EngineRig rig;
    for (const std::size_t depth : vtn::testing::kDepths) {
        SCOPED_TRACE(depth);
        const std::string model = "org/img-" + std::to_string(depth);
        rig.scenario({{"replies", {{"/sdapi/v1/txt2img",
                                    {{"status", 200}, {"body", vtn::testing::object_of_depth(R"("images":["cG5n"])", depth)}}}}}});
        ASSERT_TRUE(rig.mount(spec_of(model, Modality::Image, {"Model-Q8.GGUF"}),
                              rig.runtime("sd-" + std::to_string(depth) + "/sd-server")));
        auto r = rig.run(images_generate(rig.registry, json{{"model", model}, {"prompt", "p"}}.dump()));
        if (depth <= fennimar_utils::json::kMaxDepth) {
            ASSERT_EQ(r.status, 200u) << r.body;
            EXPECT_EQ(r.body, R"({"data":[{"b64_json":"cG5n","media_type":"image/png"}]})");
        } else {
            ASSERT_EQ(r.status, 500u) << r.body;
            EXPECT_TRUE(error_of(r)["message"].get<std::string>().starts_with(
                "Failed(\"sd-server response parse failed: recursion limit exceeded at line 1 column "))
                << r.body;
        }
    }
}

TEST(VideoRoute, RendersAnMp4WithFfmpeg) {
    EngineRig rig;
    rig.scenario({{"video", {{"fps", 23.976}, {"audio", true}}}});
    const auto spec = spec_of("ltx/ltx-2.3", Modality::Video);
    ASSERT_TRUE(rig.mount(spec, rig.runtime("mlx/bin/mlx-serve")));
    const auto w = rig.weights(spec.model_id).string();
    auto args = rig.last_args();
    EXPECT_EQ(args, (std::vector<std::string>{"--model", w, "--host", "127.0.0.1", "--serve", "--port", args[6],
                                              "--skip-mem-preflight"}));
    EXPECT_EQ(rig.last_env()["LTX_GEMMA_DIR"], w + "/gemma-3-12b-it-4bit");
    EXPECT_EQ(rig.last_env()["LD_LIBRARY_PATH"], (rig.dir.path() / "mlx/bin/lib").string());

    const json request = {{"model", spec.model_id}, {"prompt", "waves"}, {"aspect_ratio", "1:1"}, {"duration", 0},
                          {"seed", 42}, {"frame_images", {"data:image/png;base64,Rg=="}},
                          {"input_references", {{{"image_url", {{"url", "TA=="}}}, {"frame_type", "last"}}}}};
    auto r = rig.run(videos_generate(rig.registry, request.dump()));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(net::get_header(r.headers, "content-type"), "video/mp4");
    ASSERT_GT(r.body.size(), 12u);
    EXPECT_EQ(r.body.substr(4, 4), "ftyp");
    EXPECT_EQ(json::parse(rig.received("/v1/video/generations").at(0)["body"].get<std::string>()),
              (json{{"prompt", "waves"}, {"width", 480}, {"height", 480}, {"num_frames", 9}, {"seed", 42},
                    {"first_frame_image", "Rg=="}, {"last_frame_image", "TA=="}}));
    for (const auto& entry : std::filesystem::directory_iterator(w)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("velantrine-mux-")) << entry.path();
    }

    struct Case {
        json extra;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"resolution", "720p"}, {"aspect_ratio", "1:4"}, {"duration", 10}},
         "240 frames at 704x2816 exceeds this node's 768 MB render limit; pick a shorter duration or a smaller resolution"},
        {{{"frame_images", {{{"image_url", {{"url", "x"}}}, {"frame_type", "Last"}}}}}, "unsupported frame_type 'Last'"},
        {{{"input_references", {"x"}}},
         "'input_references' entries must carry a frame_type this node can serve ('first'/'last')"},
        {{{"frame_images", {true}}}, "'frame_images' entries must be image_url objects or data URLs"},
    };
    for (const auto& c : cases) {
        json body = {{"model", spec.model_id}, {"prompt", "p"}};
        body.update(c.extra);
        auto refused = rig.run(videos_generate(rig.registry, body.dump()));
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(error_of(refused)["message"], c.message);
    }
}

TEST(VideoEngine, DecodingRulesAndTheMuxCommand) {
    const json good = {{"format", "rgb8"}, {"frames", 1}, {"width", 1}, {"height", 1}, {"data", "AAAA"},
                       {"audio_data", "AAAA"}, {"audio_sample_rate", 8000}};
    struct Case {
        json patch;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{{{{"format", "rgba8"}}, "mlx-serve returned unexpected video format 'rgba8'"},
                                           {{{"format", nullptr}}, "mlx-serve returned unexpected video format ''"},
                                           {{{"frames", 0}}, "mlx-serve returned an empty video"},
                                           {{{"data", "AAA="}}, "mlx-serve frame payload is 2 bytes, expected 3 (1x1x1)"}}) {
        json reply = good;
        reply.update(c.patch);
        EXPECT_EQ(video::decode_generation(reply, true).error().message, c.message);
    }
    auto g = video::decode_generation(good, true);
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->audio);  // no channel count: no sound
    EXPECT_EQ(g->fps, 24);
    const auto args = video::mux_command(*g, "a.pcm", "o.mp4").argv();
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 14),
              (std::vector<std::string>{"ffmpeg", "-y", "-pix_fmt", "rgb24", "-s", "1x1", "-r", "24",
                                        "-protocol_whitelist", "file,pipe", "-f", "rawvideo", "-i", "pipe:0"}));
    EXPECT_NE(std::find(args.begin(), args.end(), "-an"), args.end());
    EXPECT_EQ(video::fps_text(23.976), "23.976");
    EXPECT_EQ(video::fps_text(25.0), "25");
}

TEST(VideoEngine, AFailingFfmpegReportsItsLastLinesAndLeavesNoFiles) {
    vtn::testing::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "ffmpeg");
        script << "#!/bin/sh\ncat >/dev/null\nfor i in 1 2 3 4 5 6 7 8; do echo \"line $i\" >&2; done\nexit 1\n";
    }
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    video::Generation g;
    g.frames = std::string(3 * 4 * 4, '\0');
    g.frame_count = 3;
    g.width = 4;
    g.height = 4;
    g.audio = video::Audio{std::string(64, '\0'), 8000, 1};
    const auto scratch = dir.path() / "scratch";
    auto result = video::mux_to_mp4(scratch, g, bin.string() + ":" + env_var("PATH").value_or(""));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "ffmpeg mux failed: line 8\nline 7\nline 6\nline 5\nline 4\nline 3");
    EXPECT_TRUE(std::filesystem::is_empty(scratch));
    EXPECT_EQ(video::check_ffmpeg(dir.path().string() + "/none").error().message,
              "LTX-2.3 video mining needs ffmpeg on the PATH (install it with `brew install ffmpeg`)");
}

struct MusicRig : EngineRig {
    std::filesystem::path python = runtime("app/env/bin/python");
    std::filesystem::path app = dir.path() / "app";
};

TEST(MusicRoute, SubmitsPollsAndDownloadsTheTracks) {
    MusicRig rig;
    EXPECT_FALSE(engine::music_weights_present(rig.python));
    ASSERT_TRUE(rig.run(AceStepEngine::fetch_weights("ace/step", rig.python, 32ULL << 30)));
    EXPECT_TRUE(engine::music_weights_present(rig.python));
    ::unsetenv("VTN_ACESTEP_LM_BACKEND");
    ASSERT_TRUE(rig.mount(spec_of("ace/step", Modality::Music), rig.python));
    EXPECT_EQ(rig.last_args(), (std::vector<std::string>{"-m", "acestep.api_server"}));
    const auto env = rig.last_env();
    EXPECT_EQ(env["ACESTEP_LM_BACKEND"], "mlx");
    EXPECT_EQ(env["PYTHONPATH"], rig.app.string());
    const std::string key = env["ACESTEP_API_KEY"];
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(rig.lines(rig.records()).back()["cwd"], rig.app.string());

    const json request = {{"model", "ace/step"}, {"prompt", "jazz"}, {"seed", 42}, {"format", "mp3"},
                          {"extra", 1}, {"reference_audio_base64", "SUQz"}};
    auto r = rig.run(music_generate(rig.registry, request.dump()));
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, json::parse(R"({"data":[)"
                                  R"({"audio_base64":"UklGRi1mYWtlLWEud2F2","duration_seconds":12.5,"media_type":"audio/wav"},)"
                                  R"({"audio_base64":"UklGRi1mYWtlLWIud2F2","duration_seconds":0.0,"media_type":"audio/wav"}]})")
                          .dump());
    const auto submitted = rig.received("/release_task").at(0);
    EXPECT_EQ(submitted["authorization"], "Bearer " + key);
    auto task = json::parse(submitted["body"].get<std::string>());
    const std::string staged = task["reference_audio_path"];
    EXPECT_TRUE(staged.starts_with((rig.app / ".cache" / "api_audio").string()));
    EXPECT_FALSE(std::filesystem::exists(staged));  // removed once the job ended
    task.erase("reference_audio_path");
    EXPECT_EQ(task, (json{{"prompt", "jazz"}, {"task_type", "text2music"}, {"audio_duration", 180}, {"batch_size", 1},
                          {"audio_format", "wav"}, {"thinking", true}, {"use_format", false}, {"seed", 42},
                          {"use_random_seed", false}}));

    auto bad = rig.run(music_generate(rig.registry, R"({"model":"ace/step","prompt":"p","src_audio_base64":"!!"})"));
    EXPECT_EQ(bad.status, 500u);
    EXPECT_NE(error_of(bad)["message"].get<std::string>().find("decoding src_audio_base64"), std::string::npos);
    EXPECT_TRUE(engine::delete_music_checkpoints(rig.python));
    EXPECT_FALSE(engine::music_weights_present(rig.python));
}

TEST(MusicEngine, TaskFailuresAndChecks) {
    struct Case {
        json scenario;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"track_status", 404}}, "track download failed: HTTP 404 Not Found"},
        {{{"query", {{"status", 2}, {"result", R"([{"x":1},{"error":"out of memory"}])"}}}},
         "|| CODE: General || Message: `ACE-Step generation failed: out of memory` ||"},
        {{{"query", {{"status", 1}, {"result", "not json"}}}}, "ACE-Step produced no tracks"},
        {{{"query", {{"status", 0}}}}, "|| CODE: General || Message: `timeout waiting for ACE-Step task` ||"},
    };
    for (const auto& c : cases) {
        MusicRig rig;
        rig.ctx->music_deadline = std::chrono::milliseconds(200);
        rig.scenario(c.scenario);
        ASSERT_TRUE(rig.mount(spec_of("ace/step", Modality::Music), rig.python));
        auto r = rig.run(music_generate(rig.registry, R"({"model":"ace/step","prompt":"p"})"));
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(error_of(r)["message"], "Failed(\"" + c.message + "\")") << c.scenario.dump();
    }
    MusicRig rig;
    rig.scenario({{"probe_output", "0"}});
    auto refused = rig.mount(spec_of("ace/step", Modality::Music), rig.python);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "ACE-Step music mining requires a GPU (CUDA, Intel XPU, or Apple MPS); no usable accelerator found");
    EXPECT_EQ(music::check_ram(8ULL << 30).error().message,
              "ACE-Step music mining needs at least 16 GB of RAM; this machine has 8 GB");
    EXPECT_TRUE(music::check_ram(16ULL << 30));
    EXPECT_EQ(music::build_runtime_config("/python").error().message, "unexpected ACE-Step runtime layout");
    EXPECT_EQ(music::normalise_format(json{{"format", 3}}), "wav");
    EXPECT_EQ(music::normalise_format(json{{"format", "wav32"}}), "wav32");
    EXPECT_EQ(music::normalise_format(json{{"format", "flac"}}), "flac");
}

}  // namespace
}  // namespace velantrine::server::provider::engines
