#include "backend/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "fennimar_utils/json.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/money.hpp"
#include "fennimar_utils/time.hpp"
#include "state/metrics.hpp"
#include "fennimar_utils/http.hpp"

namespace velantrine::server::backend::connector {

namespace asio = boost::asio;
namespace fu = fennimar_utils;
namespace json = fennimar_utils::json;
using state::AppState;
using state::CreditTransactionEntry;
using state::DomainEntry;
using state::MetricsHistoryResponse;
using state::MetricsSummary;
using state::NewsItem;

namespace {

// The body of a 2xx reply parsed as JSON, or nothing.
std::optional<nlohmann::json> json_reply(const backend::BackendResult& res) {
    if (!res || !fennimar_utils::http::is_2xx(res->status)) return std::nullopt;
    auto doc = json::parse_json(res->body, fennimar_utils::http::json_parse_limits(fennimar_utils::http::JsonKind::Mining));
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

template <class T>
std::optional<T> record_reply(const backend::BackendResult& res) {
    if (!res || !fennimar_utils::http::is_2xx(res->status)) return std::nullopt;
    auto rec = json::parse_record<T>(res->body, fennimar_utils::http::json_parse_limits(fennimar_utils::http::JsonKind::Mining));
    if (!rec) return std::nullopt;
    return std::move(*rec);
}

std::optional<CreditTransactionEntry> credit_entry(const nlohmann::json& e) {
    if (!e.is_object()) return std::nullopt;
    const auto tx = e.find("tx_type");
    const auto amount = e.find("amount");
    if (tx == e.end() || !tx->is_string() || amount == e.end()) return std::nullopt;
    std::int64_t units = 0;
    if (amount->is_number_unsigned()) {
        if (amount->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        units = static_cast<std::int64_t>(amount->get<std::uint64_t>());
    } else if (amount->is_number_integer()) {
        units = amount->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    CreditTransactionEntry out;
    out.tx_type = tx->get<std::string>();
    out.amount = fu::money::Dollar{units}.to_wire();
    if (const auto ts = e.find("timestamp"); ts != e.end() && ts->is_number_unsigned())
        out.timestamp = ts->get<std::uint64_t>();
    if (const auto st = e.find("status"); st != e.end() && st->is_string()) out.status = st->get<std::string>();
    return out;
}

std::uint64_t now(const ConnectorOptions& o) { return o.now_seconds ? o.now_seconds() : fu::time::now_seconds(); }

asio::awaitable<bool> health_check(std::string base_url) {
    auto* client = co_await backend::http_client();
    auto req = backend::make_request("GET", backend::join_url(base_url, "/api/health"));
    auto res = co_await client->send(std::move(req), fennimar_utils::http::JsonKind::Acknowledgement);
    co_return res && fennimar_utils::http::is_2xx(res->status);
}

asio::awaitable<void> sync_credits(state::SharedState st) {
    if (auto credits = co_await backend::query_credits_balance(st)) {
        st->write([&](AppState& s) {
            s.credits_balance = std::move(credits->first);
            s.special_credits = std::move(credits->second);
        });
    }
    if (auto points = co_await backend::query_points_balance(st)) {
        st->write([&](AppState& s) {
            s.previous_points_balance = s.points_balance;
            s.points_balance = *points;
        });
    }
    std::string path1 = "/api/credits/history?limit=20";
    auto history = co_await backend::backend_get(st, std::move(path1), fennimar_utils::http::JsonKind::Mining);
    if (auto doc = json_reply(history); doc && doc->is_object()) {
        const auto txs = doc->find("transactions");
        if (txs != doc->end() && txs->is_array()) {
            std::vector<CreditTransactionEntry> list;
            for (const auto& e : *txs)
                if (auto entry = credit_entry(e)) list.push_back(std::move(*entry));
            st->write([&](AppState& s) { s.credit_transactions = std::move(list); });
        }
    }
}

asio::awaitable<void> sync_news(state::SharedState st) {
    std::string path2 = "/api/feeds/news/status";
    auto status = co_await backend::backend_get(st, std::move(path2), fennimar_utils::http::JsonKind::Mining);
    if (auto doc = json_reply(status)) {
        st->write([&](AppState& s) {
            const bool object = doc->is_object();
            const auto it = object ? doc->find("status") : doc->end();
            s.feeds_active = object && it != doc->end() && it->is_string() && it->get<std::string>() == "Active";
            if (object) {
                const auto cost = doc->find("hourly_cost");
                if (cost != doc->end() && cost->is_string()) s.news_hourly_cost = cost->get<std::string>();
            }
        });
    }
    if (!st->read([](const AppState& s) { return s.feeds_active; })) {
        st->write([](AppState& s) { s.news_items.clear(); });
        co_return;
    }
    std::string path3 = "/api/feeds/news?limit=20";
    auto items = co_await backend::backend_get(st, std::move(path3), fennimar_utils::http::JsonKind::Mining);
    if (!items || !fennimar_utils::http::is_2xx(items->status)) co_return;
    auto doc = json::parse(items->body, fennimar_utils::http::json_parse_limits(fennimar_utils::http::JsonKind::Mining));
    if (!doc || !doc->is_object()) co_return;
    const json::Value* list = doc->find("items");
    if (!list || !list->is_array()) co_return;
    std::vector<NewsItem> news;
    // The backend's feed is fetched again and again: a bad item would repeat its line each time.
    static fennimar_utils::log::RepeatedWarning bad_news_item;
    for (const json::Value& e : list->items()) {
        auto item = json::read_record<NewsItem>(e);
        if (item)
            news.push_back(std::move(*item));
        else
            bad_news_item.warn("news item", fmt::format("Failed to deserialize news item: {}",
                                                        item.error().message.value_or("")));
    }
    st->write([&](AppState& s) { s.news_items = std::move(news); });
}

asio::awaitable<void> sync_domains(state::SharedState st) {
    std::string path4 = "/api/domains";
    auto res = co_await backend::backend_get(st, std::move(path4), fennimar_utils::http::JsonKind::Domains);
    if (!res || !fennimar_utils::http::is_2xx(res->status)) co_return;
    auto doc = json::parse(res->body, fennimar_utils::http::json_parse_limits(fennimar_utils::http::JsonKind::Domains));
    if (!doc) co_return;
    std::optional<std::vector<DomainEntry>> domains;
    std::optional<std::string> cost;
    if (doc->is_object()) {
        if (const json::Value* list = doc->find("domains"); list && list->is_array()) {
            domains.emplace();
            for (const json::Value& e : list->items())
                if (auto d = json::read_record<DomainEntry>(e)) domains->push_back(std::move(*d));
        }
        if (const json::Value* c = doc->find("hourly_cost"); c && c->is_string()) cost = c->as_string();
    }
    st->write([&](AppState& s) {
        if (domains) s.domains = std::move(*domains);
        if (cost) s.domain_hourly_cost = std::move(*cost);
    });
}

asio::awaitable<void> sync_metrics(state::SharedState st, const ConnectorOptions& options) {
    std::string path5 = "/api/metrics/summary";
    auto summary = co_await backend::backend_get(st, std::move(path5), fennimar_utils::http::JsonKind::Mining);
    if (auto m = record_reply<MetricsSummary>(summary)) st->write([&](AppState& s) { s.metrics = std::move(*m); });

    const auto [page_open, last_fetched] = st->read(
        [](const AppState& s) { return std::pair{s.metrics_view_open, s.metrics_time_series.last_fetched}; });
    const std::uint64_t t = now(options);
    const std::uint64_t age = last_fetched > t ? 0 : t - last_fetched;
    if (age >= options.history_age_secs || page_open) {
        std::string path6 = "/api/metrics/history?period=1&bucket_minutes=5";
        auto hourly = co_await backend::backend_get(st, std::move(path6), fennimar_utils::http::JsonKind::Mining);
        if (auto h = record_reply<MetricsHistoryResponse>(hourly)) {
            st->write([&](AppState& s) {
                s.metrics_time_series.hourly_buckets = std::move(h->buckets);
                s.metrics_time_series.last_fetched = now(options);
            });
        }
        std::string path7 = "/api/metrics/history?period=24&bucket_minutes=120";
        auto daily = co_await backend::backend_get(st, std::move(path7), fennimar_utils::http::JsonKind::Mining);
        if (auto d = record_reply<MetricsHistoryResponse>(daily)) {
            st->write([&](AppState& s) {
                s.metrics_time_series.daily_buckets = std::move(d->buckets);
                s.metrics_time_series.last_fetched = now(options);
            });
        }
    }

    auto [chosen, stored, window_fetched] = st->read([](const AppState& s) {
        return std::tuple{s.data.settings.metrics_window, s.metrics_time_series.window,
                          s.metrics_time_series.window_last_fetched};
    });
    if (!page_open) co_return;
    const WindowQuery q = window_query(chosen);
    const std::uint64_t since = window_fetched > t ? 0 : t - window_fetched;
    if (chosen == stored && since < q.refresh_secs) co_return;
    std::string path =
        "/api/metrics/history?period=" + std::to_string(q.period) + "&bucket_minutes=" + std::to_string(q.bucket_minutes);
    auto window = co_await backend::backend_get(st, std::move(path), fennimar_utils::http::JsonKind::Mining);
    if (auto w = record_reply<MetricsHistoryResponse>(window)) {
        st->write([&](AppState& s) {
            s.metrics_time_series.window_buckets = std::move(w->buckets);
            s.metrics_time_series.window = chosen;
            s.metrics_time_series.window_last_fetched = now(options);
        });
    }
}

enum class Wake { Timer, Nudge, Shutdown };

asio::awaitable<Wake> wait_next_here(std::chrono::steady_clock::duration period, fu::async::Notify& nudge,
                                     fu::async::Watch<bool>::Receiver& shutdown) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = fu::async::sleep_for(period);
    auto nudged = nudge.notified();
    auto stop = shutdown.changed();
    auto [order, e1, e2, e3, changed] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(timer), asio::deferred),
                                                         asio::co_spawn(ex, std::move(nudged), asio::deferred),
                                                         asio::co_spawn(ex, std::move(stop), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    (void)e1;
    (void)e2;
    (void)e3;
    (void)changed;
    switch (order[0]) {
        case 0: co_return Wake::Timer;
        case 1: co_return Wake::Nudge;
        default: co_return Wake::Shutdown;
    }
}

asio::awaitable<Wake> wait_next(std::chrono::steady_clock::duration period, fu::async::Notify& nudge,
                                fu::async::Watch<bool>::Receiver& shutdown) {
    return fu::async::on_strand(wait_next_here(period, nudge, shutdown));
}

}  // namespace

WindowQuery window_query(const std::string& window) {
    if (window == "1H") return {1, 5, 30};
    if (window == "24H") return {24, 60, 30};
    if (window == "7D") return {168, 1440, 60};
    if (window == "30D") return {720, 1440, 60};
    return {24, 60, 60};
}

asio::awaitable<bool> run_cycle(state::SharedState st, std::string base_url, const ConnectorOptions& options) {
    const bool reachable = co_await health_check(base_url);
    st->write([&](AppState& s) { s.backend_connected = reachable; });
    if (!reachable) co_return false;

    const bool needs_login = st->read([](const AppState& s) { return !s.master_key && s.session_active; });
    if (needs_login) {
        auto login = co_await backend::authenticate(st, base_url);
        if (login) {
            spdlog::info("Authenticated with backend (master key obtained)");
            st->write([](AppState& s) { s.backend_connected = true; });
        } else {
            spdlog::debug("Backend auth failed: {}", login.error().to_string());
        }
    }
    if (options.retry_pending_purchases) co_await options.retry_pending_purchases(st);
    co_await sync_credits(st);
    co_await sync_news(st);
    co_await sync_domains(st);
    co_await sync_metrics(st, options);
    if (options.refresh_all_balances) co_await options.refresh_all_balances(st);
    co_return true;
}

asio::awaitable<void> backend_connector(state::SharedState state, std::shared_ptr<fu::async::Notify> nudge,
                                        fu::async::Watch<bool>::Receiver shutdown, ConnectorOptions options) {
    spdlog::info("Backend connector started");
    const std::string base_url = backend::backend_url();
    spdlog::info("Backend URL: {}", base_url);
    for (;;) {
        const bool reachable = co_await run_cycle(state, base_url, options);
        switch (co_await wait_next(options.period, *nudge, shutdown)) {
            case Wake::Timer: break;
            case Wake::Nudge:
                if (reachable)
                    spdlog::debug("Backend connector nudged, syncing immediately");
                else
                    spdlog::debug("Backend connector nudged (unhealthy, retrying now)");
                break;
            case Wake::Shutdown:
                spdlog::info("Backend connector received shutdown signal");
                co_return;
        }
    }
}

}  // namespace velantrine::server::backend::connector
