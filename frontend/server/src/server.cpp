#include "server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "announce.hpp"
#include "backend/client.hpp"
#include "backend/connector.hpp"
#include "boxes/vm/vm.hpp"
#include "domains/tunnel.hpp"
#include "fennimar_utils/cpu.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/log.hpp"
#include "local/mod.hpp"
#include "mining/start.hpp"
#include "payments/confirmation.hpp"
#include "platform.hpp"
#include "provider/build.hpp"
#include "rest_app.hpp"
#include "boxes/host/ssh_tunnel.hpp"
#include "shutdown.hpp"
#include "state/state.hpp"
#include "tasks.hpp"
#include "updater/version_check.hpp"
#include "settings/themes.hpp"
#include "velantrine/net/http_server.hpp"
#include "wallet/balances.hpp"
#include "backend/web_session.hpp"
#include "boxes/host/coordinator.hpp"
#include "boxes/host/relay.hpp"
#include "websocket.hpp"
#include "watch/start.hpp"

namespace velantrine::server {

namespace asio = boost::asio;
using fennimar_utils::Result;
using fennimar_utils::Status;

namespace {

// What the mining device loop reads of the application state, under its read lock.
mining::DeviceInputs mining_inputs(std::shared_ptr<state::StateLock> state,
                                   std::shared_ptr<backend::proxy::WebSessionStore> sessions) {
    mining::DeviceInputs inputs;
    inputs.identity = [state] {
        return state->read([](const state::AppState& s) {
            return mining::device_identity(s.data.settings.mining_device_id, s.data.settings.mining_device_name,
                                           os_name());
        });
    };
    inputs.provider_host = [state] { return state->read([](const state::AppState& s) { return s.provider_host; }); };
    inputs.tokens = [sessions] { return sessions->token(); };
    return inputs;
}

// The log line of each stop signal; every one of them stops the servers the
// same way, and a request in flight still gets its answer.
std::string_view signal_log_line(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT received, initiating graceful shutdown...";
        case SIGTERM: return "SIGTERM received, initiating graceful shutdown...";
        default: return "SIGQUIT received, initiating shutdown...";
    }
}

// The usual soft limit of 1,024 descriptors is a thousand slow clients: the
// servers size their connection caps from what this obtains. Children inherit it.
void raise_open_file_limit() {
    constexpr rlim_t kWanted = 65'536;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return;
    limit.rlim_cur = target;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

asio::awaitable<Status> run(ServerConfig config, std::vector<asio::any_io_executor> http_workers,
                            std::optional<asio::any_io_executor> mining) {
    auto ex = co_await asio::this_coro::executor;
    net::HttpServerOptions http_options;
    http_options.workers = std::move(http_workers);

    install_crypto_provider();
    FU_CO_TRY(auto data_dir, state::get_runtime_path());
    make_data_private(data_dir);
    FU_CO_CHECK(fennimar_utils::log::init_to_file(data_dir + "/server.log"));
    spdlog::info("Starting velantrine-server v3.5.9 ({})", to_string(config.mode));
    spdlog::info("Log file: {}/server.log", data_dir);
    FU_CO_CHECK(state::verify_runtime());
    // Temp files of atomic writes that a kill interrupted (seed copies among them).
    for (const std::string& dir : {data_dir, data_dir + "/themes"})
        if (const auto removed = fennimar_utils::fs::remove_stale_temp_files(dir))
            spdlog::info("Removed {} stale temp files from {}", removed, dir);
    settings::write_default_themes();
    spdlog::info("Backend URL: {}", backend::backend_url());

    auto handles = std::make_shared<ShutdownHandles>();
    handles->shutdown_tx = std::make_shared<fennimar_utils::async::Watch<bool>>(false);
    // SIGINT, SIGTERM and SIGQUIT stop every server in both modes; caught from
    // here on, so a signal during start-up still ends in a clean stop.
    asio::signal_set signals(ex, SIGINT, SIGTERM, SIGQUIT);
    signals.async_wait([handles](boost::system::error_code ec, int sig) {
        if (ec) return;
        spdlog::info("{}", signal_log_line(sig));
        handles->stop_all();
    });

    bool claimed = false;
    if (config.shared) {
        if (!co_await claim_announce()) {
            spdlog::info("another velantrine-server already serves this runtime; exiting");
            co_return Status{};
        }
        claimed = true;
    }

    auto loaded = state::AppState::load_or_default();
    if (!loaded) {
        // The desktop app discards our standard error: the log keeps the reason.
        spdlog::error("velantrine-server cannot start: {}", loaded.error().to_string());
        co_return std::unexpected(std::move(loaded.error()));
    }
    auto state = std::make_shared<state::StateLock>(std::move(*loaded));
    touch_activity();
    auto tunnels = domains::new_tunnel_map();
    tunnels->options.executor = ex;
    boxes::relay::configure({.executor = ex, .backend_url = [] { return backend::backend_url(); }});
    auto sync_nudge = std::make_shared<fennimar_utils::async::Notify>();
    auto web_sessions = std::make_shared<backend::proxy::WebSessionStore>(config.session_file);
    backend::proxy::set_shared_store(web_sessions);
    fennimar_utils::async::spawn(ex, backend::web_auth::keep_minting(state, web_sessions), "web session mint retry");

    std::uint16_t port = config.port;
    // Chosen before the bind when the OS would choose: the provider host and
    // the REST base address need the real port from the start. A plain server
    // has neither, so its zero port goes to the bind and cannot be taken in between.
    if (config.shared || (port == 0 && config.mode == ServerMode::Native)) {
        FU_CO_TRY(port, resolve_port(config));
    }
    if (port != 0) set_rest_base_url(port);

    // Native: the provider host. This run owns it (here and in AppState); the
    // global handle is only a weak view of it. `provider` also carries the
    // user's choices for the engine autostart.
    std::optional<provider::ProviderStart> provider;
    std::optional<mining::MiningStart> mining_start;
    if (config.mode == ServerMode::Native) {
        // Mining: the client and its device loop first; the host appends its
        // residency authority through the link while it is built.
        mining_start = mining::start_mining(mining.value_or(ex), [] { return backend::backend_url(); },
                                            mining_inputs(state, web_sessions));
        // The persona runtime, before the provider host; without it the
        // server runs on, and the persona routes say it is not running.
        auto personas = local::init(port, data_dir);
        if (auto started = co_await std::move(personas); !started)
            spdlog::warn("local persona runtime init failed: {}", started.error().to_string());
        auto starting = provider::start_provider_host(state, web_sessions, port, data_dir, mining_start->link);
        provider = co_await std::move(starting);
    }

    auto app = build_rest_app(RestAppInputs{
        .web_dir = config.dist_dir,
        .state = state,
        .shutdown = handles,
        .sync_nudge = sync_nudge,
        .web_sessions = web_sessions,
        .native = config.mode == ServerMode::Native,
        .tunnels = tunnels,
    });
    auto bound = bind_rest_app(ex, config.host, port, app, http_options);
    if (!bound) co_return std::unexpected(fennimar_utils::extend_err(bound.error(), "failed to bind REST server"));
    auto rest = *bound;
    port = rest->port();
    set_rest_base_url(port);
    tunnels->add_own_port(port);
    if (auto base = rest_base_url();
        mining_start && base && *base == "http://127.0.0.1:" + std::to_string(port) &&
        (config.host == "127.0.0.1" || config.host == "localhost")) {
        // Jobs of this device's own nodes name this address (it is what they
        // are registered with): they take the application in process.
        auto local = std::make_shared<mining::LocalApp>(mining::LocalApp{
            .origin = *base,
            .port = port,
            .handle = [app](net::Request& r) { return app->handle(r); },
            .body_limit = [app](const net::Request& r) { return app->body_limit(r); },
            .too_large = [app](const net::Request& r) { return app->too_large(r); },
        });
        mining_start->client->local_app->write([&](auto& slot) { slot = std::move(local); });
    }
    if (config.mode == ServerMode::Tui && config.ws_port != 0) tunnels->add_own_port(config.ws_port);

    if (claimed) FU_CO_CHECK(write_announce(config, port));
    rest->start();
    if (provider) {
        // The engines the user left running come back by themselves.
        auto autostart = provider->host->restore(provider->running, provider->desired);
        fennimar_utils::async::spawn(ex, std::move(autostart), "engine autostart");
    }
    spdlog::info("REST API listening on {}:{}", config.host, port);
    if (config.mode == ServerMode::Native) boxes::spawn(state, web_sessions, {.executor = ex});
    handles->set_rest(rest);

    std::shared_ptr<net::HttpServer> ws;
    if (config.mode == ServerMode::Tui) {
        auto ui_app = websocket::build_ui_ws_app(state, sync_nudge);
        auto ws_bound = net::HttpServer::bind(
            ex, config.host, config.ws_port, local_peers(), [ui_app](net::Request& r) { return ui_app->handle(r); },
            http_options);
        if (!ws_bound) {
            handles->stop_all();
            co_await rest->wait();
            handles->set_rest(nullptr);
            co_return std::unexpected(fennimar_utils::extend_err(ws_bound.error(), "failed to bind WebSocket server"));
        }
        ws = *ws_bound;
        tunnels->add_own_port(ws->port());
        ws->start();
        spdlog::info("WebSocket server listening on {}:{}", config.host, ws->port());
        handles->set_ws(ws);
    }

    // The watch server: its setup failing ends the start; a failed bind only skips it.
    auto watch_started = watch::spawn(ex, config.mode == ServerMode::Native, web_sessions, http_options, tunnels);
    if (!watch_started) {
        handles->stop_all();
        co_await rest->wait();
        if (ws) co_await ws->wait();
        handles->set_rest(nullptr);
        handles->set_ws(nullptr);
        co_return std::unexpected(std::move(watch_started.error()));
    }
    std::shared_ptr<net::HttpServer> watch_server = *watch_started;
    if (watch_server) handles->set_watch(watch_server);

    {
        backend::connector::ConnectorOptions options;
        options.refresh_all_balances = wallet::refresh_all_balances;
        options.retry_pending_purchases = payments::credits::retry_pending_purchases;
        fennimar_utils::async::spawn(
            ex, backend::connector::backend_connector(state, sync_nudge, handles->shutdown_tx->subscribe(), options),
            "backend connector");
    }
    fennimar_utils::async::spawn(ex, updater::version_check_loop(state, handles->shutdown_tx->subscribe()),
                                 "version check");
    if (config.mode == ServerMode::Native)
        fennimar_utils::async::spawn(ex, tasks::wallet_idle_auto_lock(state), "wallet idle auto-lock");

    auto result = co_await rest->wait();
    if (ws) {
        auto ws_result = co_await ws->wait();
        if (result && !ws_result) result = std::move(ws_result);
    }
    if (watch_server) (void)co_await watch_server->wait();
    if (mining_start) mining_start->stop();
    if (provider) {
        // Every engine goes, one after the other; dropping one kills its runtime.
        for (std::string& key : provider->host->registry()->keys()) {
            auto unmounting = provider->host->do_unmount(std::move(key));
            co_await std::move(unmounting);
        }
    }
    box_ssh::stop_all();
    boost::system::error_code ignored;
    signals.cancel(ignored);
    // The servers' handlers hold the handles: break the cycle.
    handles->set_rest(nullptr);
    handles->set_ws(nullptr);
    handles->set_watch(nullptr);
    if (!result) co_return result;

    if (claimed) release_announce(static_cast<std::uint32_t>(::getpid()));
    spdlog::info("velantrine-server stopped");
    co_return Status{};
}

Status run_on_own_runtime(ServerConfig config) {
    raise_open_file_limit();
    const unsigned workers = std::max(2u, fennimar_utils::cpu::usable_processors());
    // Declared first so that it goes last: work queued on either side may
    // refer to the other's context until both are shut down. The last worker
    // is mining's: a job's frames and its relay stay on one thread instead of
    // hopping between the runtime's threads at every step.
    std::optional<net::HttpWorkers> http_workers;
    try {
        http_workers.emplace(workers + 1);
    } catch (const std::system_error& e) {
        return std::unexpected(fennimar_utils::NetError::from_text(
            std::string("failed to start velantrine-server runtime: ") + e.what()));
    }
    asio::io_context ioc(static_cast<int>(workers));
    std::promise<Status> done;
    auto finished = done.get_future();
    std::vector<asio::any_io_executor> worker_executors = http_workers->executors();
    const asio::any_io_executor mining = worker_executors.back();
    worker_executors.pop_back();
    asio::post(mining, [] { pthread_setname_np(pthread_self(), "mining"); });
    asio::co_spawn(ioc, run(std::move(config), std::move(worker_executors), mining), [&](std::exception_ptr e, Status st) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                st = std::unexpected(fennimar_utils::NetError::from_text(ex.what()));
            }
        }
        done.set_value(std::move(st));
        ioc.stop();
    });
    std::vector<std::thread> threads;
    try {
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&ioc] { ioc.run(); });
    } catch (const std::system_error& e) {
        ioc.stop();
        for (auto& t : threads) t.join();
        http_workers->stop();
        http_workers->shutdown();
        return std::unexpected(fennimar_utils::NetError::from_text(
            std::string("failed to start velantrine-server runtime: ") + e.what()));
    }
    ioc.run();
    for (auto& t : threads) t.join();
    http_workers->stop();
    http_workers->shutdown();
    return finished.get();
}

namespace {

// The servers spawn() started: their threads, and how many still run.
struct Spawned {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
    std::vector<std::thread> threads;
};

// Never destroyed: a server still running at exit must not find it gone.
Spawned& spawned() {
    static auto* s = new Spawned;
    return *s;
}

}  // namespace

Result<std::uint16_t> spawn(ServerConfig config) {
    if (config.port == 0) {
        FU_TRY(config.port, free_port());
    }
    const std::uint16_t port = config.port;
    auto& s = spawned();
    std::lock_guard lock(s.mutex);
    try {
        s.threads.emplace_back([config = std::move(config)]() mutable {
            // Linux caps thread names at 15 characters.
            pthread_setname_np(pthread_self(), "velantrine-serv");
            auto st = run_on_own_runtime(std::move(config));
            if (!st) {
                if (st.error().message && st.error().message->starts_with("failed to start velantrine-server runtime"))
                    spdlog::error("{}", *st.error().message);
                else
                    spdlog::error("velantrine-server exited: {}", st.error().to_string());
            }
            auto& s = spawned();
            std::lock_guard lock(s.mutex);
            --s.running;
            s.ended.notify_all();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(fennimar_utils::extend_err(fennimar_utils::NetError::from_text(e.what()),
                                                          "failed to spawn velantrine-server thread"));
    }
    ++s.running;
    return port;
}

bool wait_spawned(std::chrono::milliseconds limit) {
    auto& s = spawned();
    std::vector<std::thread> ended;
    {
        std::unique_lock lock(s.mutex);
        if (!s.ended.wait_for(lock, limit, [&] { return s.running == 0; })) return false;
        ended = std::move(s.threads);
        s.threads.clear();
    }
    for (auto& t : ended) t.join();
    return true;
}

}  // namespace velantrine::server
