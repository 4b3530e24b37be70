// The box paths of the fake backend: SSH details, the latest release, and the
// SSH WebSocket bridged to a TCP port (the test sshd).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace vtn::testing {

// GET /api/web/boxes/{box_id}/ssh answers {"ssh": ssh}.
void serve_box_ssh_info(FakeBackend& backend, const std::string& box_id, const nlohmann::json& ssh,
                        unsigned status = 200);
// GET /api/version/latest answers `release`.
void serve_release(FakeBackend& backend, const nlohmann::json& release);
// /api/boxes/{box_id}/ssh/ws carries its binary messages to 127.0.0.1:port and back;
// `text_first` is sent as a text message once the TCP side has answered.
void bridge_box_ssh_ws(FakeBackend& backend, const std::string& box_id, std::uint16_t port,
                       std::string text_first = {});

}  // namespace vtn::testing
