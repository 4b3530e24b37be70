// A mounted engine for tests: a real slot count, no work behind it. serve()
// answers its own modality with an empty JSON document.
#pragma once

#include <string>
#include <utility>

#include "provider/engine/registry.hpp"
#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::engine::testing {

class FakeEngine final : public MiningEngine {
public:
    explicit FakeEngine(EngineSpec spec, std::uint32_t slots = 1) : spec_(std::move(spec)), slots_(slots) {}

    const EngineSpec& spec() const override { return spec_; }
    std::optional<EnginePermit> try_acquire() override { return slots_.try_acquire(); }
    std::uint32_t in_flight() const override { return slots_.in_flight(); }
    boost::asio::awaitable<ServeResult> serve(EngineRequest request, EnginePermit permit) override {
        if (request_modality(request) != spec_.modality) return not_served();  // `permit` goes here
        return answer(std::move(permit));
    }

private:
    static boost::asio::awaitable<ServeResult> answer(EnginePermit permit) {
        EnginePermit held = std::move(permit);
        co_return EngineResponse{EngineResponse::Json{"{}"}};
    }

    EngineSpec spec_;
    EngineSlots slots_;
};

// A spec with just an id, a modality and a family.
inline EngineSpec bare_spec(std::string model_id, Modality modality, std::string family = "fake") {
    EngineSpec spec;
    spec.model_dir = model_id;
    spec.model_id = std::move(model_id);
    spec.modality = modality;
    spec.family = std::move(family);
    return spec;
}

inline EngineHandle fake_engine(std::string model_id, Modality modality, std::uint32_t slots = 1) {
    return std::make_shared<FakeEngine>(bare_spec(std::move(model_id), modality), slots);
}

}  // namespace velantrine::server::provider::engine::testing
