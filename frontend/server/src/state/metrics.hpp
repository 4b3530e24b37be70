// Usage and cost figures mirrored from the backend: the summary, history
// buckets and the time series the UI draws. Reading is strict: one bad member
// rejects the whole answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/json.hpp"

namespace velantrine::server::state {

// Counts are unsigned 32-bit and start at zero, so a default object means no active services.
struct MetricsActiveServices {
    std::uint32_t domains = 0;
    std::uint32_t feeds = 0;
    std::uint32_t tunnels = 0;
    std::uint32_t boxes = 0;
    // Defaulted comparison covers every member, so a field added later takes part without further
    // edits.
    bool operator==(const MetricsActiveServices&) const = default;
};

struct MetricsCostByService {
    std::string service;
    // Costs are kept as the text received and never turned into floating point, which avoids
    // rounding; code that wants to add them up has to parse them first.
    std::string cost;
    std::int64_t tokens = 0;
    bool operator==(const MetricsCostByService&) const = default;
};

struct MetricsSummary {
    std::string credits_balance;
    std::string burn_rate_per_hour;
    // The one floating-point member: a NaN here would make a summary compare unequal even to
    // itself.
    double runway_hours = 0;
    std::int64_t total_tokens_24h = 0;
    std::uint64_t total_requests_24h = 0;
    std::string total_cost_24h;
    MetricsActiveServices active_services;
    std::vector<MetricsCostByService> cost_by_service;
    bool operator==(const MetricsSummary&) const = default;
};

// One time slice of the history. The cost strings start empty, and for the costs that may be
// absent from an answer "" means that none was given, which is not the same text as "0".
struct HistoryBucket {
    std::uint64_t timestamp = 0;
    std::int64_t chat_tokens = 0;
    std::string chat_cost;
    std::string stt_cost;
    std::string tts_cost;
    std::string feed_cost;
    std::string domain_cost;
    std::string web_search_cost;
    std::string video_cost;
    std::string image_cost;
    std::string vision_cost;
    std::string animation_render_cost;
    std::string storage_cost;
    std::uint64_t requests = 0;
    std::string box_cost;
    bool operator==(const HistoryBucket&) const = default;
};

// The backend's answer to /api/metrics/history; only `buckets` is used.
struct MetricsHistoryResponse {
    std::uint32_t period_hours = 0;
    std::vector<HistoryBucket> buckets;
};

// Holds three independent bucket lists side by side. The window list belongs to the code in
// `window` and has its own fetch time, so it can be refreshed apart from the hourly and daily
// lists.
struct MetricsTimeSeries {
    std::vector<HistoryBucket> hourly_buckets;
    std::vector<HistoryBucket> daily_buckets;
    std::vector<HistoryBucket> window_buckets;
    std::string window;
    // Zero, the starting value, is also what a series that was never fetched shows.
    std::uint64_t window_last_fetched = 0;
    std::uint64_t last_fetched = 0;
    bool operator==(const MetricsTimeSeries&) const = default;
};

// The (period hours, bucket minutes) asked for a window code; unknown codes count as "24H".
std::pair<std::uint32_t, std::uint32_t> window_query(std::string_view window);

// Check the returned Status before using `out`; after a failure its contents should not be relied
// on.
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, MetricsActiveServices& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, MetricsCostByService& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, MetricsSummary& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, HistoryBucket& out);
fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, MetricsHistoryResponse& out);

// These are found by nlohmann through the argument's namespace, so assigning a record or a vector
// of records to an ordered_json works without naming them. Each call replaces whatever j held.
void to_json(nlohmann::ordered_json& j, const MetricsActiveServices& a);
void to_json(nlohmann::ordered_json& j, const MetricsCostByService& c);
void to_json(nlohmann::ordered_json& j, const MetricsSummary& s);
void to_json(nlohmann::ordered_json& j, const HistoryBucket& b);
void to_json(nlohmann::ordered_json& j, const MetricsTimeSeries& t);

}  // namespace velantrine::server::state
