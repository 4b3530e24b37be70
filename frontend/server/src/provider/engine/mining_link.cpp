/*
 * Looks up a mining node in a list; the first entry in list order that matches both model id and
 * quantization wins.
 */
#include "provider/engine/mining_link.hpp"

#include <algorithm>

namespace velantrine::server::provider::engine {

std::optional<std::string> node_id_for_model(const std::vector<OurNode>& nodes, std::string_view model_id,
                                             std::optional<std::string_view> quantization) {
    const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const OurNode& node) {
        // Comparing presence first means that the dereference below happens only when both
        // quantizations exist.
        if (node.model_id != model_id || node.quantization.has_value() != quantization.has_value()) return false;
        return !quantization || *node.quantization == *quantization;
    });
    if (it == nodes.end()) return std::nullopt;
    return it->node_id;
}

}  // namespace velantrine::server::provider::engine
