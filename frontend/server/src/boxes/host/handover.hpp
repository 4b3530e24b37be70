// Box files on their way to a persona tool: a file read the host gathered
// from the agent into a private folder of its own, fetched once by an
// unguessable token and gone with that fetch (or after a short wait unfetched).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::boxes::handover {

// The folder of one file still arriving (0700, beside the boxes' state);
// the file goes to file_in(folder).
fennimar_utils::Result<std::filesystem::path> make_folder();
std::filesystem::path file_in(const std::filesystem::path& folder);

// Makes the folder's finished file fetchable once and returns its token;
// unfetched, the folder goes after set_expiry's wait.
std::string offer(boost::asio::any_io_executor executor, std::filesystem::path folder);
// The folder the token names, no longer offered (none for an unknown token).
std::optional<std::filesystem::path> take(std::string_view token);
// Removes a folder and its file.
void drop(const std::filesystem::path& folder);

// Folders of servers that are gone (a kill skips their clean-up).
std::size_t remove_stale();

// How long an unfetched file waits (a minute; tests shorten it).
void set_expiry(std::chrono::steady_clock::duration wait);

}  // namespace velantrine::server::boxes::handover
