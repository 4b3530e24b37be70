// The chat-completions route of the personas (row 2 of configure).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "local/routes/common.hpp"

namespace velantrine::server::local::routes {

asio::awaitable<Response> persona_chat_completions(Call& call, const Api& api);
// 413 {"error": {"message": "request body too large"}}.
Response completions_too_large();

}  // namespace velantrine::server::local::routes
