// The server's one shared state record behind its reader-writer lock: the
// persisted part (state.json), values mirrored from the backend, and the
// wallet session held in memory only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "state/metrics.hpp"
#include "state/records.hpp"
#include "state/settings_record.hpp"
#include "wallet/records.hpp"

namespace velantrine::server::provider::engine {
class ProviderHost;
}

namespace velantrine::server::state {

struct UiState;
struct UserAction;

// Most settled transactions kept in the local history; records awaiting the
// chain are never trimmed, and have a ceiling of their own: a new payment
// while that many await is refused.
inline constexpr std::size_t kTransactionHistoryLimit = 50;
inline constexpr std::size_t kAwaitingChainLimit = 50;

// The persisted part, written whole to state.json after every change.
struct AppStateData {
    Settings settings;
    std::vector<PendingPurchase> pending_purchases;
    std::vector<TransactionRecord> transactions;  // newest first
    bool has_seen_points_earned_modal = false;

    bool operator==(const AppStateData&) const = default;
};

// `settings` is required; the other members default when absent.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, AppStateData& out);
void to_json(nlohmann::ordered_json& j, const AppStateData& d);

// Text overwritten with zeros before its memory is released.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string text);
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept;
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText();

    const std::string& value() const { return text_; }

private:
    std::string text_;
};

using KeyMap = std::map<std::string, fennimar_utils::crypto::SecureBuffer>;  // wallet id -> key bytes
using AddressMap = std::map<std::string, std::string>;                       // wallet id -> address

// The unlocked wallet that the wallet's `unlock_seed` yields.
struct WalletSession {
    KeyMap evm_keys;
    AddressMap evm_addresses;
    KeyMap solana_keys;
    AddressMap solana_addresses;
    std::optional<fennimar_utils::crypto::SecureBuffer> seed;  // 64 bytes
};

// The wallet module's loader of the wallet files (seed.json, or key.json when
// that is the wallet), installed by the wallet module; until then an unlock
// fails with "wallet unlock is not available".
using SeedUnlocker = std::function<fennimar_utils::Result<WalletSession>(const std::string& passphrase)>;
void set_seed_unlocker(SeedUnlocker unlocker);
fennimar_utils::Result<WalletSession> unlock_seed(const std::string& passphrase);

struct AppState {
    AppStateData data;

    // Mirrored from the backend and the version check; memory only, empty at start.
    std::string credits_balance;
    SpecialCredits special_credits;
    std::int64_t points_balance = 0;
    std::int64_t previous_points_balance = 0;
    bool feeds_active = false;
    bool backend_connected = false;
    std::vector<NewsItem> news_items;
    std::string news_hourly_cost;
    std::vector<DomainEntry> domains;
    std::string domain_hourly_cost;
    std::vector<CreditTransactionEntry> credit_transactions;
    MetricsSummary metrics;
    MetricsTimeSeries metrics_time_series;
    bool metrics_view_open = false;
    std::optional<std::string> update_version;
    std::string update_release_notes;
    std::vector<wallet::WalletListEntry> wallets;

    // The wallet session; never persisted and never put into a snapshot.
    bool session_active = false;
    std::optional<SecretText> session_passphrase;
    std::optional<fennimar_utils::crypto::SecureBuffer> seed;
    KeyMap evm_keys;
    AddressMap evm_addresses;
    KeyMap solana_keys;
    AddressMap solana_addresses;
    std::optional<std::string> master_key;
    std::optional<std::string> external_address;
    std::unordered_set<std::string> admin_tokens;

    std::shared_ptr<provider::engine::ProviderHost> provider_host;

    // From state.json when it exists (it must then load), else defaults; writes nothing.
    static fennimar_utils::Result<AppState> load_or_default();
    // Writes `data` to state.json; call under the write lock right after changing it.
    fennimar_utils::Status save() const;
    // Puts the record first, keeps the newest 50 settled ones (and every one
    // awaiting the chain) and saves; a failed save is logged.
    void record_transaction(TransactionRecord record);
    UiState to_ui_state() const;
    // Applies one UI action; call under the write lock.
    void handle_action(UserAction action);

    // Replaces the key and address maps and the seed with an unlocked session's.
    void install_wallet_keys(WalletSession session);
    // Drops the key and address maps and the seed, wiping the key bytes.
    void clear_wallet_keys();
};

// A reader-writer mutex that admits lockers in arrival order, so a waiting
// writer is never passed over by readers that came after it (the platform's
// rwlock lets a stream of readers starve writers). A thread that already
// holds a read lock may take it again without queueing.
class ArrivalOrderMutex {
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();
    // Lockers queued now.
    std::size_t waiting() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    std::uint32_t readers_ = 0;
    bool writer_ = false;
};

// AppState behind its lock. The lock is taken only inside read/write with a
// plain (non-coroutine) function, so it is never held across co_await.
class StateLock {
public:
    template <class... A>
    explicit StateLock(A&&... args) : value_(std::forward<A>(args)...) {}

    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return std::forward<F>(f)(static_cast<const AppState&>(value_));
    }
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mutex_);
        return std::forward<F>(f)(value_);
    }
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    mutable ArrivalOrderMutex mutex_;
    AppState value_;
};

using SharedState = std::shared_ptr<StateLock>;

// "{home}/.velantrine"; no fallback.
fennimar_utils::Result<std::string> get_runtime_path();
// Makes sure the data directory and its folders "bin", "themes", "agents" exist.
fennimar_utils::Result<std::string> verify_runtime();

}  // namespace velantrine::server::state
