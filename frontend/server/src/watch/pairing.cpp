/*
 * Pairs watches by a short code, keeps the paired list on disk and decides what a request's token
 * may do. The shared state is WatchInner, reached through state().with; a change to the paired
 * list is copied there together with a version number and written to disk after the state is
 * released. Wrong codes count against both the sending peer and the open window, and the resulting
 * lockouts and pauses are saved so that a restart keeps them. The desktop routes open windows,
 * report the state, set the active persona and clear the pairings.
 */
#include "watch/pairing.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "backend/web_session.hpp"
#include "fennimar_utils/build_info.hpp"
#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/utf8.hpp"
#include "watch/identity.hpp"
#include "watch/records.hpp"
#include "watch/start.hpp"

namespace velantrine::server::watch {

namespace fu = fennimar_utils;
namespace json = fennimar_utils::json;
using net::Response;

// Both keys are required. load_or_init_meta treats a record that fails here like an absent one and
// makes a new id and code.
fu::Status read_json(const json::Value& v, WatchMeta& m) {
    json::RecordReader r(v, "struct WatchMeta");
    r.required("server_id", m.server_id).required("pairing_code", m.pairing_code);
    return r.finish();
}
void to_json(nlohmann::ordered_json& j, const WatchMeta& m) {
    j = nlohmann::ordered_json{{"server_id", m.server_id}, {"pairing_code", m.pairing_code}};
}
// The address may be missing: such an entry still loads, with an empty address that bind_unowned
// can fill in later.
fu::Status read_json(const json::Value& v, PairedWatch& p) {
    json::RecordReader r(v, "struct PairedWatch");
    r.required("id", p.id).required("name", p.name).required("token", p.token);
    r.required("paired_at", p.paired_at).required("last_seen", p.last_seen);
    r.defaulted("address", p.address);
    return r.finish();
}
namespace {

// The keys must match those read_json expects for PairedWatch, or the saved list will not load
// again.
nlohmann::ordered_json paired_json(const std::vector<PairedWatch>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : list)
        out.push_back(nlohmann::ordered_json{{"id", p.id}, {"name", p.name}, {"token", p.token},
                                             {"paired_at", p.paired_at}, {"last_seen", p.last_seen},
                                             {"address", p.address}});
    return out;
}

// Six digits drawn uniformly from the system's CSPRNG.
std::string new_pairing_code() {
    for (;;) {
        std::array<std::uint8_t, 4> b{};
        (void)fu::crypto::random_bytes(b);
        const std::uint32_t x = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                (std::uint32_t{b[2]} << 8) | b[3];
        // Rejection keeps the draw uniform over 0..999999.
        if (x >= 4'294'000'000u) continue;
        // Leading zeros are kept: x = 1,000,042 leaves 42 and gives "000042". The code is
        // therefore text and must be compared as text.
        return fmt::format("{:06}", x % 1'000'000);
    }
}

std::string new_watch_id() { return "vtn-w-" + net_uid().substr(0, 12); }

// Serializes the writes of paired.json. It is taken after the state has been released, so a slow
// disk holds up other saves but not requests that only need the state.
std::mutex save_mu;
std::uint64_t paired_version = 0;  // under WATCH
std::uint64_t written_version = 0;  // under save_mu


}  // namespace

// Returns the stored server id and pairing code, or makes and stores new ones. A read error is
// passed on, so a file that exists but cannot be read is not replaced.
fu::Result<WatchMeta> load_or_init_meta() {
    FU_TRY(const auto dir, watch_dir());
    // Only a file that is not there, or holds no server id, is written anew.
    FU_TRY(const auto text, fu::fs::read_if_exists(dir / "meta.json"));
    if (text)
        if (auto meta = json::parse_record<WatchMeta>(*text); meta && !meta->server_id.empty()) return *meta;
    WatchMeta meta{new_watch_id(), new_pairing_code()};
    nlohmann::ordered_json j;
    to_json(j, meta);
    // The new meta is returned only after it was written, so a server id in use is also the one
    // the next start reads.
    if (auto st = fu::fs::write_secret_file(dir / "meta.json", json::to_pretty(j)); !st)
        return std::unexpected(fu::extend_err(st.error(), "writing watch meta"));
    return meta;
}

// A missing file means no pairings. A file that cannot be read is an error instead, so the caller
// does not go on with an empty list in its place.
fu::Result<std::vector<PairedWatch>> load_paired() {
    FU_TRY(const auto dir, watch_dir());
    FU_TRY(const auto text, fu::fs::read_if_exists(dir / "paired.json"));
    if (!text) return std::vector<PairedWatch>{};
    auto list = json::parse_record<std::vector<PairedWatch>>(*text);
    if (list) return std::move(*list);
    // Out of the way before it reads as empty, so that no save replaces it.
    const auto aside = fu::fs::move_aside_corrupt(dir / "paired.json");
    // Going on with an empty list here would let the next save overwrite the only copy of the
    // pairings.
    if (!aside)
        return fu::fail(fu::extend_err(aside.error(), "paired.json does not parse and could not be moved aside"));
    spdlog::warn("watch: paired.json does not parse; kept as {}", aside->string());
    return std::vector<PairedWatch>{};
}

// Call it with the state held: the copy and its number must be taken together, or an older list
// could carry a higher number than a newer one.
std::pair<std::vector<PairedWatch>, std::uint64_t> snapshot_paired(WatchInner& w) {
    return {w.paired, ++paired_version};
}

// The version settles races between saves: if 8 takes the mutex before 7, then 7 finds 7 <= 8 and
// returns. Nothing is lost by that, since each snapshot holds the whole list and 8 already
// includes the change of 7.
void save_paired(const std::vector<PairedWatch>& list, std::uint64_t version) {
    std::lock_guard lock(save_mu);
    // Saves finish in the order of the changes: an older list never overwrites a newer one.
    if (version <= written_version) return;
    written_version = version;
    auto dir = watch_dir();
    if (!dir) return;
    (void)fu::fs::write_secret_file(*dir / "paired.json", json::to_pretty(paired_json(list)));
}

// Gives the text after the 7 characters of "Bearer ", matched with exact case. A missing header,
// bytes outside tab and visible ASCII, or another scheme give none, which require_paired answers
// with "missing token".
std::optional<std::string> bearer(const net::Request& req) {
    // As sent: "Bearer " keeps its blank, so it is an empty token, not a missing one.
    auto value = req.raw_header("Authorization");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    if (!value->starts_with("Bearer ")) return std::nullopt;
    return std::string(value->substr(7));
}

namespace {

// Goes through the whole list even after a match, so the number of comparisons does not show where
// the token stands. The pointer leads into w.paired: use it only while the state is held and no
// entry is added or removed.
PairedWatch* paired_by_token(WatchInner& w, std::string_view token) {
    PairedWatch* found = nullptr;
    for (auto& p : w.paired)
        if (same_secret(p.token, token)) found = &p;
    return found;
}

// The account the watch would act for: none while signed out, an empty text
// while the session's account is not known (a session from a cookie).
std::optional<std::string> session_account(const WatchInner& w) {
    // The address is lowered here, and bind_unowned stores the lowered form, so the plain
    // comparison in standing_of ignores case.
    const auto& store = w.web_session_store;
    if (!store || !store->token()) return std::nullopt;
    const auto address = store->address();
    return address ? fu::utf8::to_lower(*address) : std::string();
}

// Binds the pairings without an account; whether any was.
bool bind_unowned(WatchInner& w) {
    const auto account = session_account(w);
    // An empty account must not be bound, because an empty address is the mark of a pairing that
    // has no account yet.
    if (!account || account->empty()) return false;
    bool bound = false;
    for (auto& p : w.paired)
        if (p.address.empty()) {
            p.address = *account;
            bound = true;
        }
    return bound;
}

// Unknown means that no pairing has the token. Usable also covers being signed out, and
// OtherAccount also covers a session whose account is not known.
enum class Standing { Unknown, Usable, OtherAccount };

// What the token may do now, binding pairings first where they can be.
Standing standing_of(std::string_view token) {
    // Filled under the state and saved after it is released, so no request waits for the disk on
    // this account.
    std::optional<std::pair<std::vector<PairedWatch>, std::uint64_t>> snapshot;
    const Standing out = state().with([&](WatchInner& w) {
        const PairedWatch* p = paired_by_token(w, token);
        if (!p) return Standing::Unknown;
        // Binding comes before the comparison, so a pairing without an address takes the current
        // account and passes in this same call. It changes entries in place, which leaves p valid.
        if (bind_unowned(w)) snapshot = snapshot_paired(w);
        const auto account = session_account(w);
        // Signed out, nothing acts as anyone; the calls say "not signed in".
        if (!account) return Standing::Usable;
        // The test for an empty account matters: without it, an unknown account would equal the
        // empty address of an unbound pairing.
        return !account->empty() && *account == p->address ? Standing::Usable : Standing::OtherAccount;
    });
    if (snapshot) save_paired(snapshot->first, snapshot->second);
    return out;
}

}  // namespace

// Does the binding of standing_of without needing a request from a watch. The disk is touched only
// when an entry really changed.
void bind_unowned_pairings() {
    std::optional<std::pair<std::vector<PairedWatch>, std::uint64_t>> snapshot;
    state().with([&](WatchInner& w) {
        if (bind_unowned(w)) snapshot = snapshot_paired(w);
    });
    if (snapshot) save_paired(snapshot->first, snapshot->second);
}

namespace {
// The throttle's record of `address`, made when missing.
PairingGuard::Peer& peer_record(PairingGuard& guard, const std::string& address) {
    // A known peer is found before any eviction, so its return pushes nobody out.
    if (auto it = guard.peers.find(address); it != guard.peers.end()) return it->second;
    // At the limit, the record made first gives way before the new one is added, so the table does
    // not grow past kPairingPeers.
    if (guard.peers.size() >= kPairingPeers) {
        auto oldest = std::min_element(guard.peers.begin(), guard.peers.end(),
                                       [](const auto& a, const auto& b) { return a.second.since < b.second.since; });
        guard.peers.erase(oldest);
    }
    auto& made = guard.peers[address];
    // since is a running number and not a time, so records made at the same instant still have a
    // definite order.
    made.since = ++guard.created;
    return made;
}
}  // namespace

namespace {

// Steady times on disk as UNIX seconds, so that a lockout outlives a restart.
std::uint64_t unix_of(Clock::time_point at, Clock::time_point t) {
    // Zero stands for a time that is not in the future.
    if (at <= t) return 0;
    // Rounds up so that the stated end is not earlier than the real one: with 90.2 s left at UNIX
    // time 1,000, the result is 1,091.
    return clock().unix_now() + static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(at - t).count());
}

// As above, but a time already past stays past (0 at the earliest).
std::uint64_t unix_at(Clock::time_point at, Clock::time_point t) {
    if (at >= t) return unix_of(at, t);
    // Past times round down: 90.7 s ago at UNIX time 1,000 gives 910. The comparison below keeps
    // the unsigned subtraction from wrapping around.
    const auto ago = static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(t - at).count());
    const auto unix_now = clock().unix_now();
    return ago < unix_now ? unix_now - ago : 0;
}

// The lockouts in force, oldest first, and the pause: what a restart must not forget.
nlohmann::ordered_json throttle_json(const WatchInner& w, Clock::time_point t) {
    // Holds pointers into guard.peers, so the state must stay held and the table unchanged until
    // this function returns.
    std::vector<std::pair<std::string, const PairingGuard::Peer*>> order;
    // Peers with wrong guesses but no lockout are left out, so their counts start at zero after a
    // restart.
    for (const auto& [address, p] : w.pairing_guard.peers)
        if (p.locked_until > t) order.emplace_back(address, &p);
    // load_throttle numbers the records in file order, so this sorting carries their relative age
    // over a restart, and with it the order in which peer_record drops them.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->since < b.second->since; });
    auto locked = nlohmann::ordered_json::array();
    for (const auto& [address, p] : order)
        locked.push_back(nlohmann::ordered_json{{"address", address}, {"until", unix_of(p->locked_until, t)}});
    const auto& guard = w.pairing_guard;
    // A pause already over is kept: the next one doubles it for a day after.
    return nlohmann::ordered_json{{"locked", std::move(locked)},
                                  {"pause_seconds", guard.pause.count()},
                                  {"paused_until", guard.pause.count() > 0 ? unix_at(guard.paused_until, t) : 0}};
}

std::mutex throttle_mu;

// Takes a finished document, so the caller can build it under the state and write it afterwards. A
// failed write is logged only; the limits in memory still hold for this run.
void save_throttle(const nlohmann::ordered_json& doc) {
    std::lock_guard lock(throttle_mu);
    auto dir = watch_dir();
    if (!dir) return;
    if (auto st = fu::fs::write_secret_file(*dir / "throttle.json", json::to_pretty(doc)); !st)
        spdlog::warn("watch pairing throttle not saved: {}", st.error().to_string());
}

// One lockout as stored. until is in UNIX seconds, because a steady clock's reading means nothing
// to the next run.
struct ThrottlePeer {
    std::string address;
    std::uint64_t until = 0;
};
struct ThrottleFile {
    std::vector<ThrottlePeer> locked;
    std::uint64_t pause_seconds = 0;
    std::uint64_t paused_until = 0;
};

fu::Status read_json(const json::Value& v, ThrottlePeer& p) {
    json::RecordReader r(v, "struct ThrottlePeer");
    r.required("address", p.address).required("until", p.until);
    return r.finish();
}
// A file without the pause keys still loads, with no pause; one without "locked" does not parse.
fu::Status read_json(const json::Value& v, ThrottleFile& f) {
    json::RecordReader r(v, "struct ThrottleFile");
    r.required("locked", f.locked);
    r.defaulted("pause_seconds", f.pause_seconds).defaulted("paused_until", f.paused_until);
    return r.finish();
}

}  // namespace

// Puts saved lockouts and the pause back into the guard. An error is returned when the file cannot
// be read; a missing folder or file, or text that does not parse, gives success and leaves the
// guard as it was.
fu::Status load_throttle() {
    auto dir = watch_dir();
    if (!dir) return {};
    // Only a missing file starts afresh: lockouts that could not be read are
    // not forgotten by going on without them.
    constexpr std::size_t kThrottleFileLimit = 4u << 20;
    FU_TRY(auto text, fu::fs::read_if_exists(*dir / "throttle.json", kThrottleFileLimit));
    if (!text) return {};
    auto file = json::parse_record<ThrottleFile>(*text);
    if (!file) {
        spdlog::warn("watch pairing throttle does not parse, starting afresh: {}", file.error().to_string());
        return {};
    }
    // Both clocks are read together to carry UNIX times over to this run's steady clock: with
    // until at 1,300 and UNIX time at 1,000, the lockout ends at t + 300 s.
    const auto t = clock().now();
    const auto unix_now = clock().unix_now();
    state().with([&](WatchInner& w) {
        auto& guard = w.pairing_guard;
        guard.peers.clear();
        for (const auto& p : file->locked) {
            // Expired lockouts are skipped. The subtraction below relies on it: both numbers are
            // unsigned, and an earlier until would wrap to a huge value.
            if (guard.peers.size() >= kPairingPeers || p.until <= unix_now) continue;
            auto& made = guard.peers[p.address];
            made.since = ++guard.created;
            made.locked_until = t + std::chrono::seconds(p.until - unix_now);
        }
        // Bounded while still unsigned, since a huge number from the file could turn negative as
        // std::chrono::seconds. The next line then applies the real maximum.
        const auto kept = std::min<std::uint64_t>(file->pause_seconds, 1u << 30);
        guard.pause = std::min<std::chrono::seconds>(std::chrono::seconds(kept), kPairingPauseMax);
        guard.paused_until = {};
        if (guard.pause.count() > 0) {
            // The clock of this run: a pause past by a day or more no longer counts.
            const auto ago = file->paused_until >= unix_now ? std::chrono::seconds(0)
                                                           : std::chrono::seconds(unix_now - file->paused_until);
            // A pause that ended more recently is kept with its end in the past: at UNIX time
            // 100,000 and an end at 99,000, it becomes t - 1,000 s. It blocks nothing any more but
            // still makes pair double the next pause.
            if (ago >= kPairingPauseMax) guard.pause = std::chrono::seconds(0);
            else
                guard.paused_until = file->paused_until >= unix_now
                                         ? t + std::chrono::seconds(file->paused_until - unix_now)
                                         : t - ago;
        }
    });
    return {};
}

namespace {
// Who asks for a window: Page is held back by a pause, User is not.
enum class Opener { Page, User };

std::optional<PairingWindow> open_window(Opener by) {
    const auto t = clock().now();
    return state().with([&](WatchInner& w) -> std::optional<PairingWindow> {
        // A read while a window is open keeps its code: the one being typed stays right.
        if (w.pairing_until <= t || w.pairing_code.empty()) {
            // After guessing ended a window, only the user's own act opens the next.
            if (by == Opener::Page && w.pairing_guard.paused_until > t) return std::nullopt;
            w.pairing_code = new_pairing_code();
            // The count restarts only along with a new code. Reading the pairing view while a
            // window is open therefore gives back no guesses that were already used.
            w.pairing_guard.total_failures = 0;
        }
        // Runs for an already open window too, so each call moves the end to a full kPairingWindow
        // from now.
        w.pairing_until = t + kPairingWindow;
        return PairingWindow{w.pairing_code, unix_of(w.pairing_until, t)};
    });
}
}  // namespace

// The dereference holds because open_window returns none for Opener::Page alone.
PairingWindow open_pairing_window() { return *open_window(Opener::User); }

std::optional<PairingWindow> open_pairing_window_for_page() { return open_window(Opener::Page); }

std::optional<std::uint64_t> pairing_paused_until() {
    const auto t = clock().now();
    return state().with([&](WatchInner& w) -> std::optional<std::uint64_t> {
        // A time in the past may remain here, kept for the doubling in pair, and does not count as
        // a pause.
        if (w.pairing_guard.paused_until <= t) return std::nullopt;
        return unix_of(w.pairing_guard.paused_until, t);
    });
}

// Uses the same two conditions that pair tests before it looks at a code, so the answer matches
// what an attempt would meet at that moment.
bool pairing_open() {
    const auto t = clock().now();
    return state().with([&](WatchInner& w) { return w.pairing_until > t && !w.pairing_code.empty(); });
}

// An empty result lets the request through; otherwise the caller must send the returned response
// and stop. Calling it can also bind pairings to the account and save them, through standing_of.
std::optional<Response> require_paired(const net::Request& req) {
    auto token = bearer(req);
    if (!token) return error(401, "missing token");
    switch (standing_of(*token)) {
    case Standing::Unknown: return error(401, "unknown watch");
    // Not 401: the watch takes that for unpaired and would drop its pairing.
    case Standing::OtherAccount: return error(403, "paired with another account");
    case Standing::Usable: break;
    }
    return std::nullopt;
}

// Asks for no token, as a watch needs the server id and fingerprint before it is paired.
boost::asio::awaitable<Response> discover(Call&) {
    auto [server_id, fingerprint] =
        state().with([](WatchInner& w) { return std::pair(w.server_id, w.fingerprint); });
    co_return Response::json(200, nlohmann::json{{"app", "velantrine"},
                                                 {"fingerprint", fingerprint},
                                                 {"pairing_open", pairing_open()},
                                                 {"server_id", server_id},
                                                 {"version", fu::build_info::kVersion}});
}

// Trades the code from an open window for a token. The checks, the counting and the new entry
// happen in one state().with, so parallel requests cannot slip past a limit between them. The
// lambda notes the outcome and copies what must be saved; the disk writes and answers follow once
// the state is released.
boost::asio::awaitable<Response> pair(Call& call) {
    auto body = json::parse_record<PairRequest>(call.request.body);
    if (!body) co_return error(400, "Json deserialize error: " + body.error().message.value_or(""));
    const std::string code(fu::utf8::trim_white_space(body->code));
    const std::string& peer = call.request.peer_address;
    const auto t = clock().now();
    enum class Outcome { Closed, Throttled, Wrong, Paired } outcome = Outcome::Wrong;
    std::optional<nlohmann::ordered_json> throttle;
    std::string token, watch_id;
    std::pair<std::vector<PairedWatch>, std::uint64_t> snapshot;
    std::shared_ptr<fu::log::RepeatedWarning> refused_warning;
    state().with([&](WatchInner& w) {
        auto& guard = w.pairing_guard;
        // Tested before peer_record, so attempts while pairing is closed make no record and count
        // as no failure.
        if (w.pairing_until <= t || w.pairing_code.empty()) {
            outcome = Outcome::Closed;
            return;
        }
        auto& me = peer_record(guard, peer);
        // Comes before the code is compared, so a locked-out peer is refused even with the right
        // code and learns nothing about it.
        if (me.locked_until > t) {
            outcome = Outcome::Throttled;
            refused_warning = guard.refused_warning;
            return;
        }
        if (!same_secret(code, w.pairing_code)) {
            outcome = Outcome::Wrong;
            if (++me.failures >= kPeerAttempts) {
                // The lockout replaces the count: once it ends, the peer has kPeerAttempts tries
                // again.
                me.failures = 0;
                me.locked_until = t + kPeerLockout;
                spdlog::warn("watch pairing locked for {} after {} wrong codes", peer, kPeerAttempts);
                // Written when a lockout starts, not for each guess: a flood costs no disk.
                throttle = throttle_json(w, t);
            }
            // Counts wrong codes from all peers since the code was made, which also bounds
            // guessing spread over many addresses. At the limit the code itself is cleared, so
            // nobody can go on with it.
            if (++guard.total_failures >= kTotalAttempts) {
                guard.total_failures = 0;
                w.pairing_until = {};
                w.pairing_code.clear();
                // Each further window so ended within a day of the last pause doubles it.
                const bool again = guard.pause.count() > 0 && t < guard.paused_until + kPairingPauseMax;
                // A pause of 600 s is followed by one of 1,200 s, and so on up to
                // kPairingPauseMax. With no recent pause, it starts again at kPairingPause.
                guard.pause = again ? std::min<std::chrono::seconds>(guard.pause * 2, kPairingPauseMax)
                                    : std::chrono::seconds(kPairingPause);
                guard.paused_until = t + guard.pause;
                // Built anew even if this same guess also started a lockout: the document made
                // above does not hold the new pause yet.
                throttle = throttle_json(w, t);
                spdlog::warn("watch pairing window closed after {} wrong codes (last from {}); the pairing view "
                             "opens none for {} min, the desktop window's \"Pair a watch\" (Ctrl+Shift+P) does",
                             kTotalAttempts, peer, guard.pause.count() / 60);
            }
            return;
        }
        // The throttle stays as it is: a pairing shortens no lockout.
        outcome = Outcome::Paired;
        const std::string wanted(fu::utf8::trim_white_space(body->watch_id));
        watch_id = wanted.empty() ? new_watch_id() : wanted;
        token = net_uid();
        // Pairing again under the same id replaces the old entry, and its old token stops working.
        std::erase_if(w.paired, [&](const PairedWatch& p) { return p.id == watch_id; });
        const std::string name(fu::utf8::trim_white_space(body->name));
        const auto stamp = now();
        // Signed out (or not yet known), the account is bound at the next sign-in.
        w.paired.push_back(PairedWatch{watch_id, name.empty() ? "watch" : name, token, stamp, stamp,
                                       session_account(w).value_or(std::string())});
        snapshot = snapshot_paired(w);
    });
    if (throttle) save_throttle(*throttle);
    if (outcome == Outcome::Closed) co_return error(403, "pairing is not open: open the pairing view on the computer");
    if (outcome == Outcome::Throttled) {
        // refused_warning is set on the Throttled path only, so it may be dereferenced here and
        // nowhere else.
        refused_warning->warn("throttled", fmt::format("refused a watch pairing attempt from {}: too many wrong codes", peer));
        co_return error(429, "too many pairing attempts, try again later");
    }
    if (outcome == Outcome::Wrong) co_return error(403, "invalid pairing code");
    save_paired(snapshot.first, snapshot.second);
    co_return Response::json(200, nlohmann::json{{"token", token}, {"watch_id", watch_id}});
}

boost::asio::awaitable<Response> ping(Call& call) {
    auto body = json::parse_record<WatchStats>(call.request.body);
    if (!body) co_return error(400, "Json deserialize error: " + body.error().message.value_or(""));
    if (auto refusal = require_paired(call.request)) co_return std::move(*refusal);
    // require_paired has just accepted this request, so a token is present and *token below is
    // valid.
    auto token = bearer(call.request);
    const auto stamp = now();
    // The token is looked up again because the state was released after require_paired:
    // desktop_unpair may have cleared the list in between, which then gives 401.
    const bool known = state().with([&](WatchInner& w) {
        for (auto& p : w.paired)
            if (same_secret(p.token, *token)) {
                // Changed in memory only: a ping takes no snapshot, so the new time reaches the
                // disk with the next save of the list.
                p.last_seen = stamp;
                // There is one slot for all watches, so the latest ping replaces the figures of
                // any other watch.
                w.stats = *body;
                w.stats_at = stamp;
                return true;
            }
        return false;
    });
    if (!known) co_return error(401, "unknown watch");
    co_return Response::json(200, nlohmann::json{{"pong", true}, {"server_ts", stamp}});
}

namespace {

nlohmann::json stats_json(const WatchStats& s) {
    return {{"battery_pct", s.battery_pct}, {"heart_rate", s.heart_rate}, {"ping_ms", s.ping_ms},
            {"steps", s.steps}, {"ts", s.ts}};
}

boost::asio::awaitable<Response> desktop_stats(Call&) {
    nlohmann::json out = state().with([](WatchInner& w) {
        auto paired = nlohmann::json::array();
        // Gives id, last_seen and name only; the token is a secret and must stay out of this
        // answer.
        for (const auto& p : w.paired) paired.push_back({{"id", p.id}, {"last_seen", p.last_seen}, {"name", p.name}});
        return nlohmann::json{{"last_seen", w.stats_at},
                              {"listening", w.listening},
                              {"paired", std::move(paired)},
                              {"stats", w.stats ? stats_json(*w.stats) : nlohmann::json(nullptr)}};
    });
    out["enabled"] = enabled();
    co_return Response::json(200, out);
}

// window is what the caller opened or was refused. Without one the code is null, even if a window
// is open at the moment.
Response pairing_answer(const std::optional<PairingWindow>& window) {
    nlohmann::json out = state().with([](WatchInner& w) {
        return nlohmann::json{{"fingerprint", w.fingerprint}, {"server_id", w.server_id}};
    });
    out["pairing_code"] = window ? nlohmann::json(window->code) : nlohmann::json(nullptr);
    out["pairing_open_until"] = window ? nlohmann::json(window->open_until) : nlohmann::json(nullptr);
    // A reader that opened nothing can thus learn that pairing is open without being given the
    // code.
    out["pairing_open"] = window.has_value() || pairing_open();
    // A pause can be reported beside an open window, since the user's own act opens one during a
    // pause.
    const auto paused = pairing_paused_until();
    out["pairing_paused_until"] = paused ? nlohmann::json(*paused) : nlohmann::json(nullptr);
    out["pairing_paused_reason"] = paused ? nlohmann::json("too many wrong codes") : nlohmann::json(nullptr);
    out["enabled"] = enabled();
    return Response::json(200, out);
}

// The app's own page reading it (a fetch, never an image, a frame or a
// navigation) opens the window, unless paused; any other read only sees
// whether one is open.
boost::asio::awaitable<Response> desktop_pairing(Call& call) {
    // The browser sets this header and page scripts cannot change it: fetch() sends "empty", an
    // image "image". A request without the header counts as no page fetch.
    const auto dest = call.request.header("Sec-Fetch-Dest");
    const bool page_fetch = dest && net::iequals(*dest, "empty");
    co_return pairing_answer(page_fetch ? open_pairing_window_for_page() : std::nullopt);
}

// The desktop window's own control: the user's act, which opens a window
// even while paused. A page cannot send the header, so no page opens it.
boost::asio::awaitable<Response> desktop_open_pairing(Call& call) {
    if (!call.request.header(kDesktopControlHeader))
        co_return error(403, "only the desktop window's own control opens pairing here");
    co_return pairing_answer(open_pairing_window());
}

boost::asio::awaitable<Response> desktop_set_active(Call& call) {
    auto body = json::parse_record<ActiveBody>(call.request.body);
    if (!body) co_return error(400, "Json deserialize error: " + body.error().message.value_or(""));
    std::string id(fu::utf8::trim_white_space(body->persona_id));
    state().with([&](WatchInner& w) {
        // A blank id clears the choice rather than storing an empty one.
        if (id.empty()) w.active_persona.reset();
        else w.active_persona = std::move(id);
    });
    co_return Response::json(200, nlohmann::json{{"ok", true}});
}

boost::asio::awaitable<Response> desktop_unpair(Call&) {
    // Clearing and numbering happen together, so a slower save of an older list cannot bring the
    // pairings back to disk. From then on the old tokens are unknown and get 401.
    auto snapshot = state().with([](WatchInner& w) {
        w.paired.clear();
        return snapshot_paired(w);
    });
    save_paired(snapshot.first, snapshot.second);
    co_return Response::json(200, nlohmann::json{{"ok", true}});
}

}  // namespace

void register_desktop_routes(RouteTable& t) {
    t.push_back(make_route("GET", "/api/native/watch/stats", KeyRule::None, desktop_stats));
    t.push_back(make_route("GET", "/api/native/watch/pairing", KeyRule::None, desktop_pairing));
    t.push_back(make_route("POST", "/api/native/watch/pairing/open", KeyRule::None, desktop_open_pairing));
    Route active = make_route("POST", "/api/native/watch/active", KeyRule::None, desktop_set_active);
    active.body = BodyKind::Json;
    // Parses the same record type as desktop_set_active, so a change to ActiveBody reaches both
    // checks.
    active.check_body = [](std::string_view body) -> fu::Status {
        FU_CHECK(json::parse_record<ActiveBody>(body));
        return {};
    };
    t.push_back(std::move(active));
    t.push_back(make_route("POST", "/api/native/watch/unpair", KeyRule::None, desktop_unpair));
}

}  // namespace velantrine::server::watch
