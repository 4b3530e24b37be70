// Pairing and access: meta.json and paired.json, the bearer-token check, the
// pairing throttle and its pause, and the routes discover, pair and ping with
// the desktop routes of the local REST server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"
#include "router.hpp"
#include "watch/state.hpp"

namespace velantrine::server::watch {

struct WatchMeta {
    std::string server_id;
    std::string pairing_code;
};

fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, WatchMeta& m);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, PairedWatch& p);

// Reuses meta.json with a server id, else writes a new one; a read that
// fails other than for a missing file is an error and writes nothing.
fennimar_utils::Result<WatchMeta> load_or_init_meta();
// Empty when paired.json does not exist, or did not parse and was moved
// aside; any other failure of the read is an error and the file stays.
fennimar_utils::Result<std::vector<PairedWatch>> load_paired();
// Writes the list as of `version`; a save older than one already written is skipped.
void save_paired(const std::vector<PairedWatch>& list, std::uint64_t version);
// Copies the list under the lock with the version a save needs.
std::pair<std::vector<PairedWatch>, std::uint64_t> snapshot_paired(WatchInner& w);

// "Bearer <token>" (case as written); none for any other header.
std::optional<std::string> bearer(const net::Request& req);
// The 401 to send, or none for a paired watch's token; a 403 ("paired with
// another account") while the signed-in account is not the pairing's, or
// not known. A pairing without an account is bound to the signed-in one.
std::optional<net::Response> require_paired(const net::Request& req);
// Binds every pairing without an account to the signed-in one, when known.
void bind_unowned_pairings();

// Pairing is open only in a window the user opens (the app's pairing view
// reading the code, or the desktop window's control), with a fresh code, for
// a few minutes after its last read.
inline constexpr auto kPairingWindow = std::chrono::minutes(5);
struct PairingWindow {
    std::string code;
    std::uint64_t open_until = 0;  // UNIX seconds
};
// The user's own act (the desktop window's control): opens a window with a
// fresh code, or extends the open one, keeping its code; also while paused.
PairingWindow open_pairing_window();
// The pairing view's read: as above, but none while paused and none is open.
std::optional<PairingWindow> open_pairing_window_for_page();
bool pairing_open();

// After a window is ended by wrong codes, page reads open none for an hour,
// doubling with each further window so ended (up to a day); a day after the
// last pause ended, the next one is an hour again. Kept in throttle.json.
inline constexpr auto kPairingPause = std::chrono::hours(1);
inline constexpr auto kPairingPauseMax = std::chrono::hours(24);
// UNIX seconds the pause lasts to; none when not paused.
std::optional<std::uint64_t> pairing_paused_until();

// The throttle of failed pairing attempts. Per address, 5 wrong codes lock it
// out; the lockouts are kept in throttle.json beside meta.json across
// restarts and pairings. In total, 100 wrong codes end the window: its code
// is dead, and the user opens another with a new code.
inline constexpr unsigned kPeerAttempts = 5;
inline constexpr auto kPeerLockout = std::chrono::minutes(15);
inline constexpr unsigned kTotalAttempts = 100;
// Reads throttle.json into the state: a missing file, or one that does not
// parse, is an empty throttle; one that cannot be read is an error.
fennimar_utils::Status load_throttle();
// Addresses the throttle remembers; beyond, the oldest record is dropped
// (the limit in total still bounds the guesses of many addresses).
inline constexpr std::size_t kPairingPeers = 4096;

boost::asio::awaitable<net::Response> discover(Call& call);
boost::asio::awaitable<net::Response> pair(Call& call);
boost::asio::awaitable<net::Response> ping(Call& call);

// The header the desktop window's control sends: no page can set a "Sec-"
// header, so a request carrying it comes from a program of the user's.
inline constexpr const char* kDesktopControlHeader = "Sec-Velantrine-Desktop";

// GET /api/native/watch/stats, GET .../pairing, POST .../pairing/open (the
// desktop window's control), POST .../active, POST .../unpair.
void register_desktop_routes(RouteTable& routes);

}  // namespace velantrine::server::watch
