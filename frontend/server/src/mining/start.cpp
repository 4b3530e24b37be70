#include "mining/start.hpp"

namespace velantrine::server::mining {

void MiningStart::stop() {
    device_loop.abort();
    if (!client) return;
    // The application holds the state, which holds the provider host and with
    // it the client: let go of it, or none of them is ever freed.
    client->local_app->write([](std::shared_ptr<const LocalApp>& app) { app.reset(); });
    client->running.write([](std::map<std::string, NodeHandle>& running) {
        for (auto& [id, handle] : running) handle.task.abort();
        running.clear();
    });
}

MiningStart start_mining(boost::asio::any_io_executor executor, std::function<std::string()> backend_url,
                         DeviceInputs inputs) {
    MiningStart start;
    start.client = MiningClient::create(executor, MiningEnv{.backend_url = backend_url});
    BackendAccess access{.http = std::make_shared<fennimar_utils::http::CurlClient>(executor),
                         .base_url = backend_url ? backend_url() : std::string(),
                         .auth_token = std::nullopt,
                         .sessions = inputs.tokens};
    start.link = std::make_shared<ClientMiningLink>(start.client, std::move(access));
    start.device_loop = spawn(start.client, std::move(inputs));
    set_global_client(start.client);
    return start;
}

}  // namespace velantrine::server::mining
