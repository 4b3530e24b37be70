// The runtime-backed engine loads by modality, for the mounting frame.
#pragma once

#include <memory>

#include "provider/engine/mount.hpp"
#include "provider/engines/common.hpp"

namespace velantrine::server::provider::engines {

// Adds the chat, decision, image, video and music loads.
void add_loaders(engine::EngineLoaders& loaders, std::shared_ptr<EngineContext> ctx);

}  // namespace velantrine::server::provider::engines
