/*
 * Keeps the mounted engines by key, together with the slot counting, streamed bodies and error
 * text that serving needs. A key is a model id, optionally joined to a quantization, and lookups
 * by model resolve to such a key and stamp its last use. Engines and last-use times live in two
 * maps with a mutex each; where both are held, the engines lock is taken first. Slots are separate
 * from the registry: a permit shares the counter and gives its slot back when released.
 */
#include "provider/engine/registry.hpp"

#include <mutex>

#include <fmt/format.h>

#include "fennimar_utils/time.hpp"
#include "provider/engine/spec.hpp"

namespace velantrine::server::provider::engine {

namespace {

constexpr std::string_view kSeparator = "::";

// Indexed by the numeric value of Modality, so the order here must follow the enumerators and a
// new modality needs its entry at the matching position.
constexpr std::array<std::string_view, 7> kModalityKeys = {"tts", "stt", "image", "video", "chat", "music", "decision"};

// Escapes like a Rust string literal's debug form: \\ \" \n \r \t \0, other
// control characters as \u{hex}; everything else is copied.
void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each continue moves on to the next byte of the loop, so the checks after the switch see
        // only bytes without a short escape.
        switch (c) {
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the C1 controls.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
}

}  // namespace

std::string_view key(Modality modality) { return kModalityKeys[static_cast<std::size_t>(modality)]; }

std::optional<Modality> modality_from_key(std::string_view text) {
    for (const Modality m : kAllModalities) {
        if (key(m) == text) return m;
    }
    return std::nullopt;
}

// Waits for the next piece that has content. An empty optional means the channel has ended, and
// empty strings are skipped so that they can't be taken for data.
boost::asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> ChannelBody::next() {
    for (;;) {
        auto receiving = channel_->receive();
        auto item = co_await std::move(receiving);
        if (!item) co_return std::optional<std::string>{};
        // A read error after the answer began: the reader cuts it short.
        if (!*item) co_return fennimar_utils::err(std::move(item->error()));
        if (!(*item)->empty()) co_return std::optional<std::string>(std::move(**item));
    }
}

// The counterpart of next() that doesn't suspend. The outer nullopt means poll had no item to
// give, while a Piece holding nullopt means the end; errors and empty strings are treated as in
// next().
std::optional<fennimar_utils::Result<std::optional<std::string>>> ChannelBody::ready() {
    using Piece = fennimar_utils::Result<std::optional<std::string>>;
    for (;;) {
        auto item = channel_->poll();
        if (!item) return std::nullopt;
        if (!*item) return Piece(std::nullopt);
        if (!**item) return Piece(fennimar_utils::err(std::move((*item)->error())));
        if (!(**item)->empty()) return Piece(std::move(***item));
    }
}

// "m" with "q4" gives "m::q4", and without a quantization just "m". An empty but present
// quantization gives "m::", which is a different key.
std::string mount_key(std::string_view model_id, std::optional<std::string_view> quantization) {
    if (!quantization) return std::string(model_id);
    return fmt::format("{}{}{}", model_id, kSeparator, *quantization);
}

// Splits at the first separator, so "a::b::c" becomes "a" and "b::c".
KeyParts split_key(std::string_view key) {
    const auto at = key.find(kSeparator);
    if (at == std::string_view::npos) return {std::string(key), std::nullopt};
    return {std::string(key.substr(0, at)), std::string(key.substr(at + kSeparator.size()))};
}

std::string EngineError::debug_string() const {
    switch (kind) {
        case Kind::NotServed: return "NotServed";
        case Kind::Busy: return "Busy";
        case Kind::Failed: break;
    }
    std::string out = "Failed(\"";
    append_escaped(out, message);
    out += "\")";
    return out;
}

// ---- slots ----

EngineSlots::EngineSlots(std::uint32_t capacity) : state_(std::make_shared<State>(capacity)) {}

// Takes a slot without blocking. A failed exchange reloads free, so the loop tests the fresh
// value: if two threads see 1, one gets the permit and the other then reads 0 and returns nullopt.
// The count therefore can't drop below zero here.
std::optional<EnginePermit> EngineSlots::try_acquire() const {
    std::uint32_t free = state_->free.load(std::memory_order_acquire);
    while (free > 0) {
        if (state_->free.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return EnginePermit(state_);
    }
    return std::nullopt;
}

std::uint32_t EngineSlots::in_flight() const {
    const std::uint32_t free = state_->free.load(std::memory_order_acquire);
    // With capacity 4 and 1 free this is 3. The comparison keeps the unsigned subtraction from
    // wrapping.
    return free >= state_->capacity ? 0 : state_->capacity - free;
}

std::uint32_t EngineSlots::capacity() const { return state_->capacity; }

EnginePermit& EnginePermit::operator=(EnginePermit&& other) noexcept {
    if (this != &other) {
        // Gives back the slot held so far before taking over the other one. Without the
        // self-assignment check, a permit moved onto itself would lose its slot.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void EnginePermit::release() noexcept {
    // The pointer doubles as the "still held" flag: resetting it makes a second release do
    // nothing, so a slot is returned once. The increment comes first because it needs the pointer.
    if (state_) {
        state_->free.fetch_add(1, std::memory_order_acq_rel);
        state_.reset();
    }
}

// ---- engines ----

std::string_view MiningEngine::model_id() const { return spec().model_id; }

Modality MiningEngine::modality() const { return spec().modality; }

boost::asio::awaitable<ServeResult> not_served() { co_return std::unexpected(EngineError::not_served()); }

// The visitor has no catch-all, so a new request alternative that no overload accepts fails to
// compile.
Modality request_modality(const EngineRequest& request) {
    struct Visitor {
        Modality operator()(const EngineRequest::Tts&) const { return Modality::Tts; }
        Modality operator()(const EngineRequest::Stt&) const { return Modality::Stt; }
        Modality operator()(const EngineRequest::Image&) const { return Modality::Image; }
        Modality operator()(const EngineRequest::Video&) const { return Modality::Video; }
        Modality operator()(const EngineRequest::Chat&) const { return Modality::Chat; }
        Modality operator()(const EngineRequest::Decision&) const { return Modality::Decision; }
        Modality operator()(const EngineRequest::Music&) const { return Modality::Music; }
    };
    return std::visit(Visitor{}, request.value);
}

// ---- registry ----

EngineRegistry::EngineRegistry() : EngineRegistry(&fennimar_utils::time::now_seconds) {}

EngineRegistry::EngineRegistry(Clock now_seconds) : now_seconds_(std::move(now_seconds)) {}

// Inserts or updates the time for a key without checking that it is mounted. It takes only the
// last-use lock, which lets get_for call it while holding the engines lock.
void EngineRegistry::record_use(std::string_view key) {
    const std::uint64_t now = now_seconds_();
    std::unique_lock lock(last_used_mutex_);
    if (auto it = last_used_.find(key); it != last_used_.end()) it->second = now;
    else last_used_.emplace(std::string(key), now);
}

void EngineRegistry::mount(std::string key, EngineHandle engine) {
    // Mounting counts as a use, so a new engine starts with a current time. This must come before
    // the key is moved into the map below.
    record_use(key);
    EngineHandle replaced;
    {
        std::unique_lock lock(engines_mutex_);
        auto& slot = engines_[std::move(key)];
        replaced = std::exchange(slot, std::move(engine));
    }
    // `replaced` goes after the lock: the last reference may tear a runtime down.
}

bool EngineRegistry::unmount(std::string_view key) {
    EngineHandle removed;
    {
        std::unique_lock lock(engines_mutex_);
        const auto it = engines_.find(key);
        if (it == engines_.end()) return false;
        // Moved out so that the handle is dropped after the lock is released, as in mount. The
        // last-use entry stays, so demand_view can still list this key.
        removed = std::move(it->second);
        engines_.erase(it);
    }
    return true;
}

// Exact lookup that doesn't count as a use. The returned handle is a copy made under the lock.
EngineHandle EngineRegistry::get_key(std::string_view key) const {
    std::shared_lock lock(engines_mutex_);
    const auto it = engines_.find(key);
    return it == engines_.end() ? nullptr : it->second;
}

// The caller must hold engines_mutex_ for the call and for as long as it uses the iterator. A
// given quantization must match exactly; without one, the plain model key wins over any quantized
// mount.
TextMap<EngineHandle>::const_iterator EngineRegistry::resolve(std::string_view model_id,
                                                               std::optional<std::string_view> quantization) const {
    if (quantization) return engines_.find(mount_key(model_id, quantization));
    if (auto it = engines_.find(model_id); it != engines_.end()) return it;
    // The separator is part of the prefix, so "m" finds "m::q4" but not "m2::q4". With several
    // matches, the first in the map's iteration order is taken.
    const std::string prefix = fmt::format("{}{}", model_id, kSeparator);
    for (auto it = engines_.begin(); it != engines_.end(); ++it) {
        if (std::string_view(it->first).starts_with(prefix)) return it;
    }
    return engines_.end();
}

EngineHandle EngineRegistry::get_for(std::string_view model_id, std::optional<std::string_view> quantization) {
    std::shared_lock lock(engines_mutex_);
    const auto it = resolve(model_id, quantization);
    if (it == engines_.end()) return nullptr;
    // Stamps the key that was found, not the one asked for: a request for "m" may record "m::q4".
    record_use(it->first);  // engines before last_used, never the other way round
    return it->second;
}

void EngineRegistry::touch(std::string_view model_id, std::optional<std::string_view> quantization) {
    std::string key;
    {
        std::shared_lock lock(engines_mutex_);
        const auto it = resolve(model_id, quantization);
        if (it == engines_.end()) return;
        // Copied because the iterator must not be used once the lock is gone. An unmount may come
        // in between, in which case only the time is updated.
        key = it->first;
    }
    record_use(key);
}

std::vector<std::string> EngineRegistry::keys() const {
    std::shared_lock lock(engines_mutex_);
    std::vector<std::string> out;
    out.reserve(engines_.size());
    for (const auto& entry : engines_) out.push_back(entry.first);
    return out;
}

// Returns a snapshot, so callers can walk the engines without holding the lock while others mount
// or unmount.
std::vector<std::pair<std::string, EngineHandle>> EngineRegistry::all() const {
    std::shared_lock lock(engines_mutex_);
    return {engines_.begin(), engines_.end()};
}

bool EngineRegistry::is_empty() const {
    std::shared_lock lock(engines_mutex_);
    return engines_.empty();
}

// Pairs each recorded key with its last use in the clock's seconds, reading only the last-use map.
std::vector<std::pair<std::string, std::uint64_t>> EngineRegistry::demand_view() const {
    std::shared_lock lock(last_used_mutex_);
    return {last_used_.begin(), last_used_.end()};
}

}  // namespace velantrine::server::provider::engine
