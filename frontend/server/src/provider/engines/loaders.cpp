#include "provider/engines/loaders.hpp"

#include "provider/engines/chat.hpp"
#include "provider/engines/decision.hpp"
#include "provider/engines/image.hpp"
#include "provider/engines/music.hpp"
#include "provider/engines/video.hpp"

namespace velantrine::server::provider::engines {

using engine::Modality;

void add_loaders(engine::EngineLoaders& loaders, std::shared_ptr<EngineContext> ctx) {
    loaders.loads[Modality::Chat] = [ctx](engine::LoadInputs in) { return LlamaChatEngine::load(ctx, std::move(in)); };
    loaders.loads[Modality::Decision] = [ctx](engine::LoadInputs in) { return DecisionEngine::load(ctx, std::move(in)); };
    loaders.loads[Modality::Image] = [ctx](engine::LoadInputs in) { return SdImageEngine::load(ctx, std::move(in)); };
    loaders.loads[Modality::Video] = [ctx](engine::LoadInputs in) { return LtxVideoEngine::load(ctx, std::move(in)); };
    loaders.loads[Modality::Music] = [ctx](engine::LoadInputs in) { return AceStepEngine::load(ctx, std::move(in)); };
}

}  // namespace velantrine::server::provider::engines
