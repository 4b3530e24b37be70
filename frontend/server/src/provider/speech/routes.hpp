// The speech job routes: transcription of an uploaded clip, and speech
// streamed back as MP3, WAV or PCM while it is synthesised. Handlers take the
// engine registry (none before the provider host exists) and the parsed body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider/engine/registry.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::provider::speech {

// The speaking speeds the text-to-speech route accepts.
inline constexpr double kMinSpeed = 0.25;
inline constexpr double kMaxSpeed = 4.0;

boost::asio::awaitable<net::Response> stt_transcriptions(std::shared_ptr<engine::EngineRegistry> registry,
                                                         nlohmann::json body);
boost::asio::awaitable<net::Response> tts_speech(std::shared_ptr<engine::EngineRegistry> registry,
                                                 nlohmann::json body);


}  // namespace velantrine::server::provider::speech
