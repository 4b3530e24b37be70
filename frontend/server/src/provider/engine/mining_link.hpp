// What the provider host needs of the mining client: somewhere to register
// the test that says whether a model is resident on this device.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velantrine::server::provider::engine {

// (model id, quantization) -> whether it is resident here.
using ResidencyTest = std::function<bool(std::string_view model_id, std::optional<std::string_view> quantization)>;

struct ResidencyAuthority {
    std::string device_id;
    std::vector<std::string> model_ids;
    ResidencyTest test;
};

class MiningLink {
public:
    virtual ~MiningLink() = default;
    // Appends the authority to the client's list.
    virtual boost::asio::awaitable<void> register_residency_authority(ResidencyAuthority authority) = 0;
};

}  // namespace velantrine::server::provider::engine
