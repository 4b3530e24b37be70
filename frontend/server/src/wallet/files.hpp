// The wallet's files in the data directory: seed.json (encrypted phrase),
// key.json (one encrypted imported key) and wallets.json (the manifest of
// wallets derived from the phrase), and the existence route.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "router.hpp"
#include "wallet/records.hpp"

namespace velantrine::server::wallet {

struct WalletEntry {
    std::uint32_t index = 0;
    WalletType wallet_type = WalletType::Main;
    std::string label;
    bool operator==(const WalletEntry&) const = default;
};

struct WalletManifest {
    std::vector<WalletEntry> wallets;
    bool operator==(const WalletManifest&) const = default;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WalletType& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WalletEntry& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WalletManifest& out);
void to_json(nlohmann::ordered_json& j, const WalletEntry& e);
void to_json(nlohmann::ordered_json& j, const WalletManifest& m);

fennimar_utils::Result<std::string> seed_path();
fennimar_utils::Result<std::string> key_path();
fennimar_utils::Result<std::string> manifest_path();
bool seed_exists();
bool key_exists();

// Empty when wallets.json does not exist. A file read whole that does not
// parse is moved aside to "wallets.json.corrupt-<unix time>" (so the next save
// cannot overwrite it) and reads as empty. Any other failure of the read (no
// descriptor, an I/O error, no permission) is an error: the file stays.
fennimar_utils::Result<WalletManifest> read_manifest();
// read_manifest for a reader that can do without the list (labels, balances):
// a failed read is logged and reads as empty; nothing is moved or written.
WalletManifest load_manifest();
// Atomic, 0600.
fennimar_utils::Status save_manifest(const WalletManifest& manifest);

// "wallet-{index}"
std::string wallet_id(std::uint32_t index);

// Keeps a copy of an existing file as "<path>.bak-<unix time>" (0600) so a new
// wallet never destroys the old one; the file itself stays until replaced.
// Every backup is kept, named by its time. The backup's path, or
// nothing when there was no file.
fennimar_utils::Result<std::optional<std::string>> back_up_file(const std::string& path);
// Puts `backup` back in place of `path`; without a backup, removes `path`.
void restore_file(const std::string& path, const std::optional<std::string>& backup);
// back_up_file, then removes the file.
fennimar_utils::Status retire_file(const std::string& path);

// GET /api/wallet/exists
boost::asio::awaitable<net::Response> wallet_exists(Call& call);

}  // namespace velantrine::server::wallet
