/*
 * Turns a download plan into files on disk. The coroutine resolves the target folders and returns
 * early if the plan already validates; otherwise it lists the artifacts, sets aside the files
 * already in place and fetches the rest in order, base before variant. Archives are unpacked,
 * single files are moved in by place_file, and torrents write into the folder themselves. A shared
 * counter turns per-file progress into progress for the whole model, and a second validation
 * decides whether the result counts.
 */
#include "provider/provisioning/weights_download.hpp"

#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "provider/provisioning/files.hpp"

namespace velantrine::server::provider::provisioning {

namespace asio = boost::asio;
using fennimar_utils::err;
using fennimar_utils::extend_err;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

// What the model occupies: bytes in place, and the total while it is known.
struct Counters {
    std::uint64_t done = 0;
    // Starts as a known 0 and grows with each artifact. Empty means unknown, which is different
    // from 0.
    std::optional<std::uint64_t> total = 0;
};

struct Work {
    fs::path dir;
    // Points into the plan's vectors, so the plan must outlive the work list and stay unchanged
    // meanwhile.
    const DownloadSpec* artifact = nullptr;
};

// Moves a fetched file to its name below `dir`, which may include sub-folders such as
// "adapters/lora.gguf". The name is checked twice: as text first, then against the links that
// exist on disk.
Status place_file(const fs::path& temp, const fs::path& dir, const std::string& name) {
    FU_CHECK(check_relative_name(name));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fennimar_utils::fail(extend_err(ec, "creating weights dir"));
    // The name is the backend's: a link already in the folder must not lead it out.
    const auto inside = fennimar_utils::fs::contained_path(dir, name);
    if (!inside) return err(fmt::format("weight file name '{}' leaves the weights directory", name));
    const fs::path dest = *inside;
    // Comes after the containment check, because creating the sub-folder first could already
    // create folders behind a link that leads outside.
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fennimar_utils::fail(extend_err(ec, "creating weights sub-directory"));
    return move_file(temp, dest);
}

}  // namespace

// The parameters are taken by value because the coroutine's frame must keep them across each
// co_await, and the work list points into `plan`.
asio::awaitable<Result<WeightsLayout>> ensure_weights_progress(DownloadServices services, engine::EngineSpec spec,
                                                               std::string models_root, engine::WeightDirs overrides,
                                                               DownloadPlan plan,
                                                               std::shared_ptr<DownloadControl> control,
                                                               std::optional<std::string> quantization,
                                                               bool skip_download, ProgressFn progress) {
    FU_CO_TRY(const fs::path variant_dir,
              spec.weights_dir_variant(models_root, overrides, plan.active_checkpoint, quantization));
    std::optional<fs::path> base_dir;
    if (plan.has_adapter) base_dir = spec.base_dir(models_root, overrides);
    const WeightsLayout layout{variant_dir, base_dir};

    // Checked before the two refusals below, so complete weights are accepted even with
    // `skip_download` or a plan without sources.
    if (validate_plan(base_dir, variant_dir, spec, plan)) co_return layout;
    if (plan.base.empty() && plan.variant.empty())
        co_return err(fmt::format("weights for '{}' are missing or incomplete at {} and no download source is declared",
                                  spec.model_id, variant_dir.string()));
    if (skip_download)
        co_return err(fmt::format("weights for '{}' are missing or incomplete at {} and downloading is disabled; stage "
                                  "the files manually or drop --skip-download",
                                  spec.model_id, variant_dir.string()));

    std::vector<Work> work;
    // Without an adapter there is no separate base folder, and base artifacts go into the variant
    // directory.
    for (const DownloadSpec& a : plan.base) work.push_back({base_dir.value_or(variant_dir), &a});
    for (const DownloadSpec& a : plan.variant) work.push_back({variant_dir, &a});
    // Counts the whole plan and not just what is missing, so an artifact's label does not depend
    // on what is already on disk.
    const bool single_file = work.size() == 1;
    const std::string destination =
        base_dir ? fmt::format("{} + {}", base_dir->string(), variant_dir.string()) : variant_dir.string();
    print_line(fmt::format("Downloading weights for {} ({} files -> {})\n", spec.model_id, work.size(), destination));

    auto counters = std::make_shared<Counters>();
    std::vector<Work> missing;
    // Only a single-file target can be recognised as present here, by its length if one is
    // declared, otherwise by existing. A 12-byte file where 51200 bytes are declared is fetched
    // again. Archives and torrents name no one file to compare, so they always count as missing.
    for (const Work& w : work) {
        if (const auto* file = std::get_if<DownloadTarget::File>(&w.artifact->target.kind)) {
            std::error_code ec;
            const auto status = fs::status(w.dir / file->name, ec);
            const auto length = !ec && fs::is_regular_file(status) ? fs::file_size(w.dir / file->name, ec)
                                                                   : std::uintmax_t{0};
            if (!ec && fs::exists(status) && (!w.artifact->size_bytes || *w.artifact->size_bytes == length)) {
                counters->done = saturating_add(counters->done, length);
                if (counters->total) counters->total = saturating_add(*counters->total, length);
                continue;
            }
        }
        missing.push_back(w);
        // With 100 bytes in place and 400 missing, the counters start at 100 of 500. One missing
        // artifact of unknown size empties the total, and the guards keep it empty from then on.
        if (counters->total) {
            if (w.artifact->size_bytes) counters->total = saturating_add(*counters->total, *w.artifact->size_bytes);
            else counters->total.reset();
        }
    }

    // The fetcher's own total is dropped because it covers one file only. With 100 bytes done, a
    // report of 50 is passed on as 150.
    const ProgressFn wrapped = [counters, progress](std::uint64_t file_bytes, std::optional<std::uint64_t>) {
        progress(saturating_add(counters->done, file_bytes), counters->total);
    };
    for (const Work& w : missing) {
        const DownloadSpec& artifact = *w.artifact;
        if (std::holds_alternative<DownloadTarget::Torrent>(artifact.target.kind)) {
            // The torrent's files land directly in the weights folder, so there is no temporary
            // file to place afterwards.
            auto fetching = download_torrent(services.torrent, artifact.url, w.dir, control, progress);
            FU_CO_CHECK(co_await std::move(fetching));
            continue;
        }
        const auto* file = std::get_if<DownloadTarget::File>(&artifact.target.kind);
        // In a plan of several artifacts a file is labelled like "org/m-adapters/lora.gguf", while
        // an archive keeps the bare model id.
        const std::string label =
            single_file || !file ? spec.model_id : fmt::format("{}-{}", spec.model_id, file->name);
        auto fetching = download_artifact(services.fetch, label, w.dir, artifact, control, wrapped);
        FU_CO_TRY(const fs::path temp, co_await std::move(fetching));
        if (const auto* archive = std::get_if<DownloadTarget::Archive>(&artifact.target.kind)) {
            // The lambda owns copies of the paths and the strip count, so it does not depend on
            // this loop's references while it runs.
            auto unpack = [temp, dir = w.dir, strip = archive->strip] { return extract_tar(temp, dir, strip); };
            auto unpacking = fennimar_utils::async::run_blocking(std::move(unpack));
            FU_CO_CHECK(co_await std::move(unpacking));
        } else {
            FU_CO_CHECK(place_file(temp, w.dir, file->name));
        }
        if (artifact.size_bytes) counters->done = saturating_add(counters->done, *artifact.size_bytes);
        else counters->done = 0;
    }

    // Successful transfers do not prove the model complete, as an archive may lack a file the spec
    // requires. The ready line is printed only once this passes.
    FU_CO_CHECK(validate_plan(base_dir, variant_dir, spec, plan));
    print_line(fmt::format("Weights for {} ready at {}\n", spec.model_id, variant_dir.string()));
    co_return layout;
}

}  // namespace velantrine::server::provider::provisioning
