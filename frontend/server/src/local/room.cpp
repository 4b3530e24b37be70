/*
 * Runs a cloud room's turns with the personas on this device. A loop calls tick, which polls the
 * room's list, claims queued turns, passes on approval decisions, interrupts cancelled turns and
 * sends kept reports again. Each claimed turn becomes a task in run_turn, which queues the payload
 * into a session made for the room, watches the stored session until the answer is in, and posts a
 * report from a file. Process-wide collections keyed by turn id tie the poll to the tasks. An id
 * must be in the active set before its task starts, since the next poll judges by it.
 */
#include "local/room.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "config.hpp"
#include "fennimar_utils/async.hpp"
#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/url.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/runtime/turn_queue.hpp"
#include "local/account.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"
#include "local/runtime/runtime.hpp"
#include "local/workspace.hpp"

namespace velantrine::server::local::room {

namespace asio = boost::asio;
using fennimar_utils::Status;
using nlohmann::json;

namespace {

// Turns this process has claimed and still runs.
fennimar_utils::async::RwLock<std::set<std::string>>& ACTIVE() {
    // Built on first use, which C++ makes thread-safe. The lock is needed because the poll and the
    // turn tasks both change the set.
    static fennimar_utils::async::RwLock<std::set<std::string>> turns;
    return turns;
}

bool active(const std::string& id) {
    return ACTIVE().read([&](const auto& ids) { return ids.contains(id); });
}
// Adding an id twice or erasing one that is gone changes nothing, so a cancellation and the end of
// the task may both take the same id out.
void set_active(const std::string& id, bool on) {
    ACTIVE().write([&](auto& ids) { on ? (void)ids.insert(id) : (void)ids.erase(id); });
}

// Turn id -> the approvals its runner reported to the room, and where: a
// room decision may settle only those.
struct ReportedApprovals {
    std::string persona_id;
    std::string session_id;
    std::set<std::string> ids;
};
fennimar_utils::async::RwLock<std::map<std::string, ReportedApprovals>>& REPORTED() {
    static fennimar_utils::async::RwLock<std::map<std::string, ReportedApprovals>> reported;
    return reported;
}

void note_reported(const std::string& turn_id, const PendingSummary& approval, const std::string& persona_id,
                   const std::string& session_id) {
    REPORTED().write([&](auto& all) {
        // Creates the entry on the turn's first approval. Later ones join the set, and the earlier
        // ids stay in it until run_turn ends and erases the whole entry.
        auto& entry = all[turn_id];
        entry.persona_id = persona_id;
        entry.session_id = session_id;
        entry.ids.insert(approval.id);
    });
}

// The turn's runner reported the approval, and it is still of that session.
bool reported_by(const LocalRuntime& runtime, const std::string& turn_id, const std::string& approval_id) {
    const auto record = runtime.pending_approval(approval_id);
    // Without a pending record the answer is no, whatever the turn reported earlier.
    if (!record) return false;
    return REPORTED().read([&](const auto& all) {
        const auto it = all.find(turn_id);
        return it != all.end() && it->second.ids.contains(approval_id) &&
               record->persona_id == it->second.persona_id && record->session_id == it->second.session_id;
    });
}

// Turn id -> "{approval id}:{decision}" of the last decision passed on; only
// the loop uses it.
std::map<std::string, std::string>& APPLIED_DECISIONS() {
    static std::map<std::string, std::string> applied;
    return applied;
}

// Takes documents of any shape: a non-object, a missing key and a value that is not a string all
// give the fallback, so odd data from the room does not throw here.
std::string text_of(const json& doc, std::string_view key, std::string fallback = {}) {
    if (!doc.is_object()) return fallback;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Unlike text_of this tells a missing text from an empty one. Callers ask it before they index a
// const document, where operator[] on a missing key is undefined behaviour.
bool has_text(const json& doc, std::string_view key) {
    return doc.is_object() && doc.contains(key) && doc.at(std::string(key)).is_string();
}

// Returns a reference into doc, or to a shared empty array, so callers can loop without a check.
// The document has to outlive the reference; do not pass a temporary.
const json& array_of(const json& doc, std::string_view key) {
    static const json kEmpty = json::array();
    if (!doc.is_object()) return kEmpty;
    const auto it = doc.find(key);
    return it != doc.end() && it->is_array() ? *it : kEmpty;
}

// Marks the sessions this relay made: a room turn never runs in one of the
// user's, whatever its name.
constexpr const char* kRoomMark = "room_relay";

// Also promises that name is a string: the session searches below read it with get_ref right after
// this check, and get_ref throws on another type. A mark that is not a boolean true counts as
// none.
bool made_by_room(const json& session) {
    if (!has_text(session, "name") || !session.contains(kRoomMark)) return false;
    const json& mark = session[kRoomMark];
    return mark.is_boolean() && mark.get<bool>();
}

// The id comes from the room and stands inside a path, hence the percent-encoding.
std::string turn_path(const std::string& turn_id, std::string_view action) {
    return fmt::format("/api/web/tools/local-turns/{}/{}", fennimar_utils::url::percent_encode(turn_id), action);
}

// A word other than these three gives nothing, and tick then neither applies the decision nor
// records it as applied.
std::optional<ApprovalDecision> decision_of(std::string_view text) {
    if (text == "once") return ApprovalDecision::Once;
    if (text == "always") return ApprovalDecision::Always;
    if (text == "deny") return ApprovalDecision::Deny;
    return std::nullopt;
}

fennimar_utils::Result<std::string> device_of(const Options& options) {
    return options.device_id ? options.device_id() : device_id();
}

// A request body of JSON written into a scratch file in pieces, and sent
// from it: a report carries whole answers, never held as one string.
class BodyFile {
public:
    static fennimar_utils::Result<std::shared_ptr<BodyFile>> create(const std::string& workspaces_root) {
        FU_TRY(auto dir, fennimar_utils::fs::ScratchDir::create(".upload", scratch_parent(workspaces_root)));
        // The constructor is private, so make_shared could not reach it. If creating the file
        // fails, out is released on the early return and the folder object goes with it.
        std::shared_ptr<BodyFile> out(new BodyFile(std::move(dir)));
        FU_TRY(auto file, fennimar_utils::fs::NewFile::create(out->path()));
        out->sink_ = std::make_shared<Sink>(std::move(file));
        return out;
    }
    const std::filesystem::path& path() const { return path_; }
    // Bytes as they are: the punctuation and names around the values.
    void raw(std::string_view bytes) { sink_->write_characters(bytes.data(), bytes.size()); }
    // Serializes straight into the sink instead of building a string first. Invalid UTF-8 is
    // replaced rather than thrown on, so one bad byte in an answer cannot stop a report. The
    // serializer is in nlohmann's detail namespace, which is no public interface: check this when
    // the library is updated.
    void value(const json& value) {
        nlohmann::detail::serializer<json> out(sink_, ' ', json::error_handler_t::replace);
        out.dump(value, false, false, 0);
    }
    // The first member opens the object and later ones put a comma in front; the caller closes it
    // with raw. For example a=1 as first, then b=2, then a closing brace give {"a":1,"b":2}.
    void member(std::string_view name, const json& v, bool first = false) {
        raw(first ? "{" : ",");
        value(json(name));
        raw(":");
        value(v);
    }
    // Has to run before the file is posted, as the last piece is still in the buffer until then.
    // The sink is moved out, so nothing may be written after this call; the path stays usable.
    fennimar_utils::Status close() {
        auto sink = std::move(sink_);
        return sink->finish();
    }

private:
    // Collects small writes into pieces of at least 256 KiB before they go to the file. The
    // serializer holds it through the library's adapter interface, whose write functions return
    // nothing, so errors have to be kept in status_.
    class Sink final : public nlohmann::detail::output_adapter_protocol<char> {
    public:
        explicit Sink(fennimar_utils::fs::NewFile file) : file_(std::move(file)) {}
        void write_character(char c) override {
            buf_.push_back(c);
            if (buf_.size() >= kPiece) flush();
        }
        void write_characters(const char* s, std::size_t n) override {
            buf_.append(s, n);
            if (buf_.size() >= kPiece) flush();
        }
        // The one place where a write error comes out: after a failed piece the file is not closed
        // as a success, and the first error is returned.
        fennimar_utils::Status finish() {
            flush();
            if (!status_) return status_;
            return file_.close();
        }

    private:
        static constexpr std::size_t kPiece = 256 * 1024;
        // After the first failure later bytes are thrown away, but the buffer is still emptied so
        // that it does not grow with the rest of the report.
        void flush() {
            if (status_ && !buf_.empty()) status_ = file_.write(buf_);
            buf_.clear();
        }
        fennimar_utils::fs::NewFile file_;
        std::string buf_;
        fennimar_utils::Status status_;
    };

    explicit BodyFile(fennimar_utils::fs::ScratchDir dir) : dir_(std::move(dir)), path_(dir_.path() / "body.json") {}
    // Declared before path_, which is built from it. The body owns its scratch folder, so whoever
    // shares the body keeps hold of the file as well.
    fennimar_utils::fs::ScratchDir dir_;
    std::filesystem::path path_;
    std::shared_ptr<Sink> sink_;
};

// Turn id -> its built report whose post may not have reached the room: sent
// again from the poll while the room lists the turn as working, dropped once
// it lists it otherwise, or has not listed it for kKeptUnlisted: one listing
// without it is no answer.
struct KeptReport {
    std::shared_ptr<BodyFile> body;
    std::string persona_id;
    // True while a resend is under way, so that the next poll does not start a second post of the
    // same report.
    bool sending = false;
    // When a poll first missed the turn; cleared as soon as it is listed again, so only an
    // unbroken absence counts.
    std::optional<std::uint64_t> unlisted_since;
};
// In seconds, like now_seconds: 900, a quarter of an hour.
constexpr std::uint64_t kKeptUnlisted = 15 * 60;
fennimar_utils::async::RwLock<std::map<std::string, KeptReport>>& KEPT() {
    static fennimar_utils::async::RwLock<std::map<std::string, KeptReport>> kept;
    return kept;
}

asio::awaitable<void> resend_kept(std::shared_ptr<LocalStore> store, std::string turn_id);

// The turn task: the id leaves ACTIVE whatever happens.
asio::awaitable<void> turn_task(std::shared_ptr<LocalRuntime> runtime, std::string device, std::string turn_id,
                                json turn, Options options, TurnSlots::Slot slot) {
    // A destructor and not a last statement, so that it also runs on an exception and when the
    // coroutine's frame is destroyed unfinished.
    struct Leave {
        std::string id;
        ~Leave() { set_active(id, false); }
    } leave{turn_id};
    if (auto ran = co_await run_turn(std::move(runtime), std::move(device), std::move(turn), std::move(options),
                                     std::move(slot));
        !ran)
        spdlog::warn("local room turn {}: {}", turn_id, ran.error().to_string());
}

// Gives an empty executor when the runtime has no services. Callers test for that before they
// spawn, since nothing can run on an empty one.
asio::any_io_executor executor_of(const LocalRuntime& runtime) {
    const auto services = runtime.services();
    return services ? services->executor : asio::any_io_executor();
}

}  // namespace

bool is_active(const std::string& turn_id) { return active(turn_id); }

// One poll, in two steps: the kept reports are checked against the list, then the listed turns are
// taken in order. An error from the device id, the list or a claim ends the poll early, and the
// remaining turns wait for the next one.
asio::awaitable<Status> tick(std::shared_ptr<LocalRuntime> runtime, Options options) {
    // The list is the signed-in account's; a turn is taken only for a persona
    // of that account, and waits queued while it is another's.
    const auto signed_in = account::signed_in();
    if (!signed_in) co_return Status{};
    FU_CO_TRY(const std::string device, device_of(options));
    FU_CO_TRY(auto listed, co_await cloud::get_json(fennimar_utils::http::JsonKind::RoomPoll, fmt::format("/api/web/tools/local-turns?device_id={}",
                                                                 fennimar_utils::url::percent_encode(device))));
    // Returns before the kept reports are looked at: a refused or malformed reply says nothing
    // about which turns the room still lists, so it must not start or advance their absence.
    if (listed.status < 200 || listed.status > 299) co_return Status{};
    if (!listed.body.is_object() || !listed.body.contains("turns") || !listed.body["turns"].is_array())
        co_return Status{};

    // A kept report waits while the room lists its turn as working.
    std::map<std::string, std::string> listed_status;
    // Gathered for the whole list first, because a kept report is judged by whether its turn
    // appears anywhere in it.
    for (const json& turn : listed.body["turns"])
        if (has_text(turn, "id")) listed_status[turn["id"].get<std::string>()] = text_of(turn, "status");
    const std::uint64_t now = options.now_seconds();
    KEPT().write([&](auto& all) {
        for (auto it = all.begin(); it != all.end();) {
            auto& kept = it->second;
            const auto listed_as = listed_status.find(it->first);
            bool drop = false;
            if (listed_as == listed_status.end()) {
                if (!kept.unlisted_since) kept.unlisted_since = now;
                // The min keeps the unsigned subtraction from wrapping if the clock was set back:
                // missed at 100 and now 90 gives 0, so it is kept, while now 1000 gives 900 and
                // drops it.
                drop = now - std::min(now, *kept.unlisted_since) >= kKeptUnlisted;
            } else {
                kept.unlisted_since.reset();
                // Any other status, such as done or cancelled, means that the room no longer waits
                // for this report.
                drop = listed_as->second != "working" && listed_as->second != "awaiting_permission";
            }
            // erase returns the following entry; advancing an erased iterator would be undefined.
            it = drop ? all.erase(it) : std::next(it);
        }
    });

    for (const json& turn : listed.body["turns"]) {
        if (!has_text(turn, "id") || !has_text(turn, "persona_id")) continue;
        const std::string id = turn["id"].get<std::string>();
        const std::string persona_id = turn["persona_id"].get<std::string>();
        const std::string status = text_of(turn, "status");

        // Handled apart from the status, because one entry can carry a decision while its turn is
        // listed as working or awaiting permission.
        if (const auto it = turn.find("decision"); it != turn.end() && !it->is_null()) {
            const std::string approval_id = text_of(*it, "approval_id");
            const std::string decision = text_of(*it, "decision");
            // The room may repeat a decision in many polls. The pair is compared with the last one
            // for the turn: a second "a1:once" is skipped, while "a2:once" or "a1:deny" goes
            // through.
            const std::string key = fmt::format("{}:{}", approval_id, decision);
            const auto parsed = decision_of(decision);
            auto& applied = APPLIED_DECISIONS();
            const auto seen = applied.find(id);
            if (!approval_id.empty() && parsed && (seen == applied.end() || seen->second != key)) {
                // The room names any id it likes: only an approval that this
                // device's run of the turn reported is the room's to settle.
                if (active(id) && reported_by(*runtime, id, approval_id))
                    co_await runtime->resolve_approval_with_effects(approval_id, *parsed);
                // Recorded whether or not the approval was settled, so the same pair is not taken
                // up again in the next poll.
                applied[id] = key;
            }
        }

        if (status == "queued") {
            // The list can still show a turn as queued that this process has already claimed; a
            // second claim would run it twice.
            if (active(id)) continue;
            // Only the answer Other holds a turn back; any other answer about the owner lets it go
            // on.
            if (co_await account::owner_of(*runtime->store(), persona_id, signed_in) == account::Owner::Other) continue;
            // Claimed only with a background slot in hand, which the turn
            // runs in: the rest stay queued in the room for a later poll, or
            // another device.
            auto slot = TurnSlots::process().try_acquire(TurnKind::Background);
            // Goes on to the next entry instead of ending the loop, since later ones may still
            // bring decisions, cancellations or lost turns that need no slot.
            if (!slot) continue;
            // Named: g++ 12 cannot keep a braced JSON temporary across co_await.
            json claim{{"device_id", device}};
            FU_CO_TRY(auto claimed, co_await cloud::post_json(fennimar_utils::http::JsonKind::RoomTurn, turn_path(id, "claim"), std::move(claim)));
            // A refused claim is no error: the turn is not run here, and the slot goes out of
            // scope with this round.
            if (claimed.status < 200 || claimed.status > 299) continue;
            // Set before the task is spawned. Otherwise the next poll could find the turn working
            // but not active here, and report it as lost.
            set_active(id, true);
            const auto ex = executor_of(*runtime);
            if (!ex) {
                set_active(id, false);
                continue;
            }
            // What runs is the turn in the claim's reply, not the list entry. The slot moves into
            // the task, so it stays taken while the turn runs.
            fennimar_utils::async::spawn(
                ex, turn_task(runtime, device, id, std::move(claimed.body), options, std::move(slot)), "room turn");
        } else if (status == "working" || status == "awaiting_permission") {
            // Active means that a task of this process is on it and will report; what follows is
            // for turns without such a task.
            if (active(id)) continue;
            // This device ran it and has its report: the room is sent that
            // again, not told that the turn was lost.
            if (KEPT().read([&](const auto& all) { return all.contains(id); })) {
                // Spawned and not awaited, so a slow upload does not hold up the poll. Without an
                // executor the report just stays kept.
                if (const auto ex = executor_of(*runtime))
                    fennimar_utils::async::spawn(ex, resend_kept(runtime->store(), id), "room report");
                continue;
            }
            const auto created = turn.find("created_at");
            // Zero stands for an unknown age. A missing, negative or non-integer created_at leaves
            // it so, and such a turn is not reported as lost.
            std::uint64_t at = 0;
            if (created != turn.end() && created->is_number_unsigned()) at = created->get<std::uint64_t>();
            else if (created != turn.end() && created->is_number_integer() && created->get<std::int64_t>() > 0)
                at = static_cast<std::uint64_t>(created->get<std::int64_t>());
            const std::uint64_t now = options.now_seconds();
            // Gives a young turn more than 30 seconds before it is called lost: created at 1000,
            // it is left alone at 1030 and reported at 1031. A creation time ahead of this clock
            // counts as age 0.
            if (at != 0 && (now > at ? now - at : 0) > 30)
                co_await report_failed(id, device, "the host restarted before the turn finished");
        } else if (status == "cancelled") {
            if (!active(id)) continue;
            // The list names the session but interrupt needs its id. If the lookup fails or finds
            // none, the turn is still taken out of the active set below.
            auto found = co_await session_id_for_name(*runtime->store(), persona_id, text_of(turn, "session_name"));
            if (found && *found) runtime->interrupt(persona_id, **found);
            set_active(id, false);
        }
    }
    co_return Status{};
}

// Polls one after another: tick is awaited before the next pause begins, and the first poll comes
// after one poll_period. An error is logged and the loop goes on.
void spawn_room_loop(std::shared_ptr<LocalRuntime> runtime, Options options) {
    const auto ex = executor_of(*runtime);
    if (!ex) return;
    // The runtime and the options are parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would die with the lambda when this function returns.
    auto loop = [](std::shared_ptr<LocalRuntime> runtime, Options options) -> asio::awaitable<void> {
        for (;;) {
            co_await fennimar_utils::async::sleep_for(options.poll_period);
            if (auto polled = co_await tick(runtime, options); !polled)
                spdlog::debug("local room relay: {}", polled.error().to_string());
        }
    };
    fennimar_utils::async::spawn(ex, loop(std::move(runtime), std::move(options)), "room relay");
}

// Tells three outcomes apart: an error when the sessions cannot be read, an empty optional when no
// room session has the name, or the id. A session of the user's with the same name is passed over.
asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> session_id_for_name(const LocalStore& store,
                                                                                      std::string persona_id,
                                                                                      std::string name) {
    FU_CO_TRY(auto sessions, co_await store.list_sessions(persona_id));
    for (const auto& session : sessions) {
        if (!made_by_room(session) || session["name"].get_ref<const std::string&>() != name) continue;
        if (!has_text(session, "id")) co_return std::nullopt;
        co_return session["id"].get<std::string>();
    }
    co_return std::nullopt;
}

// What a turn sends the room goes out only while the persona's owner is
// signed in: under another account's session it would hand that account the
// first one's conversation. Not sent, the turn is left to the room.
asio::awaitable<bool> owner_signed_in(std::shared_ptr<LocalStore> store, std::string persona_id, std::string path) {
    const bool owner = co_await account::runs_now(*store, persona_id);
    if (owner) co_return true;
    // A report left unsent leaves the room waiting on the turn: it is told.
    spdlog::log(path.ends_with("/report") ? spdlog::level::warn : spdlog::level::debug,
                "local room {}: not sent, the persona's account is not the one signed in", path);
    co_return false;
}

// Statuses and deltas come many to a turn: a lost one is only traced.
void trace_outcome(const std::string& path, const fennimar_utils::Result<cloud::JsonReply>& sent) {
    if (!sent) spdlog::debug("local room {}: {}", path, sent.error().to_string());
    else if (sent->status < 200 || sent->status > 299) spdlog::debug("local room {}: HTTP {}", path, sent->status);
}

asio::awaitable<void> post_for_owner(std::shared_ptr<LocalStore> store, std::string persona_id, std::string path,
                                     json body) {
    // Checked directly before each post, as the signed-in account may change in the middle of a
    // turn. A message held back here is dropped, not queued.
    const bool owner = co_await owner_signed_in(store, persona_id, path);
    if (!owner) co_return;
    trace_outcome(path, co_await cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, path, std::move(body)));
}

// Tells the room that a turn failed, so that it need not wait for a report that will not come. It
// returns nothing to the caller: a failed post is logged as a warning and not kept for another
// try.
asio::awaitable<void> report_failed(std::string turn_id, std::string device_id, std::string error) {
    json body{{"device_id", device_id}, {"status", "failed"}, {"error", error}};
    const std::string path = turn_path(turn_id, "report");
    auto sent = co_await cloud::post_json(fennimar_utils::http::JsonKind::Acknowledgement, path, std::move(body));
    if (!sent) spdlog::warn("local room {}: {}", path, sent.error().to_string());
    else if (sent->status < 200 || sent->status > 299) spdlog::warn("local room {}: HTTP {}", path, sent->status);
}

// Brings the room's files into the persona's workspace and returns one record for each file that
// was written. A failure skips that attachment only, so the turn runs with those that arrived and
// the result may be shorter than the input.
asio::awaitable<std::vector<json>> resolve_attachments(std::shared_ptr<LocalRuntime> runtime, std::string persona_id,
                                                       json persona, json attachments) {
    std::vector<json> records;
    if (!attachments.is_array() || attachments.empty()) co_return records;
    const Workspace workspace(runtime->store(), persona_id, runtime->workspaces_root(), runtime->blobs_root());
    const auto services = runtime->services();
    const tools::ModelList list = services && services->model_list ? services->model_list : tools::ModelList();
    // Asked once before the loop, because the answer depends on the persona's model and not on the
    // file.
    const bool takes_images = co_await tools::model_supports_image(list, text_of(persona, "model"));

    for (const json& attachment : attachments) {
        if (!has_text(attachment, "artifact_id")) continue;
        const std::string artifact_id = attachment["artifact_id"].get<std::string>();
        // Fetched to a file and moved into place: never whole in memory.
        auto fetched = co_await workspace.fetch(
            fmt::format("/api/web/artifacts/{}/content", fennimar_utils::url::percent_encode(artifact_id)),
            kCloudFileLimit);
        // An empty file is treated like a failed download.
        if (!fetched || fetched->reply.status < 200 || fetched->reply.status > 299 || fetched->reply.size == 0) continue;
        const std::string mime = fetched->reply.content_type ? *fetched->reply.content_type
                                                             : text_of(attachment, "mime", "application/octet-stream");
        // The three prefixes compared below are six characters long. A shorter type yields a
        // shorter text that matches none of them, and the file goes to user/files.
        const std::string prefix = mime.substr(0, 6);
        const bool image = prefix == "image/";
        const char* folder = image                ? "user/images"
                             : prefix == "audio/" ? "user/audio"
                             : prefix == "video/" ? "user/videos"
                                                  : "user/files";
        // The last part of the given path is the name, and its folders are ignored:
        // "docs/plan.pdf" becomes user/files/plan.pdf if the type is application/pdf. Without a
        // path the artifact id is used.
        std::string name = artifact_id;
        if (has_text(attachment, "workspace_path")) {
            const std::string& path = attachment["workspace_path"].get_ref<const std::string&>();
            const auto slash = path.rfind('/');
            name = slash == std::string::npos ? path : path.substr(slash + 1);
        }
        // What the room sends never replaces a file of the user's: a taken name gets a number.
        auto written = co_await workspace.write_new_file(fmt::format("{}/{}", folder, name), fetched->file, mime);
        if (!written) continue;
        // The path that was really written, which may differ from the one asked for; the records
        // must carry this one.
        const std::string path = std::move(written->first);
        const std::uint64_t size = fetched->reply.size;
        records.push_back(json{{"path", path},
                               {"workspace_path", path},
                               {"mime", mime},
                               {"size_bytes", size},
                               {"artifact_id", artifact_id},
                               {"attach_pixels", image && takes_images}});
    }
    co_return records;
}

// Returns the room session of this name and makes it if there is none, so later turns with the
// same session name continue one conversation. An existing session is changed only when a
// non-empty conversation name differs from the stored one.
asio::awaitable<fennimar_utils::Result<std::string>> ensure_named_session(std::shared_ptr<LocalStore> store,
                                                                         std::string persona_id, std::string name,
                                                                         std::string conversation_name,
                                                                         std::uint64_t now) {
    FU_CO_TRY(auto sessions, co_await store->list_sessions(persona_id));
    for (const auto& session : sessions) {
        if (!made_by_room(session) || session["name"].get_ref<const std::string&>() != name) continue;
        if (!has_text(session, "id")) continue;
        const std::string id = session["id"].get<std::string>();
        if (!conversation_name.empty() && text_of(session, "conversation_name") != conversation_name) {
            // Member-wise: a turn of this session may be storing its messages.
            // Named: g++ 12 frees a capturing lambda twice inside co_await.
            LocalStore::Merge rename = [conversation_name](json& doc) { doc["conversation_name"] = conversation_name; };
            FU_CO_TRY(auto updated, co_await store->update_session(persona_id, id, std::move(rename)));
            (void)updated;
        }
        co_return id;
    }
    const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    // The name together with the room mark is what finds this session again on the next turn.
    // Without the mark each turn would start a new one.
    const json doc{{"id", id},
                   {"persona_id", persona_id},
                   {"name", name},
                   {"conversation_name", conversation_name},
                   {kRoomMark, true},
                   {"created_at", now},
                   {"updated_at", now},
                   {"message_count", 0},
                   {"task_count", 0},
                   {"turn_count", 0},
                   {"read_upto", 0},
                   {"messages", json::array()},
                   {"tasks", json::array()},
                   {"permission_mode", "neutral"}};
    FU_CO_CHECK(co_await store->upsert_session(persona_id, doc));
    co_return id;
}

namespace {

// The handle by which run_turn stops a turn's delta task. The task runs on the strand; the flag
// and the signal are the two ways in which abort reaches it.
class Forwarder final : public DeltaForwarder {
public:
    explicit Forwarder(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}
    // The flag comes first, so a task that has just received an event stops before it forwards it.
    // The signal wakes one that is still waiting. The posted function holds a strong pointer, so
    // the object lives until the signal is sent.
    void abort() override {
        aborted_ = true;
        // The signal belongs to the task's strand.
        asio::post(strand_, [self = self_.lock()] {
            if (self) self->signal_.emit(asio::cancellation_type::terminal);
        });
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::cancellation_signal signal_;
    std::atomic<bool> aborted_{false};
    // Weak, because a strong pointer to itself would keep the object alive for good.
    // spawn_delta_forwarder sets it; until then abort sets only the flag.
    std::weak_ptr<Forwarder> self_;
};

// Sends the turn's messages to the room as they appear. It ends on abort, when the channel closes,
// or when the session goes idle. Its arguments are values because the task outlives the call that
// started it.
asio::awaitable<void> forward(std::shared_ptr<Forwarder> self, EventChannel::Receiver receiver, std::string turn_id,
                              std::string device_id, std::shared_ptr<LocalStore> store, std::string persona_id,
                              std::string workspaces_root) {
    // Grows over the whole turn, and each post carries all of it. A post that was lost or held
    // back is therefore made good by the next one.
    json forwarded = json::array();
    std::set<std::string> ids;
    const std::string path = turn_path(turn_id, "delta");
    for (;;) {
        auto got = co_await receiver.receive();
        if (self->aborted_) co_return;
        if (std::holds_alternative<fennimar_utils::async::BroadcastClosed>(got)) co_return;
        json* event = std::get_if<json>(&got);
        // The channel can also yield something that is no event; that is skipped and the task
        // keeps listening.
        if (!event || !event->is_object()) continue;
        const std::string type = text_of(*event, "type");
        if (type == "state") {
            if (text_of(*event, "state") == "idle") co_return;
            continue;
        }
        if (type != "delta") continue;
        bool added = false;
        // The event is this listener's own: its messages are moved, not copied.
        const auto messages = event->find("messages");
        if (messages == event->end() || !messages->is_array()) continue;
        for (json& message : *messages) {
            // The user's messages are left out, the turn's own prompt among them, which came from
            // the room in the first place.
            if (text_of(message, "role") == "user") continue;
            const std::string id = text_of(message, "id");
            // A message seen before is not added twice. One without an id cannot be compared and
            // is added each time.
            if (!id.empty() && !ids.insert(id).second) continue;
            forwarded.push_back(std::move(message));
            added = true;
        }
        // Without a new message the post would only repeat the last one.
        if (!added) continue;
        const bool owner = co_await owner_signed_in(store, persona_id, path);
        if (!owner) continue;
        // All so far, written out in pieces: one message may be a whole answer.
        auto body = BodyFile::create(workspaces_root);
        if (body) {
            (*body)->member("device_id", device_id, true);
            (*body)->member("messages", forwarded);
            (*body)->raw("}");
            // A failed close turns the body into an error, so that the one check below covers
            // creating, writing and closing.
            if (auto closed = (*body)->close(); !closed) body = fennimar_utils::fail(std::move(closed.error()));
        }
        if (!body) {
            spdlog::debug("local room {}: {}", path, body.error().to_string());
            continue;
        }
        trace_outcome(path, co_await cloud::post_file(path, (*body)->path(), "application/json"));
    }
}

}  // namespace

std::shared_ptr<DeltaForwarder> spawn_delta_forwarder(std::shared_ptr<LocalRuntime> runtime, std::string persona_id,
                                                      std::string session_id, std::string turn_id,
                                                      std::string device_id) {
    // Subscribed here and not inside the task, so events sent before the task first runs are
    // already meant for this receiver.
    auto receiver = runtime->subscribe(persona_id, session_id);
    const auto ex = executor_of(*runtime);
    // A strand needs some executor. Without the runtime's own, the system one only fills the
    // place: no task is started, and the caller still gets an object it can abort.
    auto forwarder = std::make_shared<Forwarder>(ex ? ex : asio::any_io_executor(asio::system_executor()));
    forwarder->self_ = forwarder;
    if (!ex) return forwarder;
    // Runs on the strand to which abort posts its signal, so the signal is not emitted while the
    // task is using its slot. An exception from the task is dropped, since deltas are only a
    // preview of the report.
    asio::co_spawn(forwarder->strand_,
                   forward(forwarder, std::move(receiver), std::move(turn_id), std::move(device_id), runtime->store(),
                           std::move(persona_id), runtime->workspaces_root()),
                   asio::bind_cancellation_slot(forwarder->signal_.slot(), [](std::exception_ptr) {}));
    return forwarder;
}

namespace {

// Where the turn's own user message is among the messages; none before it is stored.
std::optional<std::size_t> own_index(const json& messages, const std::string& message_id) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (text_of(messages[i], "id") == message_id) return i;
    return std::nullopt;
}

// Anything that is no object counts as not the user's.
bool is_users(const json& message) { return message.is_object() && message.value("role", json()) == "user"; }

// Whether the turn has started: its message is in; and whether anything but
// the user's came after it.
struct Progress {
    bool started = false;
    bool answered = false;
};
// Looks only behind the turn's own message, so answers to earlier turns do not count. With an old
// answer, room-7 and a new answer in the list, the own index is 1, the search starts at 2, and
// both flags are true.
Progress progress_of(const json& session, const std::string& message_id) {
    const json& messages = array_of(session, "messages");
    const auto at = own_index(messages, message_id);
    if (!at) return {};
    return {true, std::any_of(messages.begin() + static_cast<std::ptrdiff_t>(*at) + 1, messages.end(),
                              [](const json& m) { return !is_users(m); })};
}

bool calls_tool(const json& message, const char* name) {
    for (const json& call : array_of(message, "tool_calls"))
        if (text_of(call.is_object() ? call.value("function", json()) : json(), "name") == name) return true;
    return false;
}

// done and respond only finish or phrase an answer and do not count as work. A call without a
// readable name counts, as it cannot be shown to be one of those two.
bool does_tool_work(const json& message) {
    for (const json& call : array_of(message, "tool_calls")) {
        const json function = call.is_object() ? call.value("function", json()) : json();
        if (!has_text(function, "name")) return true;
        const std::string name = function["name"].get<std::string>();
        if (name != "done" && name != "respond") return true;
    }
    return false;
}

// Searches from the end, so the latest voice file wins, and falls back to an earlier one if a file
// cannot be read. JSON null means that there is none. Unlike the messages, the audio is held whole
// in memory as base64.
asio::awaitable<json> voice_file(const Workspace& workspace, const json& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const json metadata = it->is_object() ? it->value("tool_metadata", json()) : json();
        const json attachment = metadata.is_object() ? metadata.value("file_attachment", json()) : json();
        // Only a boolean true marks a voice file; a missing member or a text does not.
        if (!attachment.is_object() || attachment.value("voice", json()) != true || !has_text(attachment, "path"))
            continue;
        const std::string path = attachment["path"].get<std::string>();
        auto bytes = co_await workspace.read(path);
        if (!bytes) continue;
        co_return json{{"path", path},
                       {"mime", has_text(attachment, "mime") ? attachment["mime"].get<std::string>() : mime_for(path)},
                       {"content_base64", fennimar_utils::base64_encode(*bytes)}};
    }
    co_return nullptr;
}

asio::awaitable<json> read_session(const LocalStore& store, const std::string& persona_id,
                                   const std::string& session_id) {
    auto found = co_await store.get_session(persona_id, session_id);
    // A failed read and a missing session both give an empty object, which progress_of takes as
    // not started. A passing store error thus makes run_turn look again rather than fail.
    co_return found && *found ? std::move(**found) : json::object();
}

// The report's members in the order a dump of it has them, the answers
// written from where they are.
fennimar_utils::Result<std::shared_ptr<BodyFile>> write_report(const std::string& workspaces_root, const Report& report,
                                                               const std::string& device_id, const json& attachments,
                                                               const json& voice) {
    FU_TRY(auto body, BodyFile::create(workspaces_root));
    static const json kNone;
    const json* reply = report.reply();
    // Alphabetical, as nlohmann's default json sorts its keys. A new member has to be put in its
    // place by hand, and the first one must keep the flag that opens the object.
    body->member("attachments", attachments, true);
    body->member("device_id", device_id);
    body->member("error", report.error);
    body->member("has_tool_work", report.tool_work);
    body->member("messages", report.messages);
    body->member("reply_text", reply ? *reply : kNone);  // both lvalues: the reply is not copied
    body->member("status", report.failed() ? "failed" : "done");
    body->member("voice_file", voice);
    body->raw("}");
    // Writes out the buffered rest and brings up any earlier write error, so a cut-off body is not
    // returned as a report.
    FU_CHECK(body->close());
    return body;
}

// Sends a built report; true once the room took it or turned it down, false
// when it may not have arrived (it is kept to be sent again).
asio::awaitable<bool> send_report(std::shared_ptr<LocalStore> store, std::string persona_id, std::string turn_id,
                                  std::shared_ptr<BodyFile> body) {
    const std::string path = turn_path(turn_id, "report");
    const bool owner = co_await owner_signed_in(store, persona_id, path);
    // Counted as settled: a report held back for the sake of the account is not kept to be sent
    // again.
    if (!owner) co_return true;
    auto sent = co_await cloud::post_file(path, body->path(), "application/json");
    if (!sent) {
        spdlog::warn("local room {}: {}; sent again while the room lists the turn working", path,
                     sent.error().to_string());
        co_return false;
    }
    if (sent->status >= 200 && sent->status <= 299) co_return true;
    // A refusal is the room's answer; a server error may be before it looked.
    const bool again = sent->status >= 500;
    spdlog::warn("local room {}: HTTP {}{}", path, sent->status,
                 again ? "; sent again while the room lists the turn working" : "");
    co_return !again;
}

// Sends the kept report of a turn the room still lists as working, once at
// a time.
asio::awaitable<void> resend_kept(std::shared_ptr<LocalStore> store, std::string turn_id) {
    // Takes a copy and marks the entry under one lock, then posts without it, so a long upload
    // does not block the poll. The copy shares the body, which keeps the file even if the poll
    // drops the entry meanwhile.
    auto kept = KEPT().write([&](auto& all) -> std::optional<KeptReport> {
        const auto it = all.find(turn_id);
        if (it == all.end() || it->second.sending) return std::nullopt;
        it->second.sending = true;
        return it->second;
    });
    if (!kept) co_return;
    const bool done = co_await send_report(std::move(store), kept->persona_id, turn_id, kept->body);
    KEPT().write([&](auto& all) {
        const auto it = all.find(turn_id);
        // The lock was free during the post, so the entry may have been dropped or replaced.
        // Comparing the body keeps this result from being applied to another report.
        if (it == all.end() || it->second.body != kept->body) return;
        if (done) all.erase(it);
        else it->second.sending = false;
    });
}

}  // namespace

// The newest assistant message with text. One that also calls tools is mere comment on its work
// and is passed over, unless it calls respond. The pointer leads into messages, so it holds only
// as long as the report stays alive and unchanged.
const json* Report::reply() const {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (text_of(*it, "role") != "assistant" || text_of(*it, "content").empty()) continue;
        const bool has_calls = it->contains("tool_calls") && (*it)["tool_calls"].is_array();
        if (!has_calls || calls_tool(*it, "respond")) return &(*it)["content"];
    }
    return nullptr;
}

// Takes the session by value so that messages can be moved out of it instead of copied. If the
// turn's own message is not stored, nothing is taken, since earlier answers belong to other turns.
Report report_of(json session, const std::string& message_id) {
    Report out;
    if (!session.is_object()) return out;
    if (auto it = session.find("messages"); it != session.end() && it->is_array()) {
        if (const auto at = own_index(*it, message_id))
            for (auto m = it->begin() + static_cast<std::ptrdiff_t>(*at) + 1; m != it->end(); ++m)
                if (!is_users(*m)) out.messages.push_back(std::move(*m));
    }
    // Needs the collected messages, so it has to come after the loop.
    out.tool_work = std::ranges::any_of(out.messages, does_tool_work);
    // The error counts only if the turn brought no message at all; with even one message the
    // report goes out as an answer.
    if (const json last = session.value("last_turn_error", json()); has_text(last, "message") && out.messages.empty())
        out.error = last["message"];
    return out;
}

// Takes one claimed turn from its files to its report: store the attachments, find the session,
// start the forwarder, queue the message, watch until it is answered, then report. Once the
// persona is known, each way out either reports or leaves a kept report behind, except where the
// account check holds it back.
asio::awaitable<Status> run_turn(std::shared_ptr<LocalRuntime> runtime, std::string device_id, json turn,
                                 Options options, TurnSlots::Slot slot) {
    const std::string id = text_of(turn, "id");
    if (!has_text(turn, "persona_id")) {
        spdlog::warn("local room turn {}: the claimed turn names no persona; not run, nothing reported", id);
        co_return Status{};
    }
    // On every way out the turn's approvals are forgotten, so a later decision naming one of them
    // settles nothing.
    struct Forget {
        std::string id;
        ~Forget() {
            REPORTED().write([&](auto& all) { all.erase(id); });
        }
    } forget{id};
    const std::string persona_id = turn["persona_id"].get<std::string>();
    const auto& store = runtime->store();
    auto read = co_await store->get_persona(persona_id);
    if (!read) {
        // The room hears of it at once rather than after its restart check.
        co_await report_failed(id, device_id, read.error().to_string());
        co_return fennimar_utils::fail(std::move(read.error()));
    }
    auto persona = std::move(*read);
    if (!persona) {
        co_await report_failed(id, device_id, "persona not found");
        co_return Status{};
    }

    const std::string session_name = text_of(turn, "session_name", "room");
    const std::string payload = text_of(turn, "payload");
    // Named: g++ 12 destroys a conditional's temporary twice inside co_await.
    json attachments = turn.is_object() ? turn.value("attachments", json()) : json();
    auto records = co_await resolve_attachments(runtime, persona_id, *persona, std::move(attachments));
    // The room hears where each file went: a taken name was numbered.
    json stored = json::array();
    // Built now because records is moved into the queue below, and the report still needs the
    // paths at the end.
    for (const json& record : records) stored.push_back({{"artifact_id", record["artifact_id"]}, {"path", record["path"]}});
    auto session = co_await ensure_named_session(store, persona_id, session_name, text_of(turn, "conversation_name"),
                                                 options.now_seconds());
    if (!session) {
        co_await report_failed(id, device_id, session.error().to_string());
        co_return Status{};
    }
    const std::string session_id = *session;
    // Derived from the turn, so its message can be found among the session's: turn 7 looks for
    // "room-7". Both progress_of and report_of depend on it.
    const std::string message_id = "room-" + id;

    // Listens before the message is queued; the other way round the first events of a quick answer
    // could be missed.
    auto forwarder = spawn_delta_forwarder(runtime, persona_id, session_id, id, device_id);
    if (auto queued = enqueue(runtime, *persona, session_id, payload, message_id, std::move(records), std::nullopt,
                              true, {}, TurnKind::Background, std::move(slot));
        !queued) {
        // Nothing was queued, so no idle event may ever come to end the forwarder.
        forwarder->abort();
        co_await report_failed(id, device_id, queued.error().to_string());
        co_return Status{};
    }

    const auto submitted = options.clock();
    const auto deadline = submitted + options.deadline;
    // The deadline is fixed, but this limit moves: it is pushed back as long as the session is
    // busy with another turn.
    auto grace = submitted + options.start_grace;
    // The approval the room was last told about. It makes each change go out once and not on every
    // round of the loop.
    std::optional<std::string> reported;
    bool started = false;
    bool seen_working = false;
    // Captures by reference, which holds because it is a local of this coroutine and each call is
    // awaited at once.
    const auto post_status = [&](json body) -> asio::awaitable<void> {
        body["device_id"] = device_id;
        co_await post_for_owner(store, persona_id, turn_path(id, "status"), std::move(body));
    };
    for (;;) {
        if (options.clock() >= deadline) {
            // Stopped before the room is told, so the turn does not go on working after it was
            // reported as failed.
            runtime->interrupt(persona_id, session_id);
            co_await report_failed(id, device_id, "the turn timed out");
            forwarder->abort();
            co_return Status{};
        }
        // Behind another turn of the session, its flags and approvals are not ours.
        if (!started) started = progress_of(co_await read_session(*store, persona_id, session_id), message_id).started;
        if (runtime->is_working(persona_id, session_id)) {
            // Waiting behind another turn does not use up the start grace.
            if (!started) grace = options.clock() + options.start_grace;
            if (started) {
                // Remembered so that a turn that worked but left no message still counts as
                // finished below.
                seen_working = true;
                const auto pending = runtime->pending_for_session(persona_id, session_id);
                std::optional<json> status;
                // For approval a1 the room gets awaiting_permission once. Later rounds find the
                // same id and send nothing; when it is settled, working goes out with a null
                // approval. If a2 follows directly, it is announced without a working in between.
                if (pending && pending->id != reported) {
                    reported = pending->id;
                    // Noted before the room hears of it, so its decision finds it.
                    note_reported(id, *pending, persona_id, session_id);
                    status = json{{"status", "awaiting_permission"},
                                  {"approval",
                                   {{"id", pending->id},
                                    {"tool_name", pending->tool},
                                    {"args_summary", pending->summary},
                                    {"session_name", session_name}}}};
                } else if (!pending && reported) {
                    reported.reset();
                    status = json{{"status", "working"}, {"approval", nullptr}};
                }
                if (status) co_await post_status(std::move(*status));
            }
            co_await fennimar_utils::async::sleep_for(options.turn_poll);
            continue;
        }
        // Read afresh, since the turn may have stored its messages and finished after the read at
        // the top of this round.
        const auto own = progress_of(co_await read_session(*store, persona_id, session_id), message_id);
        // An idle session means either finished or not begun. It is finished if the own message is
        // in and was answered or seen at work; otherwise the loop waits until the start grace is
        // over and reports whatever is there.
        if ((own.started && (own.answered || seen_working)) || options.clock() >= grace) {
            // Leaves time for the last messages to reach the store, because the session is read
            // only once after this.
            co_await fennimar_utils::async::sleep_for(options.settle);
            break;
        }
        co_await fennimar_utils::async::sleep_for(options.turn_poll);
    }

    // The session read once, its messages moved into the report, which is
    // written to a file and sent from there.
    json final_session = co_await read_session(*store, persona_id, session_id);
    const Report report = report_of(std::move(final_session), message_id);
    const Workspace workspace(store, persona_id, runtime->workspaces_root(), runtime->blobs_root());
    const json voice = co_await voice_file(workspace, report.messages);
    auto body = write_report(runtime->workspaces_root(), report, device_id, stored, voice);
    // Without a file there is nothing to send or keep, so the room gets a short failure instead of
    // waiting.
    if (!body) {
        const std::string why = "the report could not be written: " + body.error().to_string();
        spdlog::warn("local room turn {}: {}", id, why);
        co_await report_failed(id, device_id, why);
    } else {
        const bool taken = co_await send_report(store, persona_id, id, *body);
        // Stored before turn_task takes the id out of the active set, so a later poll finds the
        // report and does not tell the room that the turn was lost. It starts as not sending and
        // not missed.
        if (!taken) KEPT().write([&](auto& all) { all[id] = KeptReport{*body, persona_id, false, std::nullopt}; });
    }
    // Usually the idle event has ended the forwarder by now; this covers the case that it has not.
    forwarder->abort();
    if (const auto services = runtime->services(); services && services->spawn_push)
        services->spawn_push(store, persona_id);
    co_return Status{};
}

}  // namespace velantrine::server::local::room
