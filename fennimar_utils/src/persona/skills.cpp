/*
 * Joins a fixed table of built-in skills with the texts compiled into the program and serves the
 * result as a read-only catalogue. The catalogue is built on first use and lives until the program
 * ends, so the spans and pointers given out stay valid. A listed file without an embedded text
 * aborts the process at that first use, not at a later lookup. The other functions keep no state:
 * they take a skill name from a path, read a description from front matter, and write URLs and the
 * list of downloadable assets.
 */
#include "fennimar_utils/persona/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "fennimar_utils/utf8.hpp"
#include "persona/deployment.hpp"
#include "persona/skill_files.hpp"
#include "persona/text.hpp"

namespace fennimar_utils::persona::skills {
namespace {

using std::string_view_literals::operator""sv;

// Paths are relative to the skill's folder, and each needs an embedded entry under "studio/" or
// the first use of the catalogue aborts. SKILL.md is not listed because it is fetched for every
// skill separately. The length of this array also sizes Catalogue::studio_files.
constexpr std::array kStudioFiles = {
    "samples/animations/velantrine-chat.js"sv, "samples/animations/model-launch.js"sv,
    "samples/animations/foom-cinematic.js"sv,  "samples/animations/math-derivation.js"sv,
    "VECTORS.md"sv,
    "samples/assets/icon-brain.svg"sv,         "samples/assets/icon-domain.svg"sv,
    "samples/assets/icon-search.svg"sv,        "samples/assets/icon-news.svg"sv,
    "samples/assets/icon-trust.svg"sv,         "samples/assets/icon-parallel.svg"sv,
    "samples/assets/icon-people.svg"sv,        "samples/assets/chain-base.svg"sv,
    "samples/assets/chain-arbitrum.svg"sv,     "samples/assets/chain-ethereum.svg"sv,
    "samples/assets/chain-monad.svg"sv,        "samples/assets/chain-polygon.svg"sv,
    "samples/assets/chain-hyperliquid.svg"sv,  "samples/assets/chain-binance.svg"sv,
    "samples/assets/glm.svg"sv,                "samples/assets/modality/text.svg"sv,
    "samples/assets/modality/image.svg"sv,     "samples/assets/modality/video.svg"sv,
    "samples/assets/modality/audio.svg"sv,     "samples/assets/modality/music.svg"sv,
    "samples/assets/modality/decision.svg"sv,  "samples/assets/modality/arrow.svg"sv,
};
constexpr std::array kBoxesFiles = {"CUA-REFERENCE.md"sv};

constexpr auto kMp3 = "audio/mpeg"sv, kWebp = "image/webp"sv, kPng = "image/png"sv, kMp4 = "video/mp4"sv;
// These files are described by path and type only and are offered by URL. They are not looked up
// among the embedded files, so a wrong path here does not abort; it ends up in the manifest.
constexpr std::array kStudioAssets = {
    SkillAsset{"samples/assets/audio/pdoom.mp3", kMp3},
    SkillAsset{"samples/assets/audio/soundtrack-chat.mp3", kMp3},
    SkillAsset{"samples/assets/audio/soundtrack-launch.mp3", kMp3},
    SkillAsset{"samples/assets/liquid/chat-coins.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-feeds.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-horizon.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-monolith.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-neural.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-prism.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-signal.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-tunnel.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-vault.webp", kWebp},
    SkillAsset{"samples/assets/liquid/chat-void.webp", kWebp},
    SkillAsset{"samples/assets/liquid/device-panel.webp", kWebp},
    SkillAsset{"samples/assets/liquid/doc-page.webp", kWebp},
    SkillAsset{"samples/assets/liquid/gallery-mesh.webp", kWebp},
    SkillAsset{"samples/assets/liquid/gallery-panel.webp", kWebp},
    SkillAsset{"samples/assets/liquid/gallery-shard.webp", kWebp},
    SkillAsset{"samples/assets/liquid/hero-burst.webp", kWebp},
    SkillAsset{"samples/assets/liquid/hero-orb.webp", kWebp},
    SkillAsset{"samples/assets/liquid/news-collage.webp", kWebp},
    SkillAsset{"samples/assets/liquid/splash.webp", kWebp},
    SkillAsset{"samples/assets/liquid/tex-caustics.webp", kWebp},
    SkillAsset{"samples/assets/liquid/tex-grain.webp", kWebp},
    SkillAsset{"samples/assets/liquid/vision-droplets.webp", kWebp},
    SkillAsset{"samples/assets/liquid/vision-oilslick.webp", kWebp},
    SkillAsset{"samples/assets/liquid/vision-sculpture.webp", kWebp},
    SkillAsset{"samples/assets/liquid/world-1.webp", kWebp},
    SkillAsset{"samples/assets/liquid/world-2.webp", kWebp},
    SkillAsset{"samples/assets/neon/alert.png", kPng},
    SkillAsset{"samples/assets/neon/blackhole.png", kPng},
    SkillAsset{"samples/assets/neon/caustics.png", kPng},
    SkillAsset{"samples/assets/neon/datacenter.png", kPng},
    SkillAsset{"samples/assets/neon/grid.png", kPng},
    SkillAsset{"samples/assets/neon/hero.png", kPng},
    SkillAsset{"samples/assets/neon/lab.png", kPng},
    SkillAsset{"samples/assets/neon/paperclip.png", kPng},
    SkillAsset{"samples/assets/neon/stage.png", kPng},
    SkillAsset{"samples/assets/neon/theater.png", kPng},
    SkillAsset{"samples/assets/neon/dance.mp4", kMp4},
    SkillAsset{"samples/assets/neon/datacenter_push.mp4", kMp4},
    SkillAsset{"samples/assets/neon/flythrough.mp4", kMp4},
    SkillAsset{"samples/assets/neon/sweep.mp4", kMp4},
    SkillAsset{"samples/assets/neon/vortex.mp4", kMp4},
    SkillAsset{"samples/assets/neon/foom-basilisk.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-eye.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-fuse.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-horizon.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-killswitch.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-moon.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-omega.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-portal.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-room.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-shoggoth.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-supernova.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-sydney.webp", kWebp},
    SkillAsset{"samples/assets/neon/foom-tower.webp", kWebp},
    SkillAsset{"samples/assets/velantrine-logo.png", kPng},
    SkillAsset{"samples/assets/plates/nebula.webp", kWebp},
    SkillAsset{"samples/assets/plates/station.webp", kWebp},
};

// Holds views only; the spans refer to the constant arrays above, which exist for the whole run.
struct Entry {
    std::string_view id;
    std::string_view description;
    std::span<const std::string_view> files;
    std::span<const SkillAsset> assets;
};
// The order here is the order of the catalogue and of the default installed list. Every entry
// needs an embedded "<id>/SKILL.md", even when it has no further files.
constexpr std::array kEntries = {
    Entry{"memory", "How to keep your memory.md accurate and useful across conversations", {}, {}},
    Entry{"coding", "How to work on a code project in your workspace when coding mode is on, in plan or build posture",
          {}, {}},
    Entry{"research", "How to research a topic on the web and turn results into a grounded answer", {}, {}},
    Entry{"feeds", "How to follow the news for your user with the platform news feed and turn it into briefings", {},
          {}},
    Entry{"sites",
          "How to build a static website in your workspace and publish it to a Velantrine Domain "
          "(<name>." VTN_PERSONA_SITE_DOMAIN ")",
          {}, {}},
    Entry{"velantrine", "What Velantrine is and what you can do for your user with Velantrine Cloud", {}, {}},
    Entry{"studio", "How to generate images and videos from reference files in your workspace using Velantrine Studio",
          kStudioFiles, kStudioAssets},
    Entry{"boxes",
          "How to control physical and cloud computers (boxes) attached to this persona using computer use",
          kBoxesFiles, {}},
    Entry{"contacts",
          "How to message other personas you are in contact with using message_contact, and how to chat well in "
          "contact chats and groups",
          {}, {}},
    Entry{"mining",
          "How to shape how the user's machine shares its GPU across models with the mining_router tool (placement "
          "presets)",
          {}, {}},
    Entry{"tutor", "How to teach your user a concept or skill with voice, written notes, diagrams, and checks", {}, {}},
};
// A separate, shorter selection in its own order. The ids must match entries of kEntries, which
// nothing here checks.
constexpr std::array kChatDefaults = {"research"sv, "velantrine"sv, "feeds"sv};

// Looks up one compiled-in text under the key "<id>/<path>", for example "studio/VECTORS.md". The
// binary search relies on the table being sorted by path. The key is a temporary, but the returned
// view refers to the table's text and not to the key.
std::string_view embedded(std::string_view id, std::string_view path) {
    const std::string key = fmt::format("{}/{}", id, path);
    // The table is declared without a length, so pointer and count are joined into a span to
    // search it.
    const std::span files(detail::kEmbeddedFiles, detail::kEmbeddedFileCount);
    // lower_bound gives the first path that is not less than the key, which may be a different
    // file or the end, so both are checked before the text is used.
    const auto it = std::lower_bound(files.begin(), files.end(), key,
                                     [](const detail::EmbeddedFile& f, const std::string& k) { return f.path < k; });
    // A missing file is a build mistake (the data folder and this list disagree).
    if (it == files.end() || it->path != key) std::abort();
    return it->text;
}

// Owns the file arrays into which its own skill entries are given spans. A copy would still point
// into the original object, so it should stay the single static instance that the_catalogue()
// makes.
struct Catalogue {
    std::array<PlatformSkill, kEntries.size()> skills{};
    std::array<SkillFile, kStudioFiles.size()> studio_files{};
    std::array<SkillFile, kBoxesFiles.size()> boxes_files{};

    Catalogue() {
        // Writes one output element per path without a bounds check. That holds because both
        // arrays take their length from the path lists passed here.
        const auto fill = [](std::string_view id, std::span<const std::string_view> paths, std::span<SkillFile> out) {
            for (std::size_t i = 0; i < paths.size(); ++i) out[i] = {paths[i], embedded(id, paths[i])};
        };
        fill("studio", kStudioFiles, studio_files);
        fill("boxes", kBoxesFiles, boxes_files);
        for (std::size_t i = 0; i < kEntries.size(); ++i) {
            const Entry& e = kEntries[i];
            std::span<const SkillFile> files;
            // Files are attached by id. Another skill with additional files needs its own array
            // member, a fill call and a branch here; other skills keep an empty span.
            if (e.id == "studio") files = studio_files;
            if (e.id == "boxes") files = boxes_files;
            // The id serves as both id and name. SKILL.md is loaded for all entries here, so one
            // missing text is enough to abort.
            skills[i] = {e.id, e.id, e.description, embedded(e.id, "SKILL.md"), files, e.assets};
        }
    }
};

// Built on the first call and not at program start. C++ runs this initialisation once even when
// several threads arrive together, and the later calls just return the reference.
const Catalogue& the_catalogue() {
    static const Catalogue catalogue;
    return catalogue;
}

}  // namespace

std::span<const PlatformSkill> catalogue() { return the_catalogue().skills; }

// Exact and case-sensitive, with nullptr for an unknown id. A linear scan is enough for the 11
// entries. Callers also use the null result to tell custom skills from platform ones.
const PlatformSkill* platform_skill_by_id(std::string_view id) {
    for (const PlatformSkill& s : catalogue())
        if (s.id == id) return &s;
    return nullptr;
}

// Reads the constant table and not the catalogue, so asking for the ids does not trigger the
// loading of the texts.
std::vector<std::string> default_installed_platform_skills() {
    std::vector<std::string> out;
    for (const Entry& e : kEntries) out.emplace_back(e.id);
    return out;
}

std::vector<std::string> default_chat_installed_platform_skills() {
    return {kChatDefaults.begin(), kChatDefaults.end()};
}

// Returns the folder directly above the file, that is the part between the last two slashes. For
// "skills/notes/SKILL.md" the slashes are at 6 and 12, so 5 characters from position 7 give
// "notes". With fewer than two slashes, as in "notes/SKILL.md", there is no answer. Two adjacent
// slashes give an empty name, not nullopt.
std::optional<std::string> skill_name_from_path(std::string_view path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return std::nullopt;
    // Starts one character before the last slash, since the search would otherwise find that slash
    // again. A last slash at position 0 has nothing before it and is turned away on the next line.
    const std::size_t before = path.rfind('/', last == 0 ? std::string_view::npos : last - 1);
    if (last == 0 || before == std::string_view::npos) return std::nullopt;
    return std::string(path.substr(before + 1, last - before - 1));
}

// Returns the first non-empty description between two "---" lines. Text before the opening line is
// skipped, and a block that is never closed is still read to the end. This is a line scan and not
// a YAML parser, so values that run over several lines are not joined.
std::optional<std::string> parse_frontmatter_description(std::string_view text) {
    bool open = false;
    std::optional<std::string> found;
    bool done = false;
    persona::detail::for_each_line(text, [&](std::string_view line) {
        // The callback cannot stop the iteration, so once the answer or the end of the block is
        // reached, the remaining lines are passed over.
        if (done) return;
        if (!open) {
            // Needs the exact line; "--- " with a blank behind it does not open the block.
            open = line == "---";
            return;
        }
        if (line == "---") {
            done = true;
            return;
        }
        // The key must stand at the start of the line in lower case, so an indented description of
        // some nested item is not taken.
        if (!line.starts_with("description:")) return;
        // 12 is the length of "description:". Quotes are then removed from each end separately,
        // double ones before single ones. A value in double quotes around single quotes loses both
        // kinds, while single quotes around double quotes leave the double ones in place.
        std::string_view value = utf8::trim_white_space(line.substr(12));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
        while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
        // A value made of nothing but quotes counts as empty, and the search goes on to a later
        // description line in the same block.
        if (!value.empty()) {
            found = std::string(value);
            done = true;
        }
    });
    return found;
}

// Trims the slashes where the parts meet, so one slash joins them however the caller wrote them.
// Base "/cdn//", id "studio" and path "/a.svg" give "/cdn/static/persona/skills/studio/a.svg". An
// empty base, or one made of slashes, gives a path from the root.
std::string static_url(std::string_view base, std::string_view id, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return fmt::format("{}/static/persona/skills/{}/{}", base, id, path);
}

// A skill without assets gives nullopt and not an empty document, so a caller can leave the
// manifest out. In the table above, studio is the one skill with assets.
std::optional<std::string> assets_manifest(const PlatformSkill& skill, std::string_view base) {
    if (skill.assets.empty()) return std::nullopt;
    std::string out = fmt::format(
        "# {} sample assets\n\nThese files are published by the platform and are not installed with the skill. "
        "Download only the ones you need with the web_download tool, giving each a workspace path, then reference "
        "that path from your work.\n\n",
        skill.name);
    // Two lines per asset in table order: path and type first, then the indented URL. The heading
    // uses the skill's name, while the URL is built from its id.
    for (const SkillAsset& a : skill.assets)
        out += fmt::format("- `{}` ({})\n  {}\n", a.path, a.mime, static_url(base, skill.id, a.path));
    return out;
}

}  // namespace fennimar_utils::persona::skills
