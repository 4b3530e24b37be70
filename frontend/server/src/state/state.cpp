/*
 * Locates the data directory, moves the persisted part of AppState between memory and state.json,
 * keeps the wallet unlock hook and implements the ticket lock around the shared state. A load
 * fills `data` through read_json, and a save writes it back through to_json. Lockers draw tickets
 * from one counter, while a per-thread list of held reads lets nested reads skip the queue. The
 * AppState methods take no lock themselves, so their callers must hold it.
 */
#include "state/state.hpp"

#include <spdlog/spdlog.h>

#include <mutex>

#include "fennimar_utils/fs.hpp"

namespace velantrine::server::state {

namespace json = fennimar_utils::json;
using fennimar_utils::Result;
using fennimar_utils::Status;

Result<std::string> get_runtime_path() {
    FU_TRY(auto home, fennimar_utils::fs::get_home_path());
    return home + "/.velantrine";
}

Result<std::string> verify_runtime() {
    FU_TRY(auto dir, get_runtime_path());
    FU_CHECK(fennimar_utils::fs::ensure_dir(dir));
    for (const char* sub : {"bin", "themes", "agents"}) FU_CHECK(fennimar_utils::fs::ensure_dir(dir + "/" + sub));
    return dir;
}

// The order of these calls is also that of the positional array form: `[{...}, [], [], true]` sets
// the modal flag from its fourth entry.
Status read_json(const json::Value& v, AppStateData& out) {
    json::RecordReader r(v, "struct AppStateData");
    r.required("settings", out.settings)
        .defaulted("pending_purchases", out.pending_purchases)
        .defaulted("transactions", out.transactions)
        .defaulted("has_seen_points_earned_modal", out.has_seen_points_earned_modal);
    return r.finish();
}

void to_json(nlohmann::ordered_json& j, const AppStateData& d) {
    j = nlohmann::ordered_json::object();
    j.emplace("settings", d.settings);
    j.emplace("pending_purchases", d.pending_purchases);
    j.emplace("transactions", d.transactions);
    j.emplace("has_seen_points_earned_modal", d.has_seen_points_earned_modal);
}

SecretText::SecretText(std::string text) : text_(std::move(text)) {
    // A short text was copied out of the argument's inline buffer: wipe that too.
    fennimar_utils::crypto::secure_wipe(text);
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    fennimar_utils::crypto::secure_wipe(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this test a self-move would wipe the very text it should keep.
    if (this != &other) {
        fennimar_utils::crypto::secure_wipe(text_);
        text_ = std::move(other.text_);
        fennimar_utils::crypto::secure_wipe(other.text_);
    }
    return *this;
}

SecretText::~SecretText() { fennimar_utils::crypto::secure_wipe(text_); }

namespace {
std::mutex unlocker_mu;
SeedUnlocker& unlocker_slot() {
    static SeedUnlocker slot;
    return slot;
}
}  // namespace

void set_seed_unlocker(SeedUnlocker unlocker) {
    std::lock_guard lock(unlocker_mu);
    unlocker_slot() = std::move(unlocker);
}

Result<WalletSession> unlock_seed(const std::string& passphrase) {
    SeedUnlocker unlocker;
    {
        std::lock_guard lock(unlocker_mu);
        // Copied out so that the unlock itself runs without the mutex held. The copy is tested
        // before use because calling an empty std::function throws.
        unlocker = unlocker_slot();
    }
    if (!unlocker) return fennimar_utils::err("wallet unlock is not available");
    return unlocker(passphrase);
}

namespace {
// Read locks this thread holds, per mutex: a nested read must not queue
// behind a writer that waits for the outer one.
std::vector<std::pair<const ArrivalOrderMutex*, std::uint32_t>>& held_reads() {
    thread_local std::vector<std::pair<const ArrivalOrderMutex*, std::uint32_t>> held;
    return held;
}
}  // namespace

// Waits for its turn and for the holders to leave. With a reader inside on ticket 0, a writer
// draws 1 and waits for readers_ to reach 0; a reader arriving then draws 2 and waits until
// serving_ passes 1. A thread that already holds this mutex in either mode would wait for itself
// forever.
void ArrivalOrderMutex::lock() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(lock, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
    writer_ = true;
    ++serving_;
}

void ArrivalOrderMutex::unlock() {
    {
        std::lock_guard lock(mutex_);
        writer_ = false;
    }
    // Each waiter tests its own ticket, so waking just one could wake a locker whose turn has not
    // come.
    cv_.notify_all();
}

void ArrivalOrderMutex::lock_shared() {
    auto& held = held_reads();
    // A nested read takes no ticket. The outer read keeps readers_ above 0, so no writer can be
    // inside at this point.
    for (auto& [m, count] : held) {
        if (m != this) continue;
        ++count;
        std::lock_guard lock(mutex_);
        ++readers_;
        return;
    }
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        cv_.wait(lock, [&] { return serving_ == ticket && !writer_; });
        ++readers_;
        ++serving_;
    }
    // Readers queued right behind this one may come in too.
    cv_.notify_all();
    held.emplace_back(this, 1);
}

// Must run on the thread that took the read lock, since the nesting count lives in that thread's
// list.
void ArrivalOrderMutex::unlock_shared() {
    auto& held = held_reads();
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->first != this) continue;
        if (--it->second == 0) held.erase(it);
        break;
    }
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --readers_ == 0;
    }
    // Waiting readers do not test readers_, so only a writer can be held up by it, and only until
    // it reaches 0.
    if (last) cv_.notify_all();
}

std::size_t ArrivalOrderMutex::waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(next_ticket_ - serving_);
}

Result<AppState> AppState::load_or_default() {
    FU_TRY(auto dir, get_runtime_path());
    const std::string path = dir + "/state.json";
    AppState state;
    if (fennimar_utils::fs::file_exists(path)) {
        auto loaded = json::read_json_from_file<AppStateData>(path);
        // Falling back to defaults here would let the next save overwrite a file that could not be
        // read.
        if (!loaded) return fennimar_utils::fail(fennimar_utils::extend_err(std::move(loaded.error()), "loading state.json"));
        state.data = std::move(*loaded);
    }
    return state;
}

Status AppState::save() const {
    FU_TRY(auto dir, get_runtime_path());
    return fennimar_utils::extend_err(json::write_json_to_file(dir + "/state.json", data), "saving state.json");
}

void AppState::record_transaction(TransactionRecord record) {
    auto& list = data.transactions;
    list.insert(list.begin(), std::move(record));
    // Trimmed before the save, so the file gets the shortened list. If the save fails, the record
    // still stays in memory.
    trim_history(list, kTransactionHistoryLimit);
    if (auto st = save(); !st) spdlog::error("Failed to persist transaction: {}", st.error().to_string());
}

// Leaves session_active, the passphrase and the master key as they are; the caller manages those.
void AppState::install_wallet_keys(WalletSession session) {
    evm_keys = std::move(session.evm_keys);
    evm_addresses = std::move(session.evm_addresses);
    solana_keys = std::move(session.solana_keys);
    solana_addresses = std::move(session.solana_addresses);
    seed = std::move(session.seed);
}

void AppState::clear_wallet_keys() {
    evm_keys.clear();
    evm_addresses.clear();
    solana_keys.clear();
    solana_addresses.clear();
    seed.reset();
}

}  // namespace velantrine::server::state
