/*
 * Carries calls to the agents attached for boxes and gathers their replies. Attaching creates a
 * bounded queue: the host keeps the sending end, and the connection gets the receiving end. A call
 * registers itself under a fresh stream id, queues its frames and waits; route passes incoming
 * frames to the registered call, and an End or Refuse wakes it. Connections and waiting calls have
 * a mutex each, and the two are never held together. Replies are gathered under a third mutex, one
 * per call.
 */
#include "fennimar_utils/boxes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/json.hpp"

namespace fennimar_utils::boxes {

namespace asio = boost::asio;
using async::Channel;

namespace {

constexpr std::size_t kPieceLen = 262'144;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();
constexpr const char* kNotConnected = "box agent is not connected";

using FrameChannel = Channel<Frame>;

StreamId id_from_counter(std::uint64_t n) {
    StreamId id;
    // Writes the counter with its highest byte first, so 258 ends in the bytes 1 and 2.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * (id.size() - 1 - i)));
    return id;
}

// Waits for the call's End or Refuse; the reply itself is gathered as it
// arrives (AgentHost::route), so nothing else travels through the channel.
asio::awaitable<bool> await_end(std::shared_ptr<FrameChannel> channel) {
    for (;;) {
        std::optional<Frame> frame = co_await channel->receive();
        // A channel closed without a frame counts as an ordinary end, so a refusal has to be
        // queued before closing.
        if (!frame) co_return true;
        if (std::holds_alternative<End>(*frame)) co_return true;
        if (std::holds_alternative<Refuse>(*frame)) co_return false;
    }
}

}  // namespace

// --- the connection queue ---------------------------------------------------

struct AgentReceiver::Queue {
    explicit Queue(std::size_t capacity) : channel(capacity) {}
    Channel<Queued> channel;
};

struct AgentSender::Handle {
    explicit Handle(std::shared_ptr<AgentReceiver::Queue> q) : queue(std::move(q)) {}
    // Copies of a sender share one Handle, so the queue closes when the last copy goes. Copying
    // the Handle itself would close it too early.
    ~Handle() { queue->channel.close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    std::shared_ptr<AgentReceiver::Queue> queue;
};

asio::awaitable<bool> AgentSender::send(Bytes wire, Charge charge) const {
    // This copy keeps the queue open while the send waits for room.
    auto handle = handle_;
    if (!handle) co_return false;
    co_return co_await handle->queue->channel.send(Queued{std::move(wire), std::move(charge)});
}

AgentReceiver::AgentReceiver(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
AgentReceiver::AgentReceiver(AgentReceiver&&) noexcept = default;

AgentReceiver& AgentReceiver::operator=(AgentReceiver&& other) noexcept {
    // Without this test a self-move would close the queue the receiver still uses.
    if (this != &other) {
        if (queue_) queue_->channel.close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

AgentReceiver::~AgentReceiver() {
    // A moved-from receiver has no queue left to close.
    if (queue_) queue_->channel.close();
}

asio::awaitable<std::optional<Queued>> AgentReceiver::receive_queued() {
    // The local copy keeps the queue alive while this coroutine is suspended, even if the receiver
    // is moved from or destroyed.
    auto queue = queue_;
    if (!queue) co_return std::nullopt;
    co_return co_await queue->channel.receive();
}

asio::awaitable<std::optional<Bytes>> AgentReceiver::receive() {
    auto item = co_await receive_queued();
    if (!item) co_return std::nullopt;
    // Hands on the wire bytes alone; the charge queued with them is dropped along with the item.
    co_return std::move(item->wire);
}

// --- replies -----------------------------------------------------------------

bool Rpc::ok() const {
    if (!value.is_object()) return true;
    auto it = value.find("ok");
    // Only an explicit boolean false counts as failure: a missing "ok", or one of another type,
    // passes.
    return !(it != value.end() && it->is_boolean() && !it->get<bool>());
}

std::optional<std::string> Rpc::error() const {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find("error");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// --- the host ------------------------------------------------------------------

ReplySink::~ReplySink() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ReplySink::open_file(const std::filesystem::path& file) {
    // O_EXCL makes an existing file an error rather than overwriting it, and mode 0600 keeps the
    // reply private to its owner.
    fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) return fmt::format("create {}: {}", file.string(), std::strerror(errno));
    return std::nullopt;
}

bool ReplySink::take(std::span<const std::uint8_t> payload) {
    // The first failure sticks: later payloads are refused and the first reason is kept.
    if (failure) return false;
    // taken_ never exceeds limit_, so the subtraction cannot wrap, whereas a sum could. With a
    // limit of 100 and 80 taken, 20 more bytes fit and 21 do not.
    if (payload.size() > limit_ - taken_) {
        failure = fmt::format("box agent reply exceeds {} bytes", limit_);
        return false;
    }
    taken_ += payload.size();
    // Payloads are tried as JSON until one parses, so the document has to arrive whole in one
    // payload. Those after it are raw reply bytes, and all of them count towards the limit.
    if (!document) {
        if (auto doc = json::parse_json(payload)) document = std::move(*doc);
        return true;
    }
    if (fd_ < 0) {
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return true;
    }
    // A write may take only part of the data, so the loop goes on from where it stopped; an
    // interrupted write is simply repeated.
    for (std::size_t at = 0; at < payload.size();) {
        const ssize_t n = ::write(fd_, payload.data() + at, payload.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full disk.
            failure = fmt::format("write the box agent's reply: {}", std::strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    file_bytes += payload.size();
    return true;
}

// One waiting call and what its reply gathered so far.
struct AgentHost::Pending {
    explicit Pending(std::uint64_t limit) : reply(limit) {}
    std::string box_id;
    std::shared_ptr<FrameChannel> sender;
    StreamId id;

    // Guards reply, which route fills while the waiting call may already be reading it after a
    // time-out.
    std::mutex mutex;
    ReplySink reply;

    bool take(const Bytes& payload) {
        std::lock_guard lock(mutex);
        return reply.take(payload);
    }
};

AgentHost::Attached AgentHost::attach(const std::string& box_id, std::size_t buffer) {
    // Tells apart successive connections of the same box; detach relies on it.
    const std::uint64_t serial = next_serial_.fetch_add(1);
    auto queue = std::make_shared<AgentReceiver::Queue>(std::max<std::size_t>(buffer, 1));
    AgentSender sender;
    sender.handle_ = std::make_shared<AgentSender::Handle>(queue);
    // Declared outside the locked block so that the old sender is destroyed, and its queue perhaps
    // closed, after the mutex is released.
    std::optional<AgentSender> replaced;
    {
        std::lock_guard lock(agents_mutex_);
        auto [it, inserted] = agents_.try_emplace(box_id, AgentConn{sender, serial});
        if (!inserted) {
            // The old queue closes once no running send still holds its sender.
            replaced = std::move(it->second.sender);
            it->second = AgentConn{std::move(sender), serial};
        }
    }
    return Attached{serial, AgentReceiver(std::move(queue))};
}

void AgentHost::detach(const std::string& box_id, std::uint64_t serial) {
    std::optional<AgentSender> dropped;
    {
        std::lock_guard lock(agents_mutex_);
        auto it = agents_.find(box_id);
        // A replaced connection may detach late. If serial 1 gave way to 2, detaching 1 must
        // neither remove the new connection nor end the box's calls.
        if (it == agents_.end() || it->second.serial != serial) return;
        dropped = std::move(it->second.sender);
        agents_.erase(it);
    }
    abort_box(box_id);
}

bool AgentHost::is_up(const std::string& box_id) const {
    std::lock_guard lock(agents_mutex_);
    return agents_.contains(box_id);
}

AgentHost::Outcome<AgentSender> AgentHost::agent_sender(const std::string& box_id) const {
    std::lock_guard lock(agents_mutex_);
    auto it = agents_.find(box_id);
    if (it == agents_.end()) return std::unexpected<std::string>(kNotConnected);
    // Returns a copy, so a caller can wait for room in the queue without holding the mutex.
    return it->second.sender;
}

asio::awaitable<AgentHost::Outcome<void>> AgentHost::send_frame(std::string box_id, Frame frame, Charge charge) {
    auto sender = agent_sender(box_id);
    if (!sender) co_return std::unexpected(std::move(sender.error()));
    Bytes wire = encode_frame(frame);
    if (!co_await sender->send(std::move(wire), std::move(charge))) co_return std::unexpected<std::string>(kNotConnected);
    co_return Outcome<void>{};
}

asio::awaitable<AgentHost::Outcome<Rpc>> AgentHost::rpc_timeout(std::string box_id, nlohmann::json request,
                                                               Bytes payload,
                                                               std::chrono::steady_clock::duration timeout,
                                                               ReplyBound bound) {
    // Looked up first, so a call to an absent agent leaves neither a registration nor a file
    // behind.
    auto sender = agent_sender(box_id);
    if (!sender) co_return std::unexpected(std::move(sender.error()));

    const StreamId id = id_from_counter(next_id_.fetch_add(1));
    const std::string key = stream_key(id);
    // Has no practical bound, as the closing frame is put in with try_send, which does not wait
    // for room.
    auto channel = std::make_shared<FrameChannel>(kUnbounded);
    auto pending = std::make_shared<Pending>(bound.max_bytes);
    pending->box_id = box_id;
    pending->sender = channel;
    pending->id = id;
    // Opened before the clean-up object below exists: if the file was already there, the call
    // fails here and that file is not deleted.
    if (bound.file)
        if (auto failed = pending->reply.open_file(*bound.file)) co_return std::unexpected(std::move(*failed));
    {
        // Registered before the first frame is queued, so even an immediate reply finds its call.
        std::lock_guard lock(pending_mutex_);
        pending_[key] = pending;
    }
    // Whatever ends this call (reply, time-out, a closed queue, or the caller
    // dropping the task) also ends its registration, and a failed call leaves
    // no partial file behind.
    struct Registration {
        AgentHost* host;
        const std::string& key;
        const std::optional<std::filesystem::path>& file;
        bool delivered = false;
        ~Registration() {
            host->forget_call(key);
            if (file && !delivered) {
                std::error_code ignored;
                std::filesystem::remove(*file, ignored);
            }
        }
    } registration{this, key, bound.file};

    // Invalid UTF-8 in the request is replaced; by default dump would throw.
    const std::string text = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Open, the request, the payload in pieces, End; each frame is built only
    // when the queue has room for the one before it.
    const std::size_t pieces = (payload.size() + kPieceLen - 1) / kPieceLen;
    // A payload of 600,000 bytes makes three pieces, the last of 75,712 bytes, and so six steps:
    // Open, request, three Data frames, End. An empty payload takes three steps.
    for (std::size_t step = 0; step < pieces + 3; ++step) {
        Bytes wire;
        if (step == 0) {
            wire = encode_frame(Open{id});
        } else if (step == 1) {
            wire = encode_frame(Data{id, Bytes(text.begin(), text.end())});
        } else if (step < pieces + 2) {
            const std::size_t at = (step - 2) * kPieceLen;
            const std::size_t len = std::min(kPieceLen, payload.size() - at);
            wire = encode_frame(Data{id, Bytes(payload.begin() + at, payload.begin() + at + len)});
        } else {
            wire = encode_frame(End{id});
        }
        if (!co_await sender->send(std::move(wire))) co_return std::unexpected<std::string>(kNotConnected);
    }

    // The deadline covers the reply only, not the queuing above.
    auto collect = await_end(channel);
    // Two levels of result: an empty optional is a time-out, a contained false is a refusal.
    std::optional<bool> ended = co_await async::with_timeout(std::move(collect), timeout);
    // Route can no longer find the call after this; one that already holds the entry is kept out
    // by the lock on the next line.
    forget_call(key);
    std::lock_guard lock(pending->mutex);
    auto& reply = pending->reply;
    // Checked before the refusal, because a failed take also ends the stream as refused and would
    // hide the real reason.
    if (reply.failure) co_return std::unexpected(*reply.failure);
    if (!ended) co_return std::unexpected<std::string>("box agent timed out");
    if (!*ended) co_return std::unexpected<std::string>("agent refused the operation");
    if (!reply.document) co_return std::unexpected<std::string>("agent returned no response");
    Rpc rpc{std::move(reply.bytes), std::move(*reply.document), reply.file_bytes};
    // An "error" string fails the call, but a document that merely says "ok": false is still
    // delivered, for the caller to test with Rpc::ok.
    if (auto error = rpc.error()) co_return std::unexpected("agent error: " + *error);
    // Set last, so that each earlier exit removes the reply file.
    registration.delivered = true;
    co_return rpc;
}

void AgentHost::forget_call(const std::string& key) {
    std::lock_guard lock(pending_mutex_);
    // Erasing an absent key does nothing, so the early call and the one from the destructor can
    // both run.
    pending_.erase(key);
}

bool AgentHost::route(std::string_view box_id, Frame frame) {
    // True is returned for a Ping alone; frames for unknown streams are dropped and give false.
    if (std::holds_alternative<Ping>(frame)) return true;
    if (auto* data = std::get_if<Data>(&frame)) {
        const std::string key = stream_key(data->id);
        std::shared_ptr<Pending> entry;
        {
            std::lock_guard lock(pending_mutex_);
            auto it = pending_.find(key);
            // Ids are a guessable counter: an agent may only feed calls of its own box.
            if (it != pending_.end() && it->second->box_id == box_id) entry = it->second;
        }
        // A reply past its bound (or one its file cannot take) ends the call now.
        if (entry && !entry->take(data->payload)) finish_stream(box_id, data->id, true);
    } else if (auto* end = std::get_if<End>(&frame)) {
        finish_stream(box_id, end->id, false);
    } else if (auto* refuse = std::get_if<Refuse>(&frame)) {
        finish_stream(box_id, refuse->id, true);
    }
    return false;
}

void AgentHost::finish_stream(std::string_view box_id, const StreamId& id, bool refused) {
    std::shared_ptr<Pending> entry;
    {
        std::lock_guard lock(pending_mutex_);
        auto it = pending_.find(stream_key(id));
        if (it == pending_.end() || it->second->box_id != box_id) return;
        // Taken out of the map under the lock, so a stream is finished once and a second End or
        // Refuse finds nothing.
        entry = std::move(it->second);
        pending_.erase(it);
    }
    if (refused) entry->sender->try_send(Refuse{id});
    else entry->sender->try_send(End{id});
    entry->sender->close();
}

void AgentHost::abort_box(std::string_view box_id) {
    std::lock_guard lock(pending_mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second->box_id != box_id) {
            ++it;
            continue;
        }
        // Wakes the waiting call at once with a refusal instead of leaving it to its time-out; the
        // frame goes in before the close, which alone would read as a normal end.
        it->second->sender->try_send(Refuse{it->second->id});
        it->second->sender->close();
        it = pending_.erase(it);
    }
}

}  // namespace fennimar_utils::boxes
