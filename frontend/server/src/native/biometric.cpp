/*
 * Keeps a passphrase sealed by a biometric provider in biometric.json and gives it back after a
 * prompt. enable() has the provider seal the passphrase, splits the reply into nonce and
 * ciphertext and stores both with the address; unlock_for() checks the address and hands the
 * record to decrypt_record(), which has the provider open it. Both prompting paths take one
 * process-wide slot through PromptGuard and wait through await_reply(), so a second prompt ends
 * with Busy and a silent provider with Timeout. A record whose address does not fit, or that the
 * provider reports as invalidated, is deleted.
 */
#include "native/biometric.hpp"

#include <unistd.h>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/fs.hpp"
#include "state/state.hpp"
#include "fennimar_utils/utf8.hpp"

namespace velantrine::server::native::biometric {

namespace fu = fennimar_utils;

// write_record() leaves out address, iv and ciphertext when they are unset, so they are optional
// here; a record written by disable() has none of the three.
fu::Status read_json(const fu::json::Value& v, BiometricRecord& out) {
    fu::json::RecordReader r(v, "struct BiometricRecord");
    r.defaulted("version", out.version);
    r.defaulted("enabled", out.enabled);
    r.optional("address", out.address);
    r.optional("iv", out.iv);
    r.optional("ciphertext", out.ciphertext);
    return r.finish();
}

namespace {

std::atomic<bool> PROMPT_OPEN{false};
std::atomic<std::uint64_t> NEXT_ID{1};
std::atomic<std::int64_t> prompt_timeout_ms{60'000};

using Reply = std::expected<std::string, BiometricError>;

// A facility that never answers must not keep the one prompt slot forever.
boost::asio::awaitable<Reply> await_reply(boost::asio::awaitable<Reply> op) {
    // The limit is read once per prompt, so set_prompt_timeout() changes only prompts that start
    // later.
    const std::chrono::steady_clock::duration limit = std::chrono::milliseconds(prompt_timeout_ms.load());
    auto reply = co_await fu::async::with_timeout(std::move(op), limit);
    // A failed outer result becomes Timeout; the inner reply, with the provider's own error if it
    // has one, is passed on unchanged.
    if (!reply) co_return std::unexpected(BiometricError::Timeout);
    co_return std::move(*reply);
}

std::mutex provider_mutex;
std::shared_ptr<BiometricProvider>& provider_slot() {
    static std::shared_ptr<BiometricProvider> p;
    return p;
}
// Returns a copy made under the lock, so a caller suspended in a prompt keeps its provider alive
// even if set_provider() replaces it meanwhile.
std::shared_ptr<BiometricProvider> provider() {
    std::lock_guard lock(provider_mutex);
    return provider_slot();
}

// Strict RFC 4648 with "=" padding required.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // Padding may fill only the last two places, and the next branch refuses other
            // characters after it, so "ab=c" fails. The subtraction cannot wrap: a non-empty text
            // that passed the size check has at least four characters.
            if (i < text.size() - 2) return std::nullopt;
            ++pad;
        } else if (pad > 0 || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
            return std::nullopt;
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes, which are cut off here: "TQ==" gives n = 3 and
    // pad = 2, leaving the single byte "M".
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: 12 bytes give (12 + 2) / 3 * 4 = 16.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    return out;
}

// One prompt at a time in the process; the id is only for a facility's reply.
struct PromptGuard {
    bool owned = false;
    // exchange() sets the flag and returns its former value in one step, so of two callers racing
    // for a free slot exactly one sees false and owns it.
    PromptGuard() : owned(!PROMPT_OPEN.exchange(true)) {
        if (owned) NEXT_ID.fetch_add(1);
    }
    ~PromptGuard() {
        // Only the owner frees the slot; a guard that lost the race would otherwise open it while
        // the other prompt still runs. In a coroutine the guard lives in the frame, so the slot
        // stays taken across co_await.
        if (owned) PROMPT_OPEN.store(false, std::memory_order_release);
    }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void set_provider(std::shared_ptr<BiometricProvider> p) {
    std::lock_guard lock(provider_mutex);
    provider_slot() = std::move(p);
}

void set_prompt_timeout(std::chrono::milliseconds timeout) { prompt_timeout_ms.store(timeout.count()); }

// Starts at 1 and moves on with each slot taken: after two prompts it is 3, and an attempt that
// ended with Busy does not count.
std::uint64_t next_prompt_id() { return NEXT_ID.load(); }

std::optional<std::string> record_path() {
    auto dir = state::get_runtime_path();
    if (!dir) return std::nullopt;
    return *dir + "/biometric.json";
}

// No runtime path, an unreadable file and text that does not parse all come back as nullopt, so
// callers cannot tell them from a record that was never written.
std::optional<BiometricRecord> read_record() {
    auto path = record_path();
    if (!path) return std::nullopt;
    auto text = fu::fs::read_file_to_string(*path);
    if (!text) return std::nullopt;
    auto record = fu::json::parse_record<BiometricRecord>(*text);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::expected<void, std::string> write_record(const BiometricRecord& record) {
    auto path = record_path();
    if (!path) return std::unexpected(std::string("no runtime path"));
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j.emplace("version", record.version);
    j.emplace("enabled", record.enabled);
    if (record.address) j.emplace("address", *record.address);
    if (record.iv) j.emplace("iv", *record.iv);
    if (record.ciphertext) j.emplace("ciphertext", *record.ciphertext);
    // Whole or not at all: a record torn by a kill would read as "never asked".
    if (auto written = fu::fs::write_secret_file(*path, fu::json::to_compact(j)); !written)
        return std::unexpected(written.error().to_string());
    return {};
}

// Leaves no record at all, so status() does not report declined afterwards, unlike after
// disable().
void reset() {
    if (auto path = record_path()) ::unlink(path->c_str());
}

// declined needs a record that says no; without a record all three flags stay false. enabled also
// needs a provider that is available now, so it can be false while the record says true.
BiometricStatus status() {
    auto record = read_record();
    if (!record) return {};
    auto p = provider();
    return {.available = p && p->available(), .enabled = p && p->available() && record->enabled,
            .declined = !record->enabled};
}

std::expected<void, BiometricError> disable() {
    // Writing a record instead of deleting it is what preserves the refusal. It replaces the old
    // one whole, so the stored address, iv and ciphertext go with it.
    auto written = write_record({.version = 1, .enabled = false});
    if (!written) {
        spdlog::warn("biometric disable record write failed: {}", written.error());
        return std::unexpected(BiometricError::Failed);
    }
    spdlog::info("biometric unlock disabled");
    return {};
}

bool matches_address(const std::string& address) {
    auto record = read_record();
    if (!record || !record->enabled) return true;
    if (!record->address) {
        reset();
        return false;
    }
    if (ascii_iequal(*record->address, address)) return true;
    spdlog::warn("biometric credential address mismatch; resetting");
    reset();
    return false;
}

boost::asio::awaitable<std::expected<void, BiometricError>> enable(std::string address, std::string passphrase) {
    PromptGuard guard;
    if (!guard.owned) {
        // seal() has not taken the passphrase yet, so the early exits wipe this copy themselves.
        fu::crypto::secure_wipe(passphrase);
        co_return std::unexpected(BiometricError::Busy);
    }
    auto p = provider();
    if (!p || !p->available()) {
        fu::crypto::secure_wipe(passphrase);
        co_return std::unexpected(BiometricError::Unavailable);
    }
    auto sealing = p->seal(std::move(passphrase));
    auto reply = co_await await_reply(std::move(sealing));
    if (!reply) co_return std::unexpected(reply.error());
    auto sealed = base64_decode(*reply);
    // 12 bytes of nonce and at least one sealed byte make 13. A reply of 40 bytes splits into 12
    // and 28, stored as 16 and 40 Base64 characters.
    if (!sealed || sealed->size() < 13) co_return std::unexpected(BiometricError::Failed);
    BiometricRecord record{.version = 1,
                           .enabled = true,
                           .address = address,
                           .iv = base64_encode(std::string_view(*sealed).substr(0, 12)),
                           .ciphertext = base64_encode(std::string_view(*sealed).substr(12))};
    if (auto written = write_record(record); !written) {
        spdlog::warn("biometric record write failed: {}", written.error());
        co_return std::unexpected(BiometricError::Failed);
    }
    spdlog::info("biometric unlock enabled for {}", address);
    co_return std::expected<void, BiometricError>{};
}

boost::asio::awaitable<std::expected<std::string, BiometricError>> decrypt_record(BiometricRecord record) {
    if (!record.iv || !record.ciphertext) co_return std::unexpected(BiometricError::NotEnabled);
    // Decoded before the slot is taken, so a damaged record ends with Failed without opening a
    // prompt.
    auto nonce = base64_decode(*record.iv);
    auto sealed = base64_decode(*record.ciphertext);
    if (!nonce || !sealed) co_return std::unexpected(BiometricError::Failed);
    PromptGuard guard;
    if (!guard.owned) co_return std::unexpected(BiometricError::Busy);
    auto p = provider();
    if (!p || !p->available()) co_return std::unexpected(BiometricError::Unavailable);
    std::string n = std::move(*nonce);
    std::string s = std::move(*sealed);
    auto opening = p->open(std::move(n), std::move(s));
    auto reply = co_await await_reply(std::move(opening));
    if (!reply) {
        // Invalidated alone drops the record here; after a Timeout or another error it stays for a
        // later try.
        if (reply.error() == BiometricError::Invalidated) reset();
        co_return std::unexpected(reply.error());
    }
    auto passphrase = base64_decode(*reply);
    // The reply is the passphrase in Base64, so it is wiped whether or not it decoded.
    fu::crypto::secure_wipe(*reply);
    if (!passphrase || !fennimar_utils::utf8::valid(*passphrase)) {
        if (passphrase) fu::crypto::secure_wipe(*passphrase);
        co_return std::unexpected(BiometricError::Failed);
    }
    co_return std::move(*passphrase);
}

boost::asio::awaitable<std::expected<std::string, BiometricError>> unlock_for(std::string address) {
    auto record = read_record();
    // matches_address() accepts a missing or disabled record, but here it is an error, as there is
    // no passphrase to return.
    if (!record || !record->enabled) co_return std::unexpected(BiometricError::NotEnabled);
    if (!record->address) {
        reset();
        co_return std::unexpected(BiometricError::Invalidated);
    }
    if (!ascii_iequal(*record->address, address)) {
        spdlog::warn("biometric credential address mismatch; resetting");
        reset();
        co_return std::unexpected(BiometricError::Invalidated);
    }
    BiometricRecord r = std::move(*record);
    co_return co_await decrypt_record(std::move(r));
}

}  // namespace velantrine::server::native::biometric
