/*
 * Exercises the provider host through a shared fixture: the state it keeps per model key, the
 * start-up restore, the check that weights on disk are complete, the router policy file and the
 * deletion of weights. A key is a model id, optionally followed by "::" and a quantization, so "m"
 * and "m::Q4" are separate entries that share the spec "m". A test builds a host from specs, puts
 * files or registry mounts in place, and drives coroutines to their end with the fixture's run.
 * Tests that need a mounter or a delete callback take the configuration first, change it, and then
 * create the host from it.
 */
#include "provider/engine/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "provider/engine/builtin_models.hpp"
#include "provider/engine/fake_engine_test.hpp"
#include "provider/engine/host_fixture_test.hpp"
#include "provider/engine/weights.hpp"

namespace velantrine::server::provider::engine {
namespace {

namespace fs = std::filesystem;
using testing::bare_spec;
using testing::sparse_file;
using testing::write_file;

// GoogleTest constructs a new object of this class for each TEST_F, so fx_ is built anew and a
// test cannot rely on what an earlier one set up.
class ProviderHostTest : public ::testing::Test {
protected:
    testing::HostFixture fx_;
};

TEST_F(ProviderHostTest, BeforeAnyMinableListEveryOwnModelIsHostable) {
    auto host = fx_.host({bare_spec("m", Modality::Chat), bare_spec("t", Modality::Tts)});
    EXPECT_TRUE(host->is_minable("anything"));
    ASSERT_TRUE(host->spec_for("m"));
    EXPECT_EQ(host->spec_for("m")->modality, Modality::Chat);
    EXPECT_FALSE(host->spec_for("unknown"));
    EXPECT_EQ(host->hostable_models().size(), 2u);

    // Seeding drops keys whose model has no spec. The lookup uses the id before "::", so "m::Q4"
    // stays through the spec "m", while "unknown::Q4" goes just as the bare "unknown" does.
    host->seed_desired({"unknown", "m::Q4", "t", "unknown::Q4"});
    auto desired = host->desired();
    // Sorted before comparing, so the test does not depend on the order in which desired() returns
    // the keys.
    std::sort(desired.begin(), desired.end());
    EXPECT_EQ(desired, (std::vector<std::string>{"m::Q4", "t"}));

    // Starting from {m::Q4, t}, turning off the first key and turning on "x" leaves {t, x}. Unlike
    // seeding, set_desired does not ask for a spec.
    host->set_desired("m::Q4", false);
    host->set_desired("x", true);  // the set itself takes any key
    desired = host->desired();
    std::sort(desired.begin(), desired.end());
    EXPECT_EQ(desired, (std::vector<std::string>{"t", "x"}));
}

TEST_F(ProviderHostTest, EnabledModalitiesAreSortedByKey) {
    auto host = fx_.host({});
    EXPECT_FALSE(host->is_running());
    // Tts is enabled twice but must be listed once, and the result follows the text keys (chat,
    // tts, video) rather than this order. Enabling alone makes the host count as running: nothing
    // is mounted here.
    for (Modality m : {Modality::Video, Modality::Tts, Modality::Chat, Modality::Tts}) host->enable_modality(m);
    EXPECT_EQ(host->enabled_modalities(), (std::vector<Modality>{Modality::Chat, Modality::Tts, Modality::Video}));
    EXPECT_TRUE(host->is_running());
    EXPECT_TRUE(host->is_modality_running(Modality::Tts));
    EXPECT_FALSE(host->is_modality_running(Modality::Stt));
}

TEST_F(ProviderHostTest, ModalityResidencyCountsOnlyModelsWithASpec) {
    auto host = fx_.host({bare_spec("m", Modality::Chat)});
    // The registry takes an engine for a model the host has no spec for. Residency of a modality
    // is judged through the host's specs, so this Tts engine does not count.
    fx_.registry->mount("stranger", testing::fake_engine("stranger", Modality::Tts));
    EXPECT_FALSE(host->modality_resident(Modality::Tts)) << "no spec for the model";
    // Mounted under a key with a quantization, yet it counts through the spec of the bare id "m".
    fx_.registry->mount("m::Q4", testing::fake_engine("m", Modality::Chat));
    EXPECT_TRUE(host->modality_resident(Modality::Chat));
    EXPECT_FALSE(host->modality_resident(Modality::Image));
}

TEST_F(ProviderHostTest, RecordedErrorsFollowTheMountOutcome) {
    auto host = fx_.host({});
    host->set_error("m", "disk full");
    // The text only contains "already loading", the failure HostMounter gives for a key whose
    // mount is under way, so comparing with that exact string would not be enough to recognise it.
    // The earlier "disk full" has to survive.
    host->record_result("m", std::unexpected(std::string("mount of m: already loading elsewhere")));
    EXPECT_EQ(host->error_for("m"), "disk full") << "another mount is under way: not a failure of ours";
    host->record_result("m", std::unexpected(std::string("runtime exited")));
    EXPECT_EQ(host->error_for("m"), "runtime exited");
    EXPECT_TRUE(host->has_error("m", std::nullopt));
    // Errors are stored per exact key: the one for the bare "m" says nothing about "m::Q4".
    EXPECT_FALSE(host->has_error("m", "Q4"));
    // An empty expected is success, and recording a success erases the error left by an earlier
    // attempt.
    host->record_result("m", {});
    EXPECT_FALSE(host->error_for("m"));
    host->set_error("m::Q4", "x");
    host->clear_error("m::Q4");
    // Clearing a key that has no error must do nothing.
    host->clear_error("never");
    EXPECT_FALSE(host->has_error("m", "Q4"));
}

TEST_F(ProviderHostTest, OneDownloadControlPerKey) {
    auto host = fx_.host({});
    auto control = host->control_for("m::Q4");
    // Pausing by model and quantization has to reach the object that was handed out earlier, so a
    // second lookup must return that same control and not make a new one.
    EXPECT_EQ(host->control_for("m::Q4"), control);
    EXPECT_NE(host->control_for("m"), control);
    host->pause_download("m", "Q4");
    EXPECT_TRUE(control->is_paused());
    host->resume_download("m", "Q4");
    EXPECT_FALSE(control->is_paused());
    EXPECT_FALSE(control->is_cancelled());
}

TEST_F(ProviderHostTest, LeasesAreKeyedByModelAndQuantization) {
    auto host = fx_.host({});
    // Model and quantization together identify a lease; label and expiry do not. The three
    // additions therefore leave two leases, first Q4 until 200, then the bare "m" labelled
    // "second" until 1.
    host->add_lease({.model_id = "m", .label = "first", .until_secs = 100});
    host->add_lease({.model_id = "m", .quantization = "Q4", .until_secs = 200});
    host->add_lease({.model_id = "m", .label = "second", .until_secs = 1});  // replaces the first, expired but kept
    ASSERT_EQ(host->lease_list().size(), 2u);
    EXPECT_EQ(host->lease_list()[1].label, "second") << "a replaced lease moves to the end";

    // An absent label or quantization appears as null instead of being left out, so the members
    // are the same for both leases.
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"label": null, "model_id": "m", "quantization": "Q4", "until_secs": 200},
        {"label": "second", "model_id": "m", "quantization": null, "until_secs": 1}])");
    EXPECT_EQ(host->leases(), expected);
    // The dump begins with "[{", which takes offsets 0 and 1, so finding "label" at offset 2
    // proves that it is the first member.
    EXPECT_EQ(host->leases().dump().find("\"label\""), 2u) << "members sorted";

    // Removal needs the exact pair. Neither an unlisted quantization nor another model touches the
    // list, and removing with no quantization takes the bare lease while Q4 stays.
    EXPECT_FALSE(host->remove_lease("m", "Q8"));
    EXPECT_FALSE(host->remove_lease("other", std::nullopt));
    EXPECT_EQ(host->lease_list().size(), 2u);
    EXPECT_TRUE(host->remove_lease("m", std::nullopt));
    EXPECT_EQ(host->lease_list().size(), 1u);
    host->clear_leases();
    EXPECT_EQ(host->leases(), nlohmann::json::array());
}

// The start-up restore: known modalities on, known models' keys seeded, then
// every desired key of an enabled modality mounted unless mounted or failed.
TEST_F(ProviderHostTest, RestoreEnablesSeedsAndMountsWhatTheUserLeftRunning) {
    // Notes its calls as text and fails the keys listed in failures with the given message, which
    // lets the test see what restore asked for without loading an engine.
    auto mounter = std::make_shared<testing::RecordingMounter>();
    mounter->failures["i"] = "runtime exited";
    ProviderConfig config = fx_.config({bare_spec("m", Modality::Chat), bare_spec("t", Modality::Tts),
                                        bare_spec("i", Modality::Image)});
    config.mounter = mounter;
    auto host = ProviderHost::create(std::move(config), fx_.registry);

    // "Chat" and "nope" add nothing to the enabled modalities, and "unknown" is dropped for want
    // of a spec. "t" stays desired although tts is off: being desired and being mounted are
    // separate, and the modality decides about the mount.
    fx_.run(host->restore({"chat", "Chat", "image", "nope"}, {"m::Q4", "t", "unknown", "i"}));
    EXPECT_EQ(host->enabled_modalities(), (std::vector<Modality>{Modality::Chat, Modality::Image}));
    auto desired = host->desired();
    std::sort(desired.begin(), desired.end());
    EXPECT_EQ(desired, (std::vector<std::string>{"i", "m::Q4", "t"}));
    // Mount order is not part of the contract tested here, so the calls are sorted first.
    auto calls = mounter->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"mount i", "mount m::Q4"})) << "tts is not enabled";
    EXPECT_TRUE(fx_.registry->get_key("m::Q4"));
    EXPECT_EQ(host->error_for("i"), "runtime exited");

    // A second pass adds no call: "m::Q4" is in the registry, "i" has a recorded error, and "t"
    // still belongs to a modality that is off. The error is what keeps a failing model from being
    // tried again on each pass.
    fx_.run(host->mount_desired());
    EXPECT_EQ(mounter->calls().size(), 2u) << "mounted and failed keys are left alone";
    fx_.run(host->do_unmount("m::Q4"));
    EXPECT_FALSE(fx_.registry->get_key("m::Q4"));
    EXPECT_EQ(mounter->calls().back(), "unmount m::Q4");
}

TEST_F(ProviderHostTest, WithoutMountingAMountFailsAndIsRecorded) {
    auto host = fx_.host({bare_spec("m", Modality::Chat)});
    const auto result = fx_.run(host->try_mount("m"));
    ASSERT_FALSE(result);
    // The recorded error must be the very text the caller received, so the two are compared with
    // each other and not with a fixed wording.
    EXPECT_EQ(host->error_for("m"), result.error());
    EXPECT_FALSE(fx_.run(host->provision(bare_spec("m", Modality::Chat), "m", false)));
}

// An absent quantization is a value of its own, not a wildcard. Asking for "m" with Q8 does not
// fall back to the bare node n1, and asking for "m2" without one does not pick n3, which has Q4.
TEST(MiningNodes, NodeOfAModelMatchesItsQuantizationExactly) {
    const std::vector<OurNode> nodes = {{.node_id = "n1", .model_id = "m"},
                                        {.node_id = "n2", .model_id = "m", .quantization = "Q4"},
                                        {.node_id = "n3", .model_id = "m2", .quantization = "Q4"}};
    EXPECT_EQ(node_id_for_model(nodes, "m", std::nullopt), "n1");
    EXPECT_EQ(node_id_for_model(nodes, "m", "Q4"), "n2");
    EXPECT_EQ(node_id_for_model(nodes, "m", "Q8"), std::nullopt);
    EXPECT_EQ(node_id_for_model(nodes, "m2", std::nullopt), std::nullopt);
}

// ---- weights on disk ----

class WeightsOnDiskTest : public ProviderHostTest {
protected:
    // Puts a file where the runtime's executable is looked up, which is enough for the presence
    // check. Callers dereference the spec's runtime, so the spec must have one.
    void install_runtime(const RuntimeSpec& rt) { write_file(runtime_binary_path(fx_.runtimes().string(), rt)); }
};

TEST_F(WeightsOnDiskTest, FileListedModelsNeedEveryFileDirAndDownloadSize) {
    const EngineSpec whisper = whisper_spec("openai/whisper-large-v3");
    const EngineSpec kokoro = kokoro_spec("hexgrad/kokoro-82m");
    auto host = fx_.host({whisper, kokoro});
    const fs::path wdir = fx_.models() / "openai/whisper-large-v3";

    EXPECT_FALSE(host->is_downloaded(whisper, std::nullopt, std::nullopt));
    // The file has the right name but only 1000 bytes, so a name check alone would wrongly accept
    // an interrupted download.
    sparse_file(wdir / "model.bin", 1000);
    EXPECT_FALSE(host->is_downloaded(whisper, std::nullopt, std::nullopt)) << "truncated";
    // The helper gets only a length, no contents, so passing here shows that name and size decide,
    // not a checksum.
    sparse_file(wdir / "model.bin", 1624555275);
    EXPECT_TRUE(host->is_downloaded(whisper, std::nullopt, std::nullopt));
    EXPECT_FALSE(host->is_downloaded(whisper, std::nullopt, "Q4")) << "another variant directory";

    const fs::path kdir = fx_.models() / "hexgrad/kokoro-82m";
    // All the listed files and one of the two directories are in place, which leaves "dict" as the
    // only reason for the next refusal.
    for (const char* f : {"model.onnx", "voices.bin", "tokens.txt", "lexicon-us-en.txt"}) write_file(kdir / f);
    fs::create_directories(kdir / "espeak-ng-data");
    EXPECT_FALSE(host->is_downloaded(kokoro, std::nullopt, std::nullopt)) << "dict missing";
    write_file(kdir / "dict");
    EXPECT_FALSE(host->is_downloaded(kokoro, std::nullopt, std::nullopt)) << "dict is a file";
    // The plain file has to go first, because create_directories cannot make a directory where a
    // file of that name exists.
    fs::remove(kdir / "dict");
    fs::create_directories(kdir / "dict");
    EXPECT_TRUE(host->is_downloaded(kokoro, std::nullopt, std::nullopt));
}

TEST_F(WeightsOnDiskTest, DeclaredWeightsNeedCheckpointBaseAndRuntime) {
    const EngineSpec decision = pelmor_spec("fennimar/zo-3.5-control");
    auto host = fx_.host({decision});
    const fs::path dir = fx_.models() / "fennimar/zo-3.5-control";

    // Checkpoint and runtime are complete, so the refusals that follow can come only from the base
    // directory, which sits beside the checkpoints and must hold something.
    write_file(dir / "ck1/adapter.bin");
    install_runtime(*decision.runtime);
    EXPECT_FALSE(host->is_downloaded(decision, "ck1", std::nullopt)) << "base missing";
    fs::create_directories(dir / "base");
    EXPECT_FALSE(host->is_downloaded(decision, "ck1", std::nullopt)) << "base empty";
    write_file(dir / "base/weights.bin");
    EXPECT_TRUE(host->is_downloaded(decision, "ck1", std::nullopt));
    EXPECT_FALSE(host->is_downloaded(decision, "ck2", std::nullopt)) << "that checkpoint is not there";

    // Taking away the executable turns a complete model incomplete again, so the answer comes from
    // the disk at each call and is not remembered from the earlier success.
    fs::remove(runtime_binary_path(fx_.runtimes().string(), *decision.runtime));
    EXPECT_FALSE(host->is_downloaded(decision, "ck1", std::nullopt)) << "runtime missing";
}

TEST_F(WeightsOnDiskTest, PathsFromOutsideNeverLeaveTheWeightsDirectory) {
    const EngineSpec decision = pelmor_spec("fennimar/zo-3.5-control");
    auto host = fx_.host({decision});
    install_runtime(*decision.runtime);
    // A complete-looking tree one level up, reachable only through "..".
    write_file(fx_.models() / "fennimar/base/w.bin");
    // The model's own base is present and the runtime is installed, so a refusal below cannot be
    // put down to a missing part. The target of "../other" has a file in it too, and would look
    // like a complete checkpoint if the name were followed.
    write_file(fx_.models() / "fennimar/zo-3.5-control/base/w.bin");
    write_file(fx_.models() / "fennimar/other/x.bin");
    // Covers the parent, the model directory itself, a climb to a sibling, and both separators.
    // Each name is tried as checkpoint, as quantization and as the directory to list.
    for (const char* bad : {"..", ".", "../other", "a/b", "a\\b"}) {
        EXPECT_FALSE(host->is_downloaded(decision, bad, std::nullopt)) << bad;
        EXPECT_FALSE(host->is_downloaded(decision, std::nullopt, bad)) << bad;
        EXPECT_TRUE(host->downloaded_quantizations(decision, bad).empty()) << bad;
    }
}

TEST_F(WeightsOnDiskTest, MusicLooksBesideItsRuntimeOnly) {
    const EngineSpec music = ace_step_spec("ace-step/ace-step-v1.5-xl");
    auto host = fx_.host({music});
    const fs::path python = runtime_binary_path(fx_.runtimes().string(), *music.runtime);
    write_file(python);
    // Three steps up from the executable lead to the directory that holds "checkpoints": for
    // app/env/bin/python they pass bin and env and end at app.
    const fs::path checkpoints = python.parent_path().parent_path().parent_path() / "checkpoints";
    write_file(checkpoints / "acestep-v15-xl-turbo/model.safetensors");
    // Only one of the two checkpoint directories exists so far, and music needs both, each with
    // something in it.
    EXPECT_FALSE(host->is_downloaded(music, std::nullopt, std::nullopt));
    write_file(checkpoints / "acestep-5Hz-lm-1.7B");
    EXPECT_FALSE(host->is_downloaded(music, std::nullopt, std::nullopt)) << "a file, not a directory";
    fs::remove(checkpoints / "acestep-5Hz-lm-1.7B");
    fs::create_directories(checkpoints / "acestep-5Hz-lm-1.7B");
    EXPECT_FALSE(host->is_downloaded(music, std::nullopt, std::nullopt)) << "an empty directory";
    write_file(checkpoints / "acestep-5Hz-lm-1.7B/model.safetensors");
    EXPECT_TRUE(host->is_downloaded(music, "any", "thing")) << "checkpoint and quantization play no part";

    // A tree that looks like a checkpoint under the weights directory must not show up in either
    // list for a music model.
    write_file(fx_.models() / "ACE-Step-1.5/ck/x");
    EXPECT_TRUE(host->downloaded_checkpoints(music).empty());
    EXPECT_TRUE(host->downloaded_quantizations(music, std::nullopt).empty());
}

TEST_F(WeightsOnDiskTest, ListsCompleteCheckpointsAndQuantizationsSorted) {
    const EngineSpec decision = pelmor_spec("fennimar/zo-3.5-control");
    auto host = fx_.host({decision});
    install_runtime(*decision.runtime);
    const fs::path dir = fx_.models() / "fennimar/zo-3.5-control";
    // A directory with contents, like a checkpoint, but downloaded_checkpoints must not report
    // "base" as one.
    write_file(dir / "base/w.bin");
    // Q8 is written before Q4 so that the sorted result does not simply repeat the order of
    // creation.
    write_file(dir / "ck-b/Q8/a.bin");
    write_file(dir / "ck-b/Q4/a.bin");
    fs::create_directories(dir / "ck-b/Q2");  // empty: not complete
    write_file(dir / "ck-b/notes.txt");
    write_file(dir / "ck-a/x.bin");
    write_file(dir / "README");
    // The link leads to a complete checkpoint, yet it is not listed, so one checkpoint does not
    // appear under two names.
    fs::create_directory_symlink(dir / "ck-a", dir / "ck-link");

    EXPECT_EQ(host->downloaded_checkpoints(decision), (std::vector<std::string>{"ck-a", "ck-b"}));
    EXPECT_EQ(host->downloaded_quantizations(decision, "ck-b"), (std::vector<std::string>{"Q4", "Q8"}));
    EXPECT_TRUE(host->downloaded_quantizations(decision, "missing").empty());
}

// ---- router ----

TEST_F(ProviderHostTest, RouterComesFromTheFileOrTheDefaults) {
    auto host = fx_.host({});
    EXPECT_FALSE(host->router().enabled);
    // Zero here against 600 after the refresh shows that the defaults arrive with refresh_router,
    // not with the construction of the host.
    EXPECT_EQ(host->router().idle_teardown_secs, 0u) << "before the first refresh";

    RouterRuntime runtime = host->refresh_router();  // no file: defaults (and the file is written)
    EXPECT_FALSE(runtime.enabled);
    EXPECT_EQ(runtime.idle_teardown_secs, 600u);
    EXPECT_EQ(runtime.active_preset, "balanced");
    EXPECT_EQ(runtime.vram_budget_mb, 0u);
    EXPECT_TRUE(fs::exists(fx_.policy_path()));

    // For linux-x86_64 the "macos" entry does not match and "linux" does, giving a budget of 2 and
    // 3 concurrent models. A budget of 4 would mean the search had run on to "*", so the order of
    // the machines matters.
    write_file(fx_.policy_path(), R"({
        // comments are allowed
        "version": 1, "enabled": true, "active_preset": "eco",
        "defaults": {"idle_teardown_secs": 90},
        "machines": [
            {"match": {"hardware_tag": "macos"}, "vram_budget_mb": 1},
            {"match": {"hardware_tag": "linux"}, "vram_budget_mb": 2, "max_concurrent_models": 3},
            {"match": {"hardware_tag": "*"}, "vram_budget_mb": 4}],
        "presets": {}})");
    runtime = host->refresh_router();
    EXPECT_TRUE(runtime.enabled);
    EXPECT_EQ(runtime.active_preset, "eco");
    EXPECT_EQ(runtime.idle_teardown_secs, 90u);
    EXPECT_EQ(runtime.vram_budget_mb, 2u) << "the first profile whose tag is a prefix of linux-x86_64";
    EXPECT_EQ(runtime.max_concurrent_models, 3u);
    EXPECT_TRUE(host->router().enabled) << "stored in the host";

    write_file(fx_.policy_path(), "{ not json");
    // The values of the last good file are not kept: enabled was true before this refresh and is
    // false after it.
    runtime = host->refresh_router();
    EXPECT_FALSE(runtime.enabled) << "an unreadable file gives the defaults";
}

}  // namespace
}  // namespace velantrine::server::provider::engine

namespace velantrine::server::provider::engine {
namespace {

// The weights folder holds every quantization of a model: while any of them
// is mounted or loading, nothing of the model is deleted.
TEST(DeleteWeights, RefusedWhileAnyQuantizationOfTheModelIsInUse) {
    // One delete of "org/chat" with what is in use at that moment. An absent refusal means the
    // delete must succeed.
    struct Case {
        const char* name;
        std::optional<std::string> mounted;
        std::optional<std::string> loading;
        std::optional<std::string> quantization;  // of the delete
        std::optional<std::string> refusal;
    };
    const std::string in_use = "unmount the model before deleting its weights";
    const std::string busy = "a download or mount is in progress; wait for it to finish";
    const std::vector<Case> cases = {
        {"another quantization mounted", "org/chat::Q4", std::nullopt, "Q8", in_use},
        {"a quantization mounted, the bare model deleted", "org/chat::Q4", std::nullopt, std::nullopt, in_use},
        {"the bare model mounted, a quantization deleted", "org/chat", std::nullopt, "Q8", in_use},
        {"another quantization loading", std::nullopt, "org/chat::Q4", "Q8", busy},
        {"a model whose id starts alike", "org/chat-2::Q4", "org/chat-2", "Q8", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that mounts, loading marks and files of one case cannot
        // influence the next.
        testing::HostFixture fx;
        auto host = fx.host({testing::bare_spec("org/chat", Modality::Chat),
                             testing::bare_spec("org/chat-2", Modality::Chat)});
        // The file lies under Q4 while several cases delete Q8. In the last case it must still be
        // gone afterwards, because the whole model folder is deleted whatever quantization is
        // named.
        const auto weights = fx.models() / "org/chat" / "Q4" / "model.gguf";
        testing::write_file(weights);
        if (c.mounted) fx.registry->mount(*c.mounted, testing::fake_engine(*c.mounted, Modality::Chat));
        // Has to stay alive until the delete has run, since its destructor takes the loading mark
        // away. In the last case the marked id "org/chat-2" begins with "org/chat" but is another
        // model, so comparing by prefix would refuse wrongly.
        const std::optional<LoadingGuard> guard =
            c.loading ? LoadingGuard::acquire(host->loading_cell(), *c.loading) : std::nullopt;

        auto deleted = fx.run(host->delete_weights("org/chat", c.quantization));
        if (c.refusal) {
            ASSERT_FALSE(deleted);
            EXPECT_EQ(deleted.error(), *c.refusal);
            EXPECT_TRUE(std::filesystem::exists(weights));
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // read from a successful result.
            EXPECT_TRUE(deleted) << deleted.error();
            EXPECT_FALSE(std::filesystem::exists(weights));
        }
    }
}

// Deleting a music model also deletes the checkpoints kept with its runtime;
// that step's failure is the answer.
TEST(DeleteWeights, MusicAlsoDeletesTheCheckpointsKeptWithItsRuntime) {
    testing::HostFixture fx;
    EngineSpec music = testing::bare_spec("org/music", Modality::Music);
    music.runtime = RuntimeSpec{.name = "acestep", .version = "1", .files = {"bin/python"}};
    EngineSpec chat = testing::bare_spec("org/chat", Modality::Chat);
    // The chat model shares the runtime, which leaves the modality as the only thing that can
    // decide whether the callback runs.
    chat.runtime = music.runtime;
    auto config = fx.config({music, chat});
    std::vector<std::filesystem::path> seen;
    std::optional<std::string> refuse;
    // Captures seen and refuse by reference, so both are declared before the host that keeps this
    // callback. Setting refuse later changes the next call without building a new host.
    config.delete_music_checkpoints = [&](const std::filesystem::path& python) -> fennimar_utils::Status {
        seen.push_back(python);
        if (refuse) return std::unexpected(fennimar_utils::NetError::from_text(*refuse));
        return {};
    };
    auto host = ProviderHost::create(std::move(config), fx.registry);

    EXPECT_TRUE(fx.run(host->delete_weights("org/music", std::nullopt)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], runtime_binary_path(fx.runtimes().string(), *music.runtime));
    EXPECT_TRUE(fx.run(host->delete_weights("org/chat", std::nullopt)));
    EXPECT_EQ(seen.size(), 1u) << "only music keeps checkpoints with its runtime";

    refuse = "checkpoints are busy";
    auto refused = fx.run(host->delete_weights("org/music", std::nullopt));
    ASSERT_FALSE(refused);
    // The caller gets the callback's error in its to_string form, not replaced by a general
    // message.
    EXPECT_EQ(refused.error(), fennimar_utils::NetError::from_text("checkpoints are busy").to_string());
}

// With the user's own music runtime, the status and a delete look at the same
// checkpoints: the ones beside the runtime that runs.
TEST(DeleteWeights, MusicCheckpointsAreTheOnesOfTheRuntimeThatRuns) {
    for (const bool own_runtime : {false, true}) {
        SCOPED_TRACE(own_runtime ? "own runtime" : "installed runtime");
        testing::HostFixture fx;
        const EngineSpec music = ace_step_spec("ace-step/ace-step-v1.5-xl");
        auto config = fx.config({music});
        // The real function this time, so that the files are actually deleted.
        config.delete_music_checkpoints = delete_music_checkpoints;
        auto host = ProviderHost::create(std::move(config), fx.registry);
        const std::filesystem::path installed = runtime_binary_path(fx.runtimes().string(), *music.runtime);
        const std::filesystem::path own = fx.dir.path() / "own" / "env" / "bin" / "python";
        // Both executables exist in both rounds, so the environment variable alone decides which
        // runtime counts.
        testing::write_file(installed);
        testing::write_file(own);
        // Set after the host was created, so the host must look at the variable when asked and not
        // just at construction.
        if (own_runtime) ::setenv("VTN_RUNTIME_PATH_ACESTEP", own.c_str(), 1);
        const auto app = music_app_dir(own_runtime ? own : installed);
        ASSERT_TRUE(app);
        // Only the runtime in effect gets checkpoints. A status or delete that looked beside the
        // other one would find nothing there and fail the expectations below.
        for (const char* name : {kMusicModelCheckpoint, kMusicLmCheckpoint})
            testing::write_file(*app / "checkpoints" / name / "weights.bin");

        EXPECT_TRUE(host->is_downloaded(music, std::nullopt, std::nullopt));
        EXPECT_TRUE(fx.run(host->delete_weights(music.model_id, std::nullopt)));
        EXPECT_FALSE(host->is_downloaded(music, std::nullopt, std::nullopt));
        EXPECT_FALSE(std::filesystem::exists(*app / "checkpoints"));
        ::unsetenv("VTN_RUNTIME_PATH_ACESTEP");
    }
}

}  // namespace
}  // namespace velantrine::server::provider::engine
