// Biometric unlock records: biometric.json (whether biometric unlock is on,
// for which address, and the sealed passphrase) and the prompt registry a
// platform biometric facility answers. This platform has none.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::native::biometric {

struct BiometricRecord {
    std::uint32_t version = 0;
    bool enabled = false;
    std::optional<std::string> address;
    std::optional<std::string> iv;          // standard Base64 of 12 bytes
    std::optional<std::string> ciphertext;  // standard Base64
};
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, BiometricRecord& out);

struct BiometricStatus {
    bool available = false;
    bool enabled = false;
    bool declined = false;
};

enum class BiometricError : std::uint8_t { Unavailable, NotEnabled, Cancelled, Invalidated, Busy, Timeout, Failed };

// Seals and opens the passphrase behind a user check. A reply is standard
// Base64 text. Tests install a scripted one; by default none is present.
class BiometricProvider {
public:
    virtual ~BiometricProvider() = default;
    virtual bool available() const = 0;
    // enable: seals `passphrase` (reply: 12-byte nonce then sealed bytes).
    virtual boost::asio::awaitable<std::expected<std::string, BiometricError>> seal(std::string passphrase) = 0;
    // decrypt: opens the sealed bytes (reply: the passphrase).
    virtual boost::asio::awaitable<std::expected<std::string, BiometricError>> open(std::string nonce,
                                                                                   std::string sealed) = 0;
};
// nullptr restores "no facility".
void set_provider(std::shared_ptr<BiometricProvider> provider);
// How long a prompt waits for the facility before it ends with Timeout (60 s).
void set_prompt_timeout(std::chrono::milliseconds timeout);

std::optional<std::string> record_path();
std::optional<BiometricRecord> read_record();
// Compact JSON, 0600, replaced whole (fs::write_secret_file); "no runtime path"
// or the writer's error.
std::expected<void, std::string> write_record(const BiometricRecord& record);
void reset();
BiometricStatus status();
std::expected<void, BiometricError> disable();
// False (and the record deleted) when an enabled record names another or no address.
bool matches_address(const std::string& address);

// Prompt ids handed out so far plus one (the next id).
std::uint64_t next_prompt_id();

boost::asio::awaitable<std::expected<void, BiometricError>> enable(std::string address, std::string passphrase);
boost::asio::awaitable<std::expected<std::string, BiometricError>> decrypt_record(BiometricRecord record);
// The passphrase of the record made for `address`.
boost::asio::awaitable<std::expected<std::string, BiometricError>> unlock_for(std::string address);

}  // namespace velantrine::server::native::biometric
