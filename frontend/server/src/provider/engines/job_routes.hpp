// The job routes of the chat, decision, image, video and music engines: each
// takes the raw request body and answers with the engine's result or the
// job error body. They read no credentials.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "provider/engine/registry.hpp"
#include "velantrine/net/http_types.hpp"

namespace velantrine::server::provider::engines {

// POST /v1/chat/completions: the body goes to the chat engine untouched and
// its reply is streamed back as it arrives.
boost::asio::awaitable<net::Response> chat_completions(std::shared_ptr<engine::EngineRegistry> registry,
                                                       std::string raw);
// POST /v1/decide: the named engine, or the first decision engine mounted.
boost::asio::awaitable<net::Response> decide(std::shared_ptr<engine::EngineRegistry> registry, std::string raw);
// POST /api/v1/images and /v1/images/generations.
boost::asio::awaitable<net::Response> images_generate(std::shared_ptr<engine::EngineRegistry> registry,
                                                      std::string raw);
// POST /api/v1/videos and /v1/videos/generations.
boost::asio::awaitable<net::Response> videos_generate(std::shared_ptr<engine::EngineRegistry> registry,
                                                      std::string raw);
// POST /api/v1/music.
boost::asio::awaitable<net::Response> music_generate(std::shared_ptr<engine::EngineRegistry> registry,
                                                     std::string raw);

}  // namespace velantrine::server::provider::engines
