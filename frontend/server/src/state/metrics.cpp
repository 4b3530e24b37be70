/*
 * Converts the usage and cost records between JSON and structs, and maps a window code to the
 * query sent for it. Each read_json names its members on a RecordReader and returns the status
 * from finish(), so callers must check that status before using the struct. Each to_json builds an
 * object from scratch, and nested records and lists are written through the overloads for their
 * element types. Member names have to stay the same in both directions.
 */
#include "state/metrics.hpp"

namespace velantrine::server::state {

namespace json = fennimar_utils::json;
using fennimar_utils::Status;

// The pair fixes how many buckets a window spans: "1H" gives 60 / 5 = 12, "7D" gives 168 * 60 /
// 1440 = 7, "30D" gives 30 and the fallback 24. Matching is exact, so "7d" takes the fallback too.
std::pair<std::uint32_t, std::uint32_t> window_query(std::string_view window) {
    if (window == "1H") return {1, 5};
    if (window == "7D") return {168, 1440};
    if (window == "30D") return {720, 1440};
    return {24, 60};
}

// The chained calls only describe the members; their outcome is known once finish() returns.
Status read_json(const json::Value& v, MetricsActiveServices& out) {
    json::RecordReader r(v, "struct MetricsActiveServices");
    r.required("domains", out.domains)
        .required("feeds", out.feeds)
        .required("tunnels", out.tunnels)
        .required("boxes", out.boxes);
    return r.finish();
}

Status read_json(const json::Value& v, MetricsCostByService& out) {
    json::RecordReader r(v, "struct MetricsCostByService");
    r.required("service", out.service).required("cost", out.cost).required("tokens", out.tokens);
    return r.finish();
}

Status read_json(const json::Value& v, MetricsSummary& out) {
    json::RecordReader r(v, "struct MetricsSummary");
    r.required("credits_balance", out.credits_balance)
        .required("burn_rate_per_hour", out.burn_rate_per_hour)
        .required("runway_hours", out.runway_hours)
        .required("total_tokens_24h", out.total_tokens_24h)
        .required("total_requests_24h", out.total_requests_24h)
        .required("total_cost_24h", out.total_cost_24h)
        .required("active_services", out.active_services)
        .required("cost_by_service", out.cost_by_service);
    return r.finish();
}

Status read_json(const json::Value& v, HistoryBucket& out) {
    // The optional costs read as "" when absent; null is refused like anywhere else.
    json::RecordReader r(v, "struct HistoryBucket");
    // A bucket without "tts_cost" is read, while one without "stt_cost" is refused. Moving a
    // member from defaulted to required would therefore reject whole answers from a backend that
    // does not send it.
    r.required("timestamp", out.timestamp)
        .required("chat_tokens", out.chat_tokens)
        .required("chat_cost", out.chat_cost)
        .required("stt_cost", out.stt_cost)
        .defaulted("tts_cost", out.tts_cost)
        .required("feed_cost", out.feed_cost)
        .required("domain_cost", out.domain_cost)
        .defaulted("web_search_cost", out.web_search_cost)
        .defaulted("video_cost", out.video_cost)
        .defaulted("image_cost", out.image_cost)
        .defaulted("vision_cost", out.vision_cost)
        .defaulted("animation_render_cost", out.animation_render_cost)
        .defaulted("storage_cost", out.storage_cost)
        .required("requests", out.requests)
        .defaulted("box_cost", out.box_cost);
    return r.finish();
}

Status read_json(const json::Value& v, MetricsHistoryResponse& out) {
    json::RecordReader r(v, "struct MetricsHistoryResponse");
    r.required("period_hours", out.period_hours).required("buckets", out.buckets);
    return r.finish();
}

// Starting from a fresh object matters because emplace does not overwrite an existing key: stale
// members in j would otherwise survive. The ordered type keeps members in the order they are added
// here.
void to_json(nlohmann::ordered_json& j, const MetricsActiveServices& a) {
    j = nlohmann::ordered_json::object();
    j.emplace("domains", a.domains);
    j.emplace("feeds", a.feeds);
    j.emplace("tunnels", a.tunnels);
    j.emplace("boxes", a.boxes);
}

void to_json(nlohmann::ordered_json& j, const MetricsCostByService& c) {
    j = nlohmann::ordered_json::object();
    j.emplace("service", c.service);
    j.emplace("cost", c.cost);
    j.emplace("tokens", c.tokens);
}

// active_services and cost_by_service are converted by the two overloads above, which nlohmann
// finds through argument-dependent lookup; they must stay in the namespace of their types.
void to_json(nlohmann::ordered_json& j, const MetricsSummary& s) {
    j = nlohmann::ordered_json::object();
    j.emplace("credits_balance", s.credits_balance);
    j.emplace("burn_rate_per_hour", s.burn_rate_per_hour);
    j.emplace("runway_hours", s.runway_hours);
    j.emplace("total_tokens_24h", s.total_tokens_24h);
    j.emplace("total_requests_24h", s.total_requests_24h);
    j.emplace("total_cost_24h", s.total_cost_24h);
    j.emplace("active_services", s.active_services);
    j.emplace("cost_by_service", s.cost_by_service);
}

// Unlike reading, writing has no optional members: a cost that was absent on input goes out as "",
// so the UI finds the same keys in every bucket.
void to_json(nlohmann::ordered_json& j, const HistoryBucket& b) {
    j = nlohmann::ordered_json::object();
    j.emplace("timestamp", b.timestamp);
    j.emplace("chat_tokens", b.chat_tokens);
    j.emplace("chat_cost", b.chat_cost);
    j.emplace("stt_cost", b.stt_cost);
    j.emplace("tts_cost", b.tts_cost);
    j.emplace("feed_cost", b.feed_cost);
    j.emplace("domain_cost", b.domain_cost);
    j.emplace("web_search_cost", b.web_search_cost);
    j.emplace("video_cost", b.video_cost);
    j.emplace("image_cost", b.image_cost);
    j.emplace("vision_cost", b.vision_cost);
    j.emplace("animation_render_cost", b.animation_render_cost);
    j.emplace("storage_cost", b.storage_cost);
    j.emplace("requests", b.requests);
    j.emplace("box_cost", b.box_cost);
}

// All three bucket lists are written even when empty, and both fetch times go out as plain
// numbers, 0 if never set.
void to_json(nlohmann::ordered_json& j, const MetricsTimeSeries& t) {
    j = nlohmann::ordered_json::object();
    j.emplace("hourly_buckets", t.hourly_buckets);
    j.emplace("daily_buckets", t.daily_buckets);
    j.emplace("window_buckets", t.window_buckets);
    j.emplace("window", t.window);
    j.emplace("window_last_fetched", t.window_last_fetched);
    j.emplace("last_fetched", t.last_fetched);
}

}  // namespace velantrine::server::state
