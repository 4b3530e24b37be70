// Definitions of registry rows whose handlers are made elsewhere: what the
// model is shown, which handler the row binds and what that handler is given.
// A row joins the turn's tools once a maker for its handler is added.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace velantrine::server::local::tools {

// What a handler is given besides the call's arguments.
enum Needs : std::uint8_t {
    kNeedsWorkspace = 1,    // the turn's workspace
    kNeedsGroupBridge = 2,  // the room's shared-workspace bridge
    kNeedsVoice = 4,        // the persona's speech voice
    kNeedsPersonaId = 8,
    kNeedsKind = 16,  // the fixed kind string of the row
};

// {"type": type} and {"type": type, "description": description}: most properties.
inline nlohmann::json typed(const char* type) { return nlohmann::json{{"type", type}}; }
inline nlohmann::json described(const char* type, const char* description) {
    return nlohmann::json{{"type", type}, {"description", description}};
}

struct Definition {
    std::string name;
    std::string description;
    nlohmann::json parameters;
    std::string_view handler;
    std::uint8_t needs = 0;
    std::string_view kind;  // with kNeedsKind
};

}  // namespace velantrine::server::local::tools
