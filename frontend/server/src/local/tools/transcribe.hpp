// Speech to text of one audio file through the server's own routes: the
// model comes from a model list, the text from the speech-to-text route.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velantrine::server::local::tools {

// The `id` of a model list's first entry: the list is the body itself when
// it is an array, else its "data" member, else its "models" member.
std::optional<std::string> first_model_in(const nlohmann::json& body);
// first_model_in of GET {base}{list_path} (15 s); none on any failure.
boost::asio::awaitable<std::optional<std::string>> first_model_id(std::string base, std::string list_path);

// The trimmed transcript of one audio file, by the first model of
// {base}/api/stt/models; none on any failure or an empty transcript.
boost::asio::awaitable<std::optional<std::string>> transcribe_bytes(std::string base, std::string bytes,
                                                                    std::string file_name, std::string mime);

}  // namespace velantrine::server::local::tools
