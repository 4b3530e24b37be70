// The backend's record of a model: its footprint (memory while mounted, load
// time) and its active checkpoint, and the model profile the placement
// policy is given.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "provider/engine/register.hpp"
#include "provider/engine/spec.hpp"
#include "provider/placement/policy/intent.hpp"

namespace velantrine::server::provider::engine {

struct Footprint {
    std::optional<std::uint64_t> resident_mb;
    std::optional<std::uint64_t> expected_load_ms;
    bool operator==(const Footprint&) const = default;
};

// A hostable model as placement sees it.
struct ModelProfile {
    std::string model_id;
    Modality modality = Modality::Chat;
    std::string family;
    std::optional<std::string> runtime;
    std::optional<std::uint64_t> min_ram_mb;  // min_ram_bytes in whole MiB
    std::optional<std::uint64_t> resident_mb;
    std::optional<std::uint64_t> expected_load_ms;

    bool operator==(const ModelProfile&) const = default;

    static ModelProfile from_spec(const EngineSpec& spec, const std::optional<Footprint>& footprint);
    placement::policy::ModelProfile for_policy() const;
};

// GET "{base}/api/models/{id}" without a credential, the id unescaped.
// Every failure is none; a "footprint" that is not an object gives both
// members absent; each member counts only as a non-negative JSON integer.
boost::asio::awaitable<std::optional<Footprint>> fetch_footprint(BackendAccess access, std::string model_id);

// The same record's "active_checkpoint" when it is a string; none otherwise.
boost::asio::awaitable<std::optional<std::string>> fetch_active_checkpoint(BackendAccess access,
                                                                           std::string model_id);

}  // namespace velantrine::server::provider::engine
