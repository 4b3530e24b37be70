/*
 * Writes usage records into the local store as JSON text and carries them from there to the
 * backend. enqueue serializes a record and stores it under its request id; flusher later runs
 * flush_pass, which parses each row back through read_json and hands it on for delivery. The
 * stored row is all that the two halves share, so a record outlives the process that made it. A
 * row goes once it is delivered, unreadable or out of attempts, and otherwise stays for a later
 * pass.
 */
#include "local/outbox.hpp"

#include <spdlog/spdlog.h>

#include "fennimar_utils/async.hpp"
#include "local/cloud.hpp"
#include "local/db.hpp"
#include "local/mod.hpp"
#include "local/runtime/runtime.hpp"
#include "local/tunnel.hpp"

namespace velantrine::server::local::outbox {

namespace asio = boost::asio;
namespace json = fennimar_utils::json;

// These names are also what read_json looks for: a renamed member would make rows already queued
// unreadable, and flush_pass deletes those.
void to_json(nlohmann::ordered_json& j, const LocalServeRecord& r) {
    j = nlohmann::ordered_json{{"request_id", r.request_id},
                               {"model", r.model},
                               {"serving_model", r.serving_model},
                               {"quantization", r.quantization},
                               {"persona_id", r.persona_id},
                               {"session_id", r.session_id},
                               {"billing", r.billing},
                               {"prompt_tokens", r.prompt_tokens},
                               {"completion_tokens", r.completion_tokens},
                               {"cached_tokens", r.cached_tokens},
                               {"cache_write_tokens", r.cache_write_tokens},
                               {"started_at", r.started_at},
                               {"finished_at", r.finished_at},
                               {"ttft_ms", r.ttft_ms}};
}

fennimar_utils::Status read_json(const json::Value& v, LocalServeRecord& out) {
    json::RecordReader r(v, "struct LocalServeRecord");
    r.required("request_id", out.request_id);
    r.required("model", out.model);
    r.required("serving_model", out.serving_model);
    r.optional("quantization", out.quantization);
    r.optional("persona_id", out.persona_id);
    r.optional("session_id", out.session_id);
    r.required("billing", out.billing);
    r.required("prompt_tokens", out.prompt_tokens);
    r.required("completion_tokens", out.completion_tokens);
    r.required("cached_tokens", out.cached_tokens);
    r.required("cache_write_tokens", out.cache_write_tokens);
    r.required("started_at", out.started_at);
    r.required("finished_at", out.finished_at);
    r.optional("ttft_ms", out.ttft_ms);
    return r.finish();
}

// The posted shape differs from the stored one: serving_model goes out as minable_model, and the
// four token counts sit together under usage.
nlohmann::json report(const LocalServeRecord& r) {
    return nlohmann::json{{"request_id", r.request_id},
                                  {"model", r.model},
                                  {"minable_model", r.serving_model},
                                  {"quantization", r.quantization},
                                  {"persona_id", r.persona_id},
                                  {"session_id", r.session_id},
                                  {"billing", r.billing},
                                  {"usage",
                                   {{"prompt_tokens", r.prompt_tokens},
                                    {"completion_tokens", r.completion_tokens},
                                    {"cached_tokens", r.cached_tokens},
                                    {"cache_write_tokens", r.cache_write_tokens}}},
                                  {"started_at", r.started_at},
                                  {"finished_at", r.finished_at},
                                  {"ttft_ms", r.ttft_ms}};
}

asio::awaitable<void> enqueue(std::shared_ptr<LocalStore> store, LocalServeRecord record) {
    if (!store) co_return;
    std::string payload;
    try {
        // dump throws on text that is not valid UTF-8; such a record is logged and dropped, so the
        // exception does not leave the coroutine.
        payload = nlohmann::ordered_json(record).dump();
    } catch (const nlohmann::json::exception& e) {
        spdlog::warn("local-serve: serialize record: {}", e.what());
        co_return;
    }
    auto storing = store->enqueue_local_serve(record.request_id, payload);
    if (auto stored = co_await std::move(storing); !stored)
        spdlog::warn("local-serve: queue metadata: {}", stored.error().to_string());
}

asio::awaitable<void> enqueue(LocalServeRecord record) {
    auto rt = process_startup().runtime();
    auto queueing = enqueue(rt ? rt->store() : nullptr, std::move(record));
    co_await std::move(queueing);
}

// Both parameters are references held across awaits, so the caller keeps the store and the options
// alive until the pass has ended.
asio::awaitable<void> flush_pass(const LocalStore& store, const FlusherOptions& options) {
    auto rows = co_await store.pending_local_serves(options.batch);
    if (!rows) co_return;
    for (const auto& row : *rows) {
        // With the default limit of 31, a row read with 31 is still posted; a failure makes it 32,
        // and the next pass drops it here without a post.
        if (row.attempts > options.max_attempts) {
            (void)co_await store.delete_local_serve(row.request_id);
            spdlog::warn("local-serve: dropping undeliverable metadata {} after {} attempts", row.request_id,
                         row.attempts);
            continue;
        }
        auto record = json::parse_record<LocalServeRecord>(row.payload);
        // An unreadable payload would fail again in each pass and keep its place among the oldest
        // rows. Like the drop above, this comes before the sign-in check, so it happens while
        // signed out too.
        if (!record) {
            (void)co_await store.delete_local_serve(row.request_id);
            continue;
        }
        // Nothing can be sent while no one is signed in: that is no failed
        // attempt, and the rows wait as they are for the next pass.
        if (!cloud::signed_in()) co_return;
        bool delivered = false;
        // A given deliver function takes the place of the real post; either way a false costs the
        // row one attempt.
        if (options.deliver)
            delivered = co_await options.deliver(*record);
        else
            delivered = co_await tunnel::flush_record(*record);
        if (delivered)
            (void)co_await store.delete_local_serve(row.request_id);
        else
            (void)co_await store.bump_local_serve(row.request_id);
    }
}

namespace {

// Holds the store and the options in its own frame, which lets flush_pass borrow them. The pause
// starts only after a pass has ended, so two passes of one loop never overlap.
asio::awaitable<void> flusher(std::shared_ptr<LocalStore> store, FlusherOptions options) {
    co_await fennimar_utils::async::sleep_for(options.first_wait);
    for (;;) {
        co_await flush_pass(*store, options);
        co_await fennimar_utils::async::sleep_for(options.pace);
    }
}

}  // namespace

void spawn_flusher(asio::any_io_executor executor, std::shared_ptr<LocalStore> store, FlusherOptions options) {
    fennimar_utils::async::spawn(std::move(executor), flusher(std::move(store), std::move(options)),
                                 "local-serve outbox flusher");
}

}  // namespace velantrine::server::local::outbox
