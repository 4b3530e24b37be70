#include "mining/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <utility>

#include <arpa/inet.h>

#include "fennimar_utils/base64.hpp"
#include "fennimar_utils/http.hpp"
#include "fennimar_utils/log.hpp"
#include "fennimar_utils/utf8.hpp"
#include "velantrine/net/http_client.hpp"

namespace velantrine::server::mining {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace json = fennimar_utils::json;
using fennimar_utils::Status;
using Clock = std::chrono::steady_clock;

fennimar_utils::Status read_json(const json::Value& v, JobDescriptor& out) {
    json::RecordReader r(v, "struct JobDescriptor");
    r.required("request_id", out.request_id);
    r.required("method", out.method);
    r.required("path", out.path);
    r.defaulted("content_type", out.content_type);
    r.required("body_base64", out.body_base64);
    return r.finish();
}

void PacketBatch::add(std::string packet) { batch_.messages.push_back({.head = std::move(packet)}); }

void PacketBatch::add_data(std::uint64_t stream, std::string data) {
    if (data.empty()) return;
    const std::size_t body = batch_.bodies.size();
    for (std::size_t at = 0; at < data.size(); at += kMaxDataPayload)
        batch_.messages.push_back({.head = encode_data(stream, {}),
                                   .body = body,
                                   .offset = at,
                                   .size = std::min(kMaxDataPayload, data.size() - at)});
    data_bytes_ += data.size();
    batch_.bodies.push_back(std::move(data));
}

PacketWriter::PacketWriter(std::shared_ptr<net::WebSocket> ws)
    : ws_(std::move(ws)), gather_(dynamic_cast<net::WsGatherWriter*>(ws_.get())) {}

asio::awaitable<Status> PacketWriter::send(std::string bytes) {
    net::WsMessage message{.kind = net::WsMessage::Kind::Binary, .data = std::move(bytes)};
    auto writing = send_message(std::move(message));
    co_return co_await std::move(writing);
}

// The jobs share the socket: an aborted job stops after its write, never
// cutting it (a batch takes no cancellation; on the socket's strand it runs in
// place).
asio::awaitable<Status> PacketWriter::send_message(net::WsMessage message) {
    co_await mutex_.lock();
    AsyncMutex::Guard guard(mutex_);
    if (gather_ && message.kind == net::WsMessage::Kind::Binary) {
        net::WsBatch batch;
        batch.messages.push_back({.head = std::move(message.data)});
        auto writing = gather_->write_binary(std::move(batch));
        co_return co_await std::move(writing);
    }
    auto writing = outside_cancellation(ws_->write(std::move(message)));
    co_return co_await std::move(writing);
}

namespace {

asio::awaitable<Status> write_one_by_one(std::shared_ptr<net::WebSocket> ws, net::WsBatch batch) {
    for (net::WsBatch::Message& m : batch.messages) {
        net::WsMessage message{.kind = net::WsMessage::Kind::Binary, .data = std::move(m.head)};
        if (m.body != net::WsBatch::npos) message.data.append(batch.bodies[m.body], m.offset, m.size);
        auto writing = ws->write(std::move(message));
        if (auto written = co_await std::move(writing); !written) co_return written;
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> PacketWriter::send_batch(PacketBatch batch) {
    if (batch.empty()) co_return Status{};
    co_await mutex_.lock();
    AsyncMutex::Guard guard(mutex_);
    auto writing = gather_ ? gather_->write_binary(std::move(batch).take())
                           : outside_cancellation(write_one_by_one(ws_, std::move(batch).take()));
    co_return co_await std::move(writing);
}

bool is_job_route(std::string_view path) {
    static constexpr std::array<std::string_view, 11> routes{
        "/v1/chat/completions",     "/api/v1/images",        "/v1/images/generations", "/api/v1/videos",
        "/v1/videos/generations",   "/api/v1/music",         "/v1/decide",             "/api/stt/transcriptions",
        "/v1/audio/transcriptions", "/api/tts/speech",       "/v1/audio/speech"};
    // A query may follow; the path itself must be one of the routes, byte for byte.
    const std::string_view bare = path.substr(0, path.find('?'));
    return std::find(routes.begin(), routes.end(), bare) != routes.end();
}

std::string rewrite_job_path(std::string_view path) {
    if (path == "/api/chat/completions") return "/v1/chat/completions";
    return std::string(path);
}

namespace {

// 127.0.0.0/8, and 0.0.0.0/8, which a connect takes to this machine too.
bool local_ipv4(std::uint32_t address) { return address >> 24 == 127 || address >> 24 == 0; }

bool host_is_this_machine(const urls::url_view& url) {
    switch (url.host_type()) {
    case urls::host_type::ipv4:
        return local_ipv4(url.host_ipv4_address().to_uint());
    case urls::host_type::ipv6: {
        const urls::ipv6_address address = url.host_ipv6_address();
        if (address.is_loopback() || address.is_unspecified()) return true;
        if (!address.is_v4_mapped()) return false;
        const auto b = address.to_bytes();
        return local_ipv4(urls::ipv4_address(urls::ipv4_address::bytes_type{b[12], b[13], b[14], b[15]}).to_uint());
    }
    case urls::host_type::name: {
        std::string name = url.host_name();
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name.ends_with('.')) name.pop_back();
        if (name == "localhost" || name.ends_with(".localhost")) return true;
        // The resolver reads "2130706433", "127.1" or "0x7f.1" as IPv4 addresses.
        in_addr numeric{};
        return ::inet_aton(name.c_str(), &numeric) != 0 && local_ipv4(ntohl(numeric.s_addr));
    }
    default:
        return false;
    }
}

}  // namespace

std::optional<JobTarget> job_target(std::string_view endpoint, std::string_view path) {
    auto parsed = urls::parse_uri(endpoint);
    if (!parsed) return std::nullopt;
    const auto scheme = parsed->scheme_id();
    if (scheme != urls::scheme::http && scheme != urls::scheme::https) return std::nullopt;
    if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo() ||
        parsed->has_query() || parsed->has_fragment())
        return std::nullopt;
    // Encoded host names read differently by different parsers.
    if (parsed->host_type() == urls::host_type::name && parsed->encoded_host().contains('%')) return std::nullopt;

    auto route = urls::parse_origin_form(path);
    if (!route || !is_job_route(route->encoded_path())) return std::nullopt;

    urls::url url(*parsed);
    url.normalize_path();
    std::string_view prefix = url.encoded_path();
    // The normal form keeps ".." segments that would climb above the root.
    while (prefix == "/.." || prefix.starts_with("/../")) prefix.remove_prefix(3);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    const bool local = host_is_this_machine(url);
    if (local && !prefix.empty()) return std::nullopt;

    url.set_encoded_path(std::string(prefix) + std::string(route->encoded_path()));
    url.normalize_path();
    if (!url.encoded_path().ends_with(route->encoded_path())) return std::nullopt;
    if (route->has_query()) url.set_encoded_query(route->encoded_query());
    return JobTarget{.url = std::move(url), .local = local};
}

namespace {

// The Inflight packet: every recorded request id but the one under `leaving`.
std::string inflight_packet(const SlotMap& slots, std::string_view leaving = {}) {
    packet::Inflight inflight;
    slots.read([&](const std::map<std::string, JobSlot>& map) {
        for (const auto& [key, slot] : map)
            if (slot.request_id && key != leaving) inflight.request_ids.push_back(*slot.request_id);
    });
    return encode(inflight);
}

std::optional<JobSlot> take_slot(SlotMap& slots, const std::string& key) {
    return slots.write([&](std::map<std::string, JobSlot>& map) -> std::optional<JobSlot> {
        auto node = map.extract(key);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    });
}

// The stream's last packets and the Inflight without it go out in one write
// (a failure is not repeated); then the slot goes, and with it this relay's
// event channel, outside the map's lock.
asio::awaitable<void> finish_stream(std::shared_ptr<PacketWriter> writer, std::shared_ptr<SlotMap> slots,
                                    const std::string& key, PacketBatch batch) {
    batch.add(inflight_packet(*slots, key));
    auto sending = writer->send_batch(std::move(batch));
    (void)co_await std::move(sending);
    take_slot(*slots, key).reset();
}

}  // namespace

asio::awaitable<void> push_inflight(std::shared_ptr<PacketWriter> writer, std::shared_ptr<SlotMap> slots) {
    auto sending = writer->send(inflight_packet(*slots));
    (void)co_await std::move(sending);
}

asio::awaitable<void> send_refused(std::shared_ptr<PacketWriter> writer, std::shared_ptr<SlotMap> slots,
                                   std::string key, std::uint64_t stream) {
    PacketBatch batch;
    batch.add(encode(packet::Refuse{stream}));
    auto finishing = finish_stream(std::move(writer), std::move(slots), key, std::move(batch));
    co_await std::move(finishing);
}

asio::awaitable<bool> send_data_frames(std::shared_ptr<PacketWriter> writer, std::string data, std::uint64_t stream) {
    PacketBatch batch;
    batch.add_data(stream, std::move(data));
    auto sending = writer->send_batch(std::move(batch));
    co_return static_cast<bool>(co_await std::move(sending));
}

namespace {

// The Inflight that first lists a recorded job, pushed once: from the queue
// once the job waits for its answer (its request is out by then, and the
// engine works on it while the backend reads the packet), or by the job
// itself before any packet of its stream, whichever comes first.
class DueInflight {
public:
    DueInflight(std::shared_ptr<PacketWriter> writer, std::shared_ptr<SlotMap> slots)
        : state_(std::make_shared<State>(State{std::move(writer), std::move(slots)})) {}

    // On the job's strand, behind what runs there now.
    void queue(const asio::any_io_executor& strand) {
        asio::post(strand, [state = state_, strand] {
            if (!std::exchange(state->due, false)) return;
            // Runs in place up to its write: the queue's order is the writes' order.
            asio::co_spawn(strand, push_inflight(state->writer, state->slots), asio::detached);
        });
    }

    asio::awaitable<void> push() {
        if (!std::exchange(state_->due, false)) co_return;
        auto pushing = push_inflight(state_->writer, state_->slots);
        co_await std::move(pushing);
    }

private:
    struct State {
        std::shared_ptr<PacketWriter> writer;
        std::shared_ptr<SlotMap> slots;
        bool due = true;
    };
    std::shared_ptr<State> state_;
};

asio::awaitable<void> refuse_recorded(DueInflight& inflight, std::shared_ptr<PacketWriter> writer,
                                      std::shared_ptr<SlotMap> slots, std::string key, std::uint64_t stream) {
    auto pushing = inflight.push();
    co_await std::move(pushing);
    auto refusing = send_refused(std::move(writer), std::move(slots), std::move(key), stream);
    co_await std::move(refusing);
}

// At most the first 256 bytes, invalid UTF-8 replaced by U+FFFD.
std::string log_excerpt(std::string_view body) { return fennimar_utils::utf8::lossy(body.substr(0, 256)); }

Clock::duration remaining(Clock::time_point deadline) {
    const auto now = Clock::now();
    return deadline > now ? deadline - now : Clock::duration::zero();
}

// The answer to the local request: from the HTTP client, or from this
// server's REST application in process.
class Answer {
public:
    virtual ~Answer() = default;
    virtual unsigned status() const = 0;
    // The rest of the body at once when it is all here (taking it), else none. Never waits.
    virtual std::optional<std::string> take_rest() = 0;
    // Next piece; none at the end.
    virtual asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() = 0;
    // What next() would give when it is known without waiting; none otherwise.
    virtual std::optional<fennimar_utils::Result<std::optional<std::string>>> ready() { return std::nullopt; }
};

class ClientAnswer final : public Answer {
public:
    explicit ClientAnswer(std::unique_ptr<fennimar_utils::http::HttpStream> stream) : stream_(std::move(stream)) {}
    unsigned status() const override { return static_cast<unsigned>(stream_->status()); }
    std::optional<std::string> take_rest() override { return stream_->take_rest(); }
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override { return stream_->next(); }

private:
    std::unique_ptr<fennimar_utils::http::HttpStream> stream_;
};

// The route's response as it left the handler: its whole body is handed
// over as it is, a streamed one piece by piece.
class AppAnswer final : public Answer {
public:
    explicit AppAnswer(net::Response response) : response_(std::move(response)) {}
    unsigned status() const override { return response_.status; }
    std::optional<std::string> take_rest() override {
        if (response_.stream || taken_) return std::nullopt;
        taken_ = true;
        return std::move(response_.body);
    }
    asio::awaitable<fennimar_utils::Result<std::optional<std::string>>> next() override {
        if (!response_.stream) co_return whole();
        auto reading = response_.stream->next();
        co_return co_await std::move(reading);
    }
    // A whole body is known at once: its rest, then its end. The end goes
    // out in the write of the last piece.
    std::optional<fennimar_utils::Result<std::optional<std::string>>> ready() override {
        if (!response_.stream) return whole();
        return response_.stream->ready();
    }

private:
    std::optional<std::string> whole() {
        std::optional<std::string> rest;
        if (!taken_ && !response_.body.empty()) rest = std::move(response_.body);
        taken_ = true;
        return rest;
    }

    net::Response response_;
    bool taken_ = false;
};

// Why the job's own header values cannot be sent on any path (a line break
// would end the header), or nothing.
std::optional<std::string> unusable_job_header(const std::string& content_type,
                                               const std::optional<std::string>& endpoint_key) {
    const auto breaks_line = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
    if (breaks_line(content_type)) return "invalid request header `Content-Type`";
    if (endpoint_key && breaks_line(*endpoint_key)) return "invalid request header `Authorization`";
    return std::nullopt;
}

// The headers every path sends: the body's type and the endpoint's key.
void add_job_headers(std::vector<std::pair<std::string, std::string>>& headers, const std::string& content_type,
                     const std::optional<std::string>& endpoint_key) {
    headers.emplace_back("Content-Type", content_type.empty() ? "application/json" : content_type);
    if (endpoint_key && !endpoint_key->empty()) headers.emplace_back("Authorization", "Bearer " + *endpoint_key);
}

// What one job sends on whichever path it takes.
struct JobRequest {
    const JobTarget& target;
    const std::string& content_type;
    const std::optional<std::string>& endpoint_key;
    std::string body;
    Clock::duration head_limit;  // for the answer's status and headers

    std::string_view url() const { return target.url.buffer(); }
};

// This server's application, when the job's URL names its own address.
std::shared_ptr<const LocalApp> in_process_app(const RelayContext& context, const JobTarget& target) {
    if (!context.local_app || !target.local) return nullptr;
    auto app = context.local_app->read([](const std::shared_ptr<const LocalApp>& a) { return a; });
    if (!app || !net::iequals(target.url.encoded_origin(), app->origin)) return nullptr;
    return app;
}

// The request the HTTP client would send, as the REST server would read it.
net::Request app_request(const LocalApp& app, JobRequest& job) {
    const urls::url& url = job.target.url;
    net::Request request;
    request.method = "POST";
    request.target = std::string(url.encoded_target());
    request.path = std::string(url.encoded_path());
    if (url.has_query()) request.query = std::string(url.encoded_query());
    request.headers.emplace_back("Host", std::string(url.encoded_host_and_port()));
    request.headers.emplace_back("Accept", "*/*");
    add_job_headers(request.headers, job.content_type, job.endpoint_key);
    request.headers.emplace_back("Content-Length", std::to_string(job.body.size()));
    request.body = std::move(job.body);
    request.peer_address = "127.0.0.1";
    request.local_port = app.port;
    return request;
}

// What the REST server does with the request once its head is read: the
// route's body limit first, then the application. The route runs on this
// thread: a hop to another and back for every piece costs more than it saves.
asio::awaitable<std::unique_ptr<Answer>> answer_in_process(std::shared_ptr<const LocalApp> app,
                                                           net::Request request) {
    if (request.body.size() > app->body_limit(request))
        co_return std::make_unique<AppAnswer>(app->too_large(request));
    net::Response response;
    try {
        auto handling = app->handle(request);
        response = co_await std::move(handling);
    } catch (const std::exception& e) {
        spdlog::error("handler for {} {} failed: {}", fennimar_utils::log::cut(request.method),
                      fennimar_utils::log::cut(request.path), e.what());
        response = net::Response::error(500, "internal server error");
    }
    co_return std::make_unique<AppAnswer>(std::move(response));
}

// The in-process path; none when no answer came in time.
asio::awaitable<std::unique_ptr<Answer>> ask_in_process(std::shared_ptr<const LocalApp> app, JobRequest job) {
    net::Request request = app_request(*app, job);
    auto answering = answer_in_process(std::move(app), std::move(request));
    auto answered = co_await fennimar_utils::async::with_timeout(std::move(answering), job.head_limit);
    if (!answered) {
        static fennimar_utils::log::RepeatedWarning timed_out;
        timed_out.warn("send timed out", fmt::format("[BUGHUNT] mining job local endpoint send timed out for {}",
                                                     fennimar_utils::log::cut(job.url())));
        co_return nullptr;
    }
    co_return std::move(*answered);
}

// An HTTP client's answer once its head is in; none after a timeout or a failure.
asio::awaitable<std::unique_ptr<Answer>> opened_answer(
    asio::awaitable<fennimar_utils::Result<std::unique_ptr<fennimar_utils::http::HttpStream>>> opening,
    const JobRequest& job) {
    auto opened = co_await fennimar_utils::async::with_timeout(std::move(opening), job.head_limit);
    if (!opened) {
        static fennimar_utils::log::RepeatedWarning timed_out;
        timed_out.warn("send timed out", fmt::format("[BUGHUNT] mining job local endpoint send timed out for {}",
                                                     fennimar_utils::log::cut(job.url())));
        co_return nullptr;
    }
    if (!*opened) {
        static fennimar_utils::log::RepeatedWarning unreachable;
        unreachable.warn("unreachable", fmt::format("[BUGHUNT] mining job local endpoint unreachable for {}: {}",
                                                    fennimar_utils::log::cut(job.url()),
                                                    fennimar_utils::log::cut(opened->error().message.value_or(""))));
        co_return nullptr;
    }
    co_return std::make_unique<ClientAnswer>(std::move(**opened));
}

// Another server on this machine over plain HTTP: the kept-alive loopback
// client, which no proxy from the environment redirects, with the headers curl
// would send.
asio::awaitable<std::unique_ptr<Answer>> ask_loopback(JobRequest job) {
    const urls::url& url = job.target.url;
    net::ClientRequest request;
    request.method = "POST";
    request.host = url.host_address();
    request.port = url.port().empty() ? 80 : url.port_number();
    request.target = std::string(url.encoded_target());
    request.headers.emplace_back("Accept", "*/*");
    add_job_headers(request.headers, job.content_type, job.endpoint_key);
    request.body = std::move(job.body);
    request.connect_timeout = std::chrono::seconds(30);
    // A POST: the pool writes it once, on a connection of its own that closes
    // after the answer, so a late reply of another job cannot pass for this one's.
    // Engines and this server serve connections side by side: the next job's
    // connection is opened while this one is answered.
    request.connect_ahead = true;
    auto answering = opened_answer(net::open_http(std::move(request)), job);
    co_return co_await std::move(answering);
}

// The curl client: https endpoints, and any not on this machine.
asio::awaitable<std::unique_ptr<Answer>> ask_curl(fennimar_utils::http::CurlClient& http, JobRequest job) {
    fennimar_utils::http::HttpRequest request;
    request.method = "POST";
    request.url = std::string(job.url());
    add_job_headers(request.headers, job.content_type, job.endpoint_key);
    request.body = std::move(job.body);
    request.connect_timeout = std::chrono::seconds(30);
    request.total_timeout = std::chrono::milliseconds(0);
    // A POST: the client writes it once, on a connection of its own, and
    // sends a loopback engine's straight, whatever proxy the environment names.
    // Relayed to the network in packets as it comes, never gathered.
    auto answering = opened_answer(http.open(std::move(request), fennimar_utils::http::ReplyCap::passed_on()), job);
    co_return co_await std::move(answering);
}

// Moves what the answer has ready into the batch without waiting; true
// once the answer is over (its end, or an error of its body). Stops
// gathering at `cap` payload bytes.
bool gather_ready(Answer& answer, PacketBatch& batch, std::uint64_t stream, std::size_t cap) {
    while (batch.data_bytes() < cap) {
        // A transfer that has already ended hands over its rest at once.
        if (auto rest = answer.take_rest()) {
            batch.add_data(stream, std::move(*rest));
            return true;
        }
        auto next = answer.ready();
        if (!next) return false;
        if (!*next || !**next) return true;
        batch.add_data(stream, std::move(***next));
    }
    return false;
}

// Pieces that are ready go out together up to this many bytes; the rest waits
// for the next write.
constexpr std::size_t kGatherCap = 1024 * 1024;

// Steps 10 to 13 for a 2xx answer: the first piece, then the stream of
// Data packets and the End.
asio::awaitable<void> forward_answer(std::unique_ptr<Answer> response, std::shared_ptr<PacketWriter> writer,
                                     std::shared_ptr<SlotMap> slots, std::string key, std::uint64_t stream,
                                     std::string_view url, const MiningTimings& timings) {
    // 10. The first piece.
    std::string piece;
    {
        const auto first_deadline = Clock::now() + timings.first_piece;
        bool got = false;
        // A reply that is complete already is the first piece as a whole.
        if (auto rest = response->take_rest()) {
            got = !rest->empty();
            piece = std::move(*rest);
        }
        for (; !got;) {
            auto reading = response->next();
            auto next = co_await fennimar_utils::async::with_timeout(std::move(reading), remaining(first_deadline));
            if (!next || !*next || !**next) break;
            if ((**next)->empty()) continue;  // no data in this frame
            piece = std::move(***next);
            got = true;
            break;
        }
        if (!got) {
            static fennimar_utils::log::RepeatedWarning no_first_chunk;
            no_first_chunk.warn("first chunk", fmt::format("[BUGHUNT] mining job empty/failed first chunk for {}",
                                                           fennimar_utils::log::cut(url)));
            auto refusing = send_refused(writer, slots, key, stream);
            co_await std::move(refusing);
            co_return;
        }
    }

    // 11-12. Stream: each write takes the pieces that are ready; the last one
    // takes the End and the Inflight along. A piece that is there already is
    // taken without arming the timers.
    const auto total_deadline = Clock::now() + timings.stream_total;
    auto idle_deadline = Clock::now() + timings.piece_idle;
    PacketBatch batch;
    batch.add_data(stream, std::move(piece));
    for (bool first = true;;) {
        if (gather_ready(*response, batch, stream, kGatherCap)) {
            // A failed write here is the failed Data write and the End in one.
            batch.add(encode(packet::End{stream}));
            auto finishing = finish_stream(writer, slots, key, std::move(batch));
            co_await std::move(finishing);
            co_return;
        }
        if (!batch.empty()) {
            auto sending = writer->send_batch(std::exchange(batch, PacketBatch{}));
            if (!co_await std::move(sending)) {
                if (first) {
                    take_slot(*slots, key);
                    auto pushing = push_inflight(writer, slots);
                    co_await std::move(pushing);
                    co_return;
                }
                break;
            }
            first = false;
            idle_deadline = Clock::now() + timings.piece_idle;
            continue;
        }
        std::optional<fennimar_utils::Result<std::optional<std::string>>> next;
        do {
            auto reading = response->next();
            next = co_await fennimar_utils::async::with_timeout(
                std::move(reading), std::min(remaining(idle_deadline), remaining(total_deadline)));
        } while (next && *next && **next && (**next)->empty());
        if (!next || !*next || !**next) break;  // idle or total limit, body error, end of body
        batch.add_data(stream, std::move(***next));
    }

    // 13. Finish.
    PacketBatch ending;
    ending.add(encode(packet::End{stream}));
    auto finishing = finish_stream(writer, slots, key, std::move(ending));
    co_await std::move(finishing);
}

}  // namespace

asio::awaitable<void> run_job(std::string endpoint, std::optional<std::string> endpoint_key,
                              std::shared_ptr<JobEvents> events, std::shared_ptr<PacketWriter> writer,
                              std::shared_ptr<SlotMap> slots, std::uint64_t stream,
                              std::shared_ptr<const RelayContext> context) {
    const std::string key = hex_stream_id(stream);
    const MiningTimings& timings = context->timings;

    // 1-2. Collect the descriptor up to End (or the closed channel).
    const auto descriptor_deadline = Clock::now() + timings.descriptor;
    std::string buffer;
    // What this descriptor holds of the shared budget, until it is read.
    struct Held {
        ByteBudget* budget;
        std::size_t bytes = 0;
        void release() {
            if (budget) budget->give(std::exchange(bytes, 0));
        }
        ~Held() { release(); }
    } held{context->descriptors.get()};
    for (;;) {
        // Frames that came in with the Open are taken without arming a timer.
        std::optional<std::optional<JobEvent>> event;
        if (auto queued = events->try_receive()) {
            event.emplace(std::move(queued));
        } else {
            auto receiving = events->receive();
            event = co_await fennimar_utils::async::with_timeout(std::move(receiving), remaining(descriptor_deadline));
        }
        if (!event) {
            take_slot(*slots, key);
            co_return;
        }
        if (!*event || (*event)->kind == JobEvent::Kind::End) break;
        if (buffer.size() + (*event)->data.size() > context->descriptor_cap) {
            static fennimar_utils::log::RepeatedWarning oversized;
            oversized.warn("descriptor size",
                           fmt::format("mining job descriptor exceeds {} bytes; refused", context->descriptor_cap));
            auto refusing = send_refused(writer, slots, key, stream);
            co_await std::move(refusing);
            co_return;
        }
        if (held.budget && !held.budget->take((*event)->data.size())) {
            static fennimar_utils::log::RepeatedWarning crowded;
            crowded.warn("descriptor budget", fmt::format("mining job descriptors being gathered exceed {} bytes; refused",
                                                          held.budget->limit()));
            auto refusing = send_refused(writer, slots, key, stream);
            co_await std::move(refusing);
            co_return;
        }
        held.bytes += (*event)->data.size();
        buffer.append((*event)->data);
    }

    // 3. The descriptor.
    auto descriptor = json::parse_record<JobDescriptor>(buffer);
    std::string().swap(buffer);
    held.release();
    if (!descriptor) {
        // A sender repeats a refused job at will: one line a run, not one a job.
        static fennimar_utils::log::RepeatedWarning unreadable;
        unreadable.warn("descriptor", fmt::format("Failed to parse mining job descriptor: {}",
                                                  fennimar_utils::log::cut(descriptor.error().message.value_or(""))));
        auto refusing = send_refused(writer, slots, key, stream);
        co_await std::move(refusing);
        co_return;
    }

    // 4. Record the request id.
    const bool recorded = slots->write([&](std::map<std::string, JobSlot>& map) {
        auto it = map.find(key);
        if (it == map.end()) return false;
        it->second.request_id = descriptor->request_id;
        return true;
    });
    if (!recorded) {
        spdlog::warn("[BUGHUNT] mining job slot vanished for stream {}", key);
        co_return;
    }
    // The Inflight that lists it goes out once its request is on its way, or
    // before a refusal.
    DueInflight inflight(writer, slots);

    // 5. The body.
    auto body = fennimar_utils::base64_decode(descriptor->body_base64);
    std::string().swap(descriptor->body_base64);
    if (!body) {
        static fennimar_utils::log::RepeatedWarning undecodable;
        undecodable.warn("base64", fmt::format("[BUGHUNT] mining job base64 decode failed for {}",
                                               fennimar_utils::log::cut(descriptor->path)));
        auto refusing = refuse_recorded(inflight, writer, slots, key, stream);
        co_await std::move(refusing);
        co_return;
    }

    // 6. Only the engines' job routes. The endpoint, from the backend's node
    // list, picks the host, never the route: for this device's own nodes it is
    // the local server, whose other routes (shutdown, wallet) are no jobs.
    const std::string path = rewrite_job_path(descriptor->path);
    const std::optional<JobTarget> target = job_target(endpoint, path);
    if (!target) {
        // The endpoint stays out of this line: unchecked, it may carry user
        // info (a target never does; the recv line names it). The path is
        // the sender's: one line a run, not one a job.
        static fennimar_utils::log::RepeatedWarning refused;
        refused.warn("job route", fmt::format("mining job refused: {} is not a job route{}",
                                              fennimar_utils::log::cut(path),
                                              is_job_route(path) ? " of the node's endpoint" : ""));
        auto refusing = refuse_recorded(inflight, writer, slots, key, stream);
        co_await std::move(refusing);
        co_return;
    }
    const std::string_view url = target->url.buffer();
    // Every job writes it, and a sender sends jobs at will: one line a run.
    static fennimar_utils::log::RepeatedWarning received({}, spdlog::level::info);
    received.warn("recv", fmt::format("[BUGHUNT] mining job recv path={} endpoint={} url={} req={}",
                                      fennimar_utils::log::cut(descriptor->path), endpoint,
                                      fennimar_utils::log::cut(url), fennimar_utils::log::cut(descriptor->request_id)));

    // 8-9. The local request, its status and headers.
    if (auto unusable = unusable_job_header(descriptor->content_type, endpoint_key)) {
        static fennimar_utils::log::RepeatedWarning unusable_header;
        unusable_header.warn("job header", fmt::format("[BUGHUNT] mining job local endpoint unreachable for {}: {}",
                                                       fennimar_utils::log::cut(url), fennimar_utils::log::cut(*unusable)));
        auto refusing = refuse_recorded(inflight, writer, slots, key, stream);
        co_await std::move(refusing);
        co_return;
    }
    JobRequest job{.target = *target,
                   .content_type = descriptor->content_type,
                   .endpoint_key = endpoint_key,
                   .body = std::move(*body),
                   .head_limit = timings.head};
    std::unique_ptr<Answer> response;
    const auto strand = co_await asio::this_coro::executor;
    inflight.queue(strand);
    if (auto app = in_process_app(*context, *target)) {
        auto asking = ask_in_process(std::move(app), std::move(job));
        response = co_await std::move(asking);
    } else if (target->local && target->url.scheme_id() == urls::scheme::http) {
        auto asking = ask_loopback(std::move(job));
        response = co_await std::move(asking);
    } else {
        auto asking = ask_curl(*context->http, std::move(job));
        response = co_await std::move(asking);
    }
    if (!response) {
        auto refusing = refuse_recorded(inflight, writer, slots, key, stream);
        co_await std::move(refusing);
        co_return;
    }
    if (response->status() < 200 || response->status() > 299) {
        // Only the first 256 bytes are logged.
        constexpr std::size_t kKept = 64 * 1024;
        std::string text = response->take_rest().value_or(std::string());
        while (text.size() < kKept) {
            auto reading = response->next();
            auto piece = co_await std::move(reading);
            if (!piece || !*piece) break;
            text.append(**piece);
        }
        static fennimar_utils::log::RepeatedWarning failed_status;
        failed_status.warn("job status",
                           fmt::format("Local mining endpoint returned HTTP {} for {} body={}",
                                       fennimar_utils::http::status_text(static_cast<int>(response->status())),
                                       fennimar_utils::log::cut(url), log_excerpt(text)));
        auto refusing = refuse_recorded(inflight, writer, slots, key, stream);
        co_await std::move(refusing);
        co_return;
    }

    {
        auto pushing = inflight.push();
        co_await std::move(pushing);
    }
    auto forwarding = forward_answer(std::move(response), writer, slots, key, stream, url, timings);
    co_await std::move(forwarding);
}

}  // namespace velantrine::server::mining
