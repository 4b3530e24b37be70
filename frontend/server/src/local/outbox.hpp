// The usage records of model calls served on this computer, kept in the
// persona store until the cloud backend has accepted them: enqueue stores
// one, the flusher posts the oldest in passes, deletes each accepted one and
// gives a record up after 32 failed posts (while signed out none is tried).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::local {
class LocalStore;
}

namespace velantrine::server::local::outbox {

// Stored in the declaration order of its members; empty optionals as null.
struct LocalServeRecord {
    std::string request_id;
    std::string model;
    std::string serving_model;
    std::optional<std::string> quantization;
    std::optional<std::string> persona_id;
    std::optional<std::string> session_id;
    std::string billing;  // "persona" or "chat"
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t cached_tokens = 0;
    std::int64_t cache_write_tokens = 0;
    std::uint64_t started_at = 0;
    std::uint64_t finished_at = 0;
    std::optional<std::uint64_t> ttft_ms;
    bool operator==(const LocalServeRecord&) const = default;
};
void to_json(nlohmann::ordered_json& j, const LocalServeRecord& r);
// The optional members may be missing; a missing required member or one
// given twice makes the payload unreadable.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, LocalServeRecord& out);

// The body posted to the backend for one record.
nlohmann::json report(const LocalServeRecord& record);

// Stores the record (a request id already queued keeps its row); failures
// are logged. Without a store (the persona runtime is not running) the
// record is dropped.
boost::asio::awaitable<void> enqueue(std::shared_ptr<LocalStore> store, LocalServeRecord record);
// The same into the running persona runtime's store.
boost::asio::awaitable<void> enqueue(LocalServeRecord record);

// Posts one record; true when the backend accepted it.
using Deliver = std::function<boost::asio::awaitable<bool>(const LocalServeRecord&)>;

struct FlusherOptions {
    std::chrono::milliseconds first_wait{10'000};
    std::chrono::milliseconds pace{30'000};  // after each pass
    std::int64_t batch = 20;
    std::int64_t max_attempts = 31;  // a row read with more is dropped
    Deliver deliver;                 // none: flush_record
};

// One pass over the oldest rows; it ends, counting nothing, when no one is
// signed in.
boost::asio::awaitable<void> flush_pass(const LocalStore& store, const FlusherOptions& options);
// Runs passes for as long as the executor runs; returns at once.
void spawn_flusher(boost::asio::any_io_executor executor, std::shared_ptr<LocalStore> store,
                   FlusherOptions options = {});

}  // namespace velantrine::server::local::outbox
