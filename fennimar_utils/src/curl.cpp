#include "fennimar_utils/curl.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "fennimar_utils/async.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/redirect.hpp"

namespace fennimar_utils::http {

namespace asio = boost::asio;
using namespace std::string_view_literals;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (iequals(key, name)) return std::string_view(value);
    return std::nullopt;
}

bool is_loopback_url(std::string_view url) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    char* host = nullptr;
    // The parser curl connects by: the host it names is the one it reaches.
    const std::string text(url);
    const bool ok = curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                    curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK && host;
    std::string name = ok ? host : "";
    curl_free(host);
    curl_url_cleanup(parsed);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (const auto zone = name.find('%'); zone != std::string::npos) name.resize(zone);
    if (iequals(name, "localhost")) return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        return (a >> 24) == 127 || a == 0;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return true;
    // ::ffff:127.x.y.z
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    const auto* b = v6.s6_addr;
    return b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0;
}

std::string too_many_redirects_text() { return curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS); }

std::string reply_cap_text(std::size_t cap) { return fmt::format("response body exceeds {} bytes", cap); }

bool append_within(std::string& body, std::string_view piece, std::size_t cap) {
    if (piece.size() > cap - std::min(cap, body.size())) return false;
    const std::size_t needed = body.size() + piece.size();
    if (needed > body.capacity()) {
        // Straight to the cap once past a quarter of it; a fresh string, whose
        // reserve is exact.
        std::size_t size = std::max(needed, body.capacity() * 2);
        if (size > cap / 2) size = std::max(needed, cap);
        std::string bigger;
        bigger.reserve(size);
        bigger.append(body);
        body.swap(bigger);
    }
    body.append(piece);
    return true;
}

namespace {

constexpr auto kDefaultSendTimeout = std::chrono::seconds(30);
constexpr long kMaxIdleConnections = 64;
// A stream pauses its transfer once this much is waiting for the reader.
constexpr std::size_t kStreamHighWater = 1u << 20;

void init_curl_once() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

// The sockets the client opened. libcurl 7.88 names no socket in its
// pre-request callback, only the connection's ports and peer address, so the
// connection a request is about to go out on is found here by those.
struct OpenSockets {
    struct Entry {
        bool served = false;  // a request went out on it before
        bool named = false;   // the ends below are known
        int local_port = 0;
        int peer_port = 0;
        std::string peer_ip;
    };
    std::unordered_map<curl_socket_t, Entry> entries;

    static bool name(curl_socket_t s, Entry& e) {
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            return false;  // not connected yet
        char text[INET6_ADDRSTRLEN] = {};
        const auto port_of = [](const sockaddr_storage& a) {
            return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port)
                                           : ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
        };
        if (peer.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, text, sizeof text);
        else if (peer.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, text, sizeof text);
        else
            return false;
        e.local_port = port_of(local);
        e.peer_port = port_of(peer);
        e.peer_ip = text;
        e.named = true;
        return true;
    }

    // The connected socket with these ends, if one of ours.
    std::pair<curl_socket_t, Entry*> find(const char* peer_ip, int peer_port, int local_port) {
        for (auto& [s, e] : entries) {
            if (!e.named && !name(s, e)) continue;
            if (e.local_port == local_port && e.peer_port == peer_port && peer_ip && e.peer_ip == peer_ip)
                return {s, &e};
        }
        return {CURL_SOCKET_BAD, nullptr};
    }
};

// One request. Set up on the caller's thread before it joins the multi handle;
// after that `easy`, `active`, `last_activity`, `idle_timer` and the wake-up
// bookkeeping belong to the driver's strand and everything below `mutex` is
// shared under it.
struct Transfer : std::enable_shared_from_this<Transfer> {
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
        curl_slist_free_all(resolve_list);
        if (body_fd >= 0) ::close(body_fd);
    }

    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string request_body;
    // A body file: read on the strand as curl asks for it, up to its length
    // at the start.
    int body_fd = -1;
    curl_off_t body_size = 0;
    curl_off_t body_sent = 0;
    curl_off_t uploaded = 0;  // of an in-memory body, as curl last told
    std::optional<std::string> body_error;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool streaming = false;
    std::size_t max_body = 0;  // a stream's too, when it has a cap
    bool capped = true;
    std::size_t received = 0;
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::function<bool(std::string_view)> answers;

    bool active = false;
    OpenSockets* sockets = nullptr;
    // The pre-request check found bytes of an earlier reply waiting on the
    // kept-alive connection: nothing of this request was written, and it goes
    // again, once, on a connection of its own.
    bool resend_fresh = false;
    bool resent = false;
    Clock::time_point last_activity;
    std::optional<asio::steady_timer> idle_timer;
    // The socket curl last made for it, and the bytes in its send queue at
    // the idle timer's last look.
    curl_socket_t socket = CURL_SOCKET_BAD;
    std::optional<int> last_queued;
    // The reader is woken once after curl returns, not from each callback, so a
    // reply that arrives in one read (head, body and end) costs one wake-up.
    std::vector<std::shared_ptr<Transfer>>* due = nullptr;
    bool wake_due = false;

    void mark_due() {
        if (wake_due || !due) return;
        wake_due = true;
        due->push_back(shared_from_this());
    }

    std::mutex mutex;
    async::detail::Waiters waiters{mutex};
    int status = 0;
    Headers headers;  // of the response being read; the last one wins
    bool headers_ready = false;
    std::string body;  // the whole body, or what a stream's reader has not taken yet
    bool paused = false;
    bool over_cap = false;
    bool done = false;
    std::optional<NetError> error;
    std::string effective_url;
    bool reached = false;  // see Delivery
};

// Whether a kept-alive HTTP/1.x connection holds bytes no request asked for
// yet (a late or extra reply, or its end): read now, they would pass for the
// reply to the next request. HTTP/2 frames every reply in its own stream and
// may carry other streams' bytes: never judged.
bool holds_unasked_bytes(CURL* easy, curl_socket_t s) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals) {
        auto* ssl = static_cast<SSL*>(info->internals);
        const unsigned char* alpn = nullptr;
        unsigned int alpn_len = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
        if (alpn_len == 2 && std::memcmp(alpn, "h2", 2) == 0) return false;
        if (SSL_pending(ssl) > 0) return true;  // already decrypted, not yet read
    }
    char byte = 0;
    const ssize_t n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return true;  // bytes, or the peer's end
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// A finished reply that is not its request's answer leaves the connection
// out of sync: shut it while it sits in the pool (its transfer still names
// it), so curl finds it ended and no request reads what follows on it.
// What the transfer's socket has yet to hand the peer; none without one.
std::optional<int> send_queue(const Transfer& t) {
    int queued = 0;
    if (t.socket == CURL_SOCKET_BAD || ::ioctl(t.socket, SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
}

int note_socket(void* user, curl_socket_t s, curlsocktype) {
    static_cast<Transfer*>(user)->socket = s;
    return CURL_SOCKOPT_OK;
}

void shut_if_not_the_answer(const Transfer& t, CURLcode result) {
    if (result != CURLE_OK || !t.answers || t.streaming || t.answers(t.body)) return;
    curl_socket_t s = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &s) == CURLE_OK && s != CURL_SOCKET_BAD)
        ::shutdown(s, SHUT_RDWR);
}

// Runs once the connection for a request is made or taken from the pool,
// before any byte of the request is written (again on every redirect hop).
int on_prereq(void* user, char* peer_ip, char*, int peer_port, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->sockets) return CURL_PREREQFUNC_OK;
    auto [s, entry] = t->sockets->find(peer_ip, peer_port, local_port);
    if (!entry) return CURL_PREREQFUNC_OK;
    const bool reused = std::exchange(entry->served, true);
    if (!reused || t->resent || !holds_unasked_bytes(t->easy, s)) return CURL_PREREQFUNC_OK;
    // Ends the connection for every later request too: curl drops it.
    ::shutdown(s, SHUT_RDWR);
    t->resend_fresh = true;
    return CURL_PREREQFUNC_ABORT;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->last_activity = Clock::now();

    std::lock_guard lock(t->mutex);
    if (line.starts_with("HTTP/")) {  // a new response (after a redirect or 1xx)
        t->headers.clear();
        return len;
    }
    if (t->headers_ready) return len;  // trailers
    if (line.empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->status = static_cast<int>(code);
        if (code >= 200) {
            t->headers_ready = true;
            t->mark_due();
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {  // folded line
        auto& value = t->headers.back().second;
        value += ' ';
        value += trim(line);
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    return len;
}

// A stream's buffer is handed over whole at each read; when the answer's
// length is known, the next buffer is sized for what is still to come (up to
// the high-water mark), so a large answer is not copied at every doubling.
void reserve_for_rest(Transfer& t, std::size_t len) {
    curl_off_t length = -1;
    curl_off_t received = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length <= 0) return;
    if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK || received >= length) return;
    const auto rest = static_cast<std::size_t>(length - received);
    t.body.reserve(std::max(len, std::min(rest, kStreamHighWater)));
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * count;
    t->last_activity = Clock::now();

    std::lock_guard lock(t->mutex);
    if (!t->headers_ready) {
        t->headers_ready = true;
        t->mark_due();
    }
    if (t->streaming) {
        if (t->body.size() >= kStreamHighWater) {
            t->paused = true;  // curl keeps this piece and hands it over again on resume
            return CURL_WRITEFUNC_PAUSE;
        }
        if (t->capped && len > t->max_body - t->received) {
            t->over_cap = true;
            t->mark_due();
            return 0;
        }
        t->received += len;
        if (t->body.empty()) reserve_for_rest(*t, len);
        t->body.append(data, len);
        t->mark_due();
        return len;
    }
    if (!append_within(t->body, std::string_view(data, len), t->max_body)) {
        t->over_cap = true;
        return 0;  // makes curl fail the transfer
    }
    return len;
}

// An in-memory body going out is no stall either: curl sends it without a
// read callback, so its progress says how far it is.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
    auto* t = static_cast<Transfer*>(user);
    if (uploaded > t->uploaded) {
        t->uploaded = uploaded;
        t->last_activity = Clock::now();
    }
    return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_activity = Clock::now();  // a body going out is no stall
    const auto left = static_cast<std::size_t>(t->body_size - t->body_sent);
    const std::size_t room = std::min(size * count, left);
    if (room == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(t->body_fd, buffer, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            t->body_error = fmt::format("request body file: {}", std::strerror(errno));
            return CURL_READFUNC_ABORT;
        }
        if (n == 0) {
            // Sending less than announced would leave the server waiting.
            t->body_error = fmt::format("request body file ended after {} of {} bytes", t->body_sent, t->body_size);
            return CURL_READFUNC_ABORT;
        }
        t->body_sent += n;
        return static_cast<size_t>(n);
    }
}

// curl rewinds the body before it sends it again (a redirect that keeps it).
int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > t->body_size) return CURL_SEEKFUNC_CANTSEEK;
    if (::lseek(t->body_fd, static_cast<off_t>(offset), SEEK_SET) < 0) return CURL_SEEKFUNC_FAIL;
    t->body_sent = offset;
    return CURL_SEEKFUNC_OK;
}

}  // namespace

namespace {

// Whether a finished transfer's request may have reached the server: by
// curl's own code, then by whether the connection (and its TLS) was made.
bool may_have_reached(CURL* easy, CURLcode result) {
    switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return false;
        default: break;
    }
    curl_off_t connected = 0;
    curl_off_t secured = 0;
    char* scheme = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
    curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
    // A time-out in the handshake leaves the TLS time unset.
    const bool tls = scheme && iequals(scheme, "https");
    return connected > 0 && (!tls || secured > 0);
}

NetError curl_error(CURLcode code, const char* detail) {
    std::string text = curl_easy_strerror(code);
    if (detail[0] != '\0' && text != detail) text = fmt::format("{}: {}", text, detail);
    return NetError::from_text(std::move(text));
}

// Drives one curl multi handle from Asio: curl tells us which sockets to watch
// and when to call back; every curl call happens on the strand.
class Driver : public std::enable_shared_from_this<Driver> {
public:
    explicit Driver(asio::any_io_executor executor) : strand_(asio::make_strand(executor)), timer_(strand_) {
        init_curl_once();
        multi_ = curl_multi_init();
        if (!multi_) throw std::runtime_error("curl_multi_init failed");
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
        // curl's default keeps 4 idle connections per running transfer; after a
        // burst that closes connections that the next burst opens again.
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
        // TLS sessions are shared by every transfer of the client, so that a
        // request on a connection of its own resumes one instead of a full
        // handshake. Every curl call is on the strand: no lock functions.
        share_ = curl_share_init();
        if (share_) curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    ~Driver() {
        if (!multi_) return;
        // The execution context went away before shutdown() could run: drop
        // the parked readers without resuming them.
        auto transfers = std::move(transfers_);
        close_multi(transfers);
        for (auto& [easy, t] : transfers) {
            async::detail::Waiters::List doomed;
            {
                std::lock_guard lock(t->mutex);
                doomed = t->waiters.take_all();
            }
        }
    }

    void start(std::shared_ptr<Transfer> t) {
        asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
            if (!self->multi_) {
                self->settle(*t, NetError::from_text("HTTP client closed"));
                return;
            }
            t->last_activity = Clock::now();
            t->due = &self->due_;
            t->sockets = &self->open_sockets_;
            if (self->share_) curl_easy_setopt(t->easy, CURLOPT_SHARE, self->share_);
            curl_easy_setopt(t->easy, CURLOPT_PREREQFUNCTION, &on_prereq);
            curl_easy_setopt(t->easy, CURLOPT_PREREQDATA, t.get());
            curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETFUNCTION, &Driver::on_open_socket);
            curl_easy_setopt(t->easy, CURLOPT_OPENSOCKETDATA, self.get());
            curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETFUNCTION, &Driver::on_close_socket);
            curl_easy_setopt(t->easy, CURLOPT_CLOSESOCKETDATA, self.get());
            self->starting_ = true;
            const auto rc = curl_multi_add_handle(self->multi_, t->easy);
            self->starting_ = false;
            if (rc != CURLM_OK) {
                self->settle(*t, NetError::from_text(curl_multi_strerror(rc)));
                return;
            }
            t->active = true;
            self->transfers_.emplace(t->easy, t);
            if (t->idle_timeout) {
                t->idle_timer.emplace(self->strand_);
                self->watch_idle(t);
            }
            // The new transfer asked to be driven at once: we are outside any
            // curl call here, so do it now rather than in another round.
            if (std::exchange(self->kick_now_, false)) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    void abort(std::shared_ptr<Transfer> t, std::string reason) {
        asio::post(strand_, [self = shared_from_this(), t = std::move(t), reason = std::move(reason)] {
            if (t->active) self->finish(t, CURLE_OK, NetError::from_text(reason));
        });
    }

    void resume(std::shared_ptr<Transfer> t) {
        asio::post(strand_, [self = shared_from_this(), t = std::move(t)] {
            if (!t->active) return;
            {
                std::lock_guard lock(t->mutex);
                if (!t->paused) return;
                t->paused = false;
            }
            t->last_activity = Clock::now();
            // May hand the held piece to on_write right here.
            curl_easy_pause(t->easy, CURLPAUSE_CONT);
            self->collect_done();
            self->wake_due();
        });
    }

    // A handle from an earlier transfer (reset: its allocations stay), or a new one.
    CURL* take_easy() {
        {
            std::lock_guard lock(spare_mutex_);
            if (!spare_.empty()) {
                CURL* e = spare_.back();
                spare_.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }

    void shutdown() {
        asio::post(strand_, [self = shared_from_this()] {
            if (!self->multi_) return;
            auto transfers = self->transfers_;
            for (auto& [easy, t] : transfers) self->finish(t, CURLE_OK, NetError::from_text("HTTP client closed"));
            self->close_multi(transfers);
        });
    }

private:
    struct Socket {
        Socket(const asio::strand<asio::any_io_executor>& strand, curl_socket_t s) : fd(s), descriptor(strand) {}
        curl_socket_t fd;
        asio::posix::stream_descriptor descriptor;
        int what = 0;
        bool reading = false;
        bool writing = false;
        bool removed = false;
    };

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto* self = static_cast<Driver*>(user);
        if (what == CURL_POLL_REMOVE) {
            // An idle connection stays registered with the reactor until curl
            // closes it (on_close_socket): a reused connection then costs no
            // deregistration and registration per request.
            if (auto it = self->sockets_.find(s); it != self->sockets_.end()) it->second->what = 0;
            return 0;
        }
        std::shared_ptr<Socket> sock;
        if (auto it = self->sockets_.find(s); it != self->sockets_.end()) {
            sock = it->second;
        } else {
            sock = std::make_shared<Socket>(self->strand_, s);
            error_code ec;
            sock->descriptor.assign(s, ec);
            if (ec) return -1;
            self->sockets_.emplace(s, sock);
            curl_multi_assign(self->multi_, s, sock.get());
        }
        sock->what = what;
        if (what & CURL_POLL_IN) self->wait(sock, false);
        if (what & CURL_POLL_OUT) self->wait(sock, true);
        return 0;
    }

    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Driver*>(user);
        const curl_socket_t s = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        // A socket closed behind our back would leave a stale entry under a
        // number the kernel hands out again.
        if (s != CURL_SOCKET_BAD) {
            self->forget(s);
            self->open_sockets_.entries.insert_or_assign(s, OpenSockets::Entry{});
        }
        return s;
    }

    static int on_close_socket(void* user, curl_socket_t s) {
        auto* self = static_cast<Driver*>(user);
        self->open_sockets_.entries.erase(s);
        if (auto it = self->sockets_.find(s); it != self->sockets_.end()) {
            auto sock = it->second;
            self->sockets_.erase(it);
            sock->removed = true;
            error_code ec;
            sock->descriptor.close(ec);  // the reactor drops it with the close
            return ec ? -1 : 0;
        }
        return ::close(s);
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Driver*>(user);
        if (timeout_ms < 0) {
            self->timer_.cancel();
            return 0;
        }
        if (timeout_ms == 0) {
            // "Act now" is the common case (every new transfer): a post, not a
            // trip through the timer queue.
            self->timer_.cancel();
            if (self->starting_) {
                self->kick_now_ = true;
            } else if (!self->kick_posted_) {
                self->kick_posted_ = true;
                asio::post(self->strand_, [self = self->shared_from_this()] {
                    self->kick_posted_ = false;
                    if (self->multi_) self->act(CURL_SOCKET_TIMEOUT, 0);
                });
            }
            return 0;
        }
        // Never act from inside this callback; a zero wait still goes through the loop.
        self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer_.async_wait([self = self->shared_from_this()](error_code ec) {
            if (!ec && self->multi_) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    void forget(curl_socket_t s) {
        auto it = sockets_.find(s);
        if (it == sockets_.end()) return;
        it->second->removed = true;
        // curl closes the socket itself; Asio only stops watching it.
        it->second->descriptor.release();
        sockets_.erase(it);
    }

    void wait(const std::shared_ptr<Socket>& sock, bool write) {
        bool& pending = write ? sock->writing : sock->reading;
        if (pending) return;
        pending = true;
        sock->descriptor.async_wait(
            write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
            [self = shared_from_this(), sock, write](error_code ec) {
                (write ? sock->writing : sock->reading) = false;
                const int wanted = write ? CURL_POLL_OUT : CURL_POLL_IN;
                if (sock->removed || ec == asio::error::operation_aborted || !(sock->what & wanted)) return;
                self->act(sock->fd, ec ? CURL_CSELECT_ERR : (write ? CURL_CSELECT_OUT : CURL_CSELECT_IN));
                if (!ec && !sock->removed && (sock->what & wanted)) self->wait(sock, write);
            });
    }

    void act(curl_socket_t s, int events) {
        int running = 0;
        curl_multi_socket_action(multi_, s, events, &running);
        collect_done();
        wake_due();
    }

    void wake_due() {
        waking_.swap(due_);  // both keep their capacity
        for (auto& t : waking_) {
            t->wake_due = false;
            std::lock_guard lock(t->mutex);
            t->waiters.wake_all();
        }
        waking_.clear();
    }

    void collect_done() {
        int queued = 0;
        std::vector<std::shared_ptr<Transfer>> again;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            // msg dies with the handle's removal: copy first.
            CURL* easy = msg->easy_handle;
            const CURLcode result = msg->data.result;
            auto it = transfers_.find(easy);
            if (it == transfers_.end()) continue;
            auto t = it->second;
            if (result == CURLE_ABORTED_BY_CALLBACK && std::exchange(t->resend_fresh, false)) {
                curl_multi_remove_handle(multi_, easy);
                again.push_back(std::move(t));
                continue;
            }
            finish(std::move(t), result, std::nullopt);
        }
        for (auto& t : again) {
            t->resent = true;
            curl_easy_setopt(t->easy, CURLOPT_FRESH_CONNECT, 1L);
            if (t->body_fd >= 0 && on_seek(t.get(), 0, SEEK_SET) != CURL_SEEKFUNC_OK) {
                t->active = false;
                transfers_.erase(t->easy);
                curl_easy_setopt(t->easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
                settle(*t, NetError::from_text("request body file: cannot rewind"));
                continue;
            }
            if (const auto rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
                t->active = false;
                transfers_.erase(t->easy);
                curl_easy_setopt(t->easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
                settle(*t, NetError::from_text(curl_multi_strerror(rc)));
            }
        }
    }

    void watch_idle(const std::shared_ptr<Transfer>& t) {
        // Looked at four times a rule, so a queue that went down is seen
        // before the rule runs out.
        const auto look = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(25), *t->idle_timeout / 4);
        t->idle_timer->expires_at(std::min(t->last_activity + *t->idle_timeout, Clock::now() + look));
        t->idle_timer->async_wait([self = shared_from_this(), weak = std::weak_ptr<Transfer>(t)](error_code ec) {
            auto t = weak.lock();
            if (ec || !t || !t->active) return;
            bool paused = false;
            {
                std::lock_guard lock(t->mutex);
                paused = t->paused;
            }
            const auto now = Clock::now();
            if (paused) t->last_activity = now;  // waiting for our reader is not the server's silence
            // The peer taking what we sent is progress too: an upload's last
            // pieces sit in the send queue while a slow peer reads them.
            if (const auto queued = send_queue(*t)) {
                if (t->last_queued && *queued < *t->last_queued) t->last_activity = now;
                t->last_queued = queued;
            }
            if (now - t->last_activity >= *t->idle_timeout) {
                self->finish(t, CURLE_OK,
                             NetError::from_text(fmt::format("{}: no data received for {} ms",
                                                             curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                                             t->idle_timeout->count())));
                return;
            }
            self->watch_idle(t);
        });
    }

    // Takes a transfer out of the multi handle and wakes its reader.
    void finish(std::shared_ptr<Transfer> t, CURLcode result, std::optional<NetError> forced) {
        if (!t->active) return;
        char* url = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->active = false;
        transfers_.erase(t->easy);
        if (!forced) shut_if_not_the_answer(*t, result);
        curl_multi_remove_handle(multi_, t->easy);
        if (t->idle_timer) t->idle_timer->cancel();
        {
            std::lock_guard lock(t->mutex);
            if (forced) t->error = std::move(forced);
            else if (t->over_cap)
                t->error = NetError::from_text(reply_cap_text(t->max_body));
            else if (t->body_error) t->error = NetError::from_text(*t->body_error);
            else if (result != CURLE_OK) t->error = curl_error(result, t->error_buffer);
            if (url) t->effective_url = url;
            if (code != 0) t->status = static_cast<int>(code);
            t->reached = code != 0 || may_have_reached(t->easy, result);
            t->done = true;
            t->waiters.wake_all();
        }
        // `url` pointed into the handle: only now may it be reset.
        recycle(std::exchange(t->easy, nullptr));
    }

    void recycle(CURL* easy) {
        constexpr std::size_t kMaxSpare = 64;
        // The share outlives no handle that still names it.
        curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
        curl_easy_reset(easy);
        {
            std::lock_guard lock(spare_mutex_);
            if (spare_.size() < kMaxSpare) {
                spare_.push_back(easy);
                return;
            }
        }
        curl_easy_cleanup(easy);
    }

    void settle(Transfer& t, NetError error) {
        std::lock_guard lock(t.mutex);
        t.error = std::move(error);
        t.done = true;
        t.waiters.wake_all();
    }

    void close_multi(const std::unordered_map<CURL*, std::shared_ptr<Transfer>>& transfers) {
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(nullptr));
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(nullptr));
        for (auto& [fd, sock] : sockets_) {
            sock->removed = true;
            sock->descriptor.release();
        }
        sockets_.clear();
        for (auto& [easy, t] : transfers) {
            if (!t->active) continue;
            t->active = false;
            curl_multi_remove_handle(multi_, easy);
            curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
        }
        timer_.cancel();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
        open_sockets_.entries.clear();
        {
            std::lock_guard lock(spare_mutex_);
            for (CURL* e : spare_) curl_easy_cleanup(e);
            spare_.clear();
        }
        if (share_) curl_share_cleanup(std::exchange(share_, nullptr));
    }

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;
    bool kick_posted_ = false;
    bool starting_ = false;
    bool kick_now_ = false;
    std::mutex spare_mutex_;
    std::vector<CURL*> spare_;  // reset handles kept for the next transfers
    std::vector<std::shared_ptr<Transfer>> due_;
    std::vector<std::shared_ptr<Transfer>> waking_;
    CURLM* multi_ = nullptr;
    CURLSH* share_ = nullptr;
    OpenSockets open_sockets_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

bool has_header(const Headers& headers, std::string_view name) { return header_value(headers, name).has_value(); }

bool clean(std::string_view s) { return s.find_first_of("\r\n\0"sv) == std::string_view::npos; }

Result<std::shared_ptr<Transfer>> prepare(Driver& driver, HttpRequest& request, bool streaming,
                                          std::optional<std::size_t> max_body) {
    init_curl_once();
    if (request.method.empty() || !clean(request.method) || request.method.find(' ') != std::string::npos)
        return fail(NetError::from_text("invalid HTTP method"));
    auto t = std::make_shared<Transfer>();
    t->easy = driver.take_easy();
    if (!t->easy) return fail(NetError::from_text("curl_easy_init failed"));
    t->streaming = streaming;
    t->max_body = max_body.value_or(0);
    t->capped = max_body.has_value();
    t->idle_timeout = request.idle_timeout;
    t->answers = std::move(request.answers);
    t->request_body = std::move(request.body);
    CURL* e = t->easy;
    if (!request.body_file.empty()) {
        if (!t->request_body.empty()) return fail(NetError::from_text("a request takes a body or a body file, not both"));
        if (request.method == "HEAD") return fail(NetError::from_text("a HEAD request carries no body"));
        t->body_fd = ::open(request.body_file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (t->body_fd < 0 || ::fstat(t->body_fd, &info) != 0)
            return fail(NetError::from_text(fmt::format("request body file: {}", std::strerror(errno))));
        if (!S_ISREG(info.st_mode)) return fail(NetError::from_text("request body file: not a regular file"));
        t->body_size = static_cast<curl_off_t>(info.st_size);
    }

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // URLs may come from outside: never file://, ftp:// and the like.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
    // A proxy cannot reach this machine's loopback, and our own services are
    // no business of it.
    // Pinned addresses are where the host is reached: a proxy would look it up.
    if (is_loopback_url(request.url) || !request.pinned_addresses.empty()) {
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    } else if (!request.redirected_from.empty()) {
        // A hop the judgement left to the environment's proxy goes through
        // that proxy alone, as the judgement read it.
        if (const auto proxy = environment_proxy(request.url)) {
            curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
            curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        }
    }
    if (!request.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str());
    // Debian's libcurl names the system's CA folder besides its bundle, and a
    // CA folder turns libcurl's CA cache off: each fresh TLS connection would
    // parse the whole store again, on the client's thread. The bundle holds
    // the same certificates (update-ca-certificates writes both), so it alone
    // is the trust, parsed once per client and again after an hour.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &note_socket);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, t.get());
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 3600L);
    for (const auto& entry : request.pinned_addresses) {
        if (!clean(entry)) return fail(NetError::from_text("invalid pinned address"));
        t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    }
    if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    if (request.range_start)
        curl_easy_setopt(e, CURLOPT_RANGE, fmt::format("{}-", *request.range_start).c_str());

    const auto& method = request.method;
    const bool from_file = t->body_fd >= 0;
    const bool sends_body =
        from_file || !t->request_body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    // libcurl sends a request again when the kept-alive connection it went
    // out on ends before any byte of the reply, though the server may have
    // acted on it; nothing turns that off. A request that changes something
    // takes a connection of its own and leaves it closed behind it.
    if (!(method == "GET" || method == "HEAD" || request.idempotent)) {
        curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !sends_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (from_file) {
        // A POST read through the callback; another method's name replaces POST's.
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, t->body_size);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    } else if (sends_body && method != "HEAD") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        if (t->idle_timeout && !t->request_body.empty()) {
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        }
    }

    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !clean(name) || name.find(':') != std::string::npos || !clean(value))
            return fail(NetError::from_text(fmt::format("invalid request header `{}`", clean(name) ? name : "?")));
        // "Name;" is curl's way to send a header with an empty value.
        const auto line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Only the headers the caller gave: no implicit form type, no 100-continue pause.
    if (sends_body && !has_header(request.headers, "content-type"))
        t->header_list = curl_slist_append(t->header_list, "Content-Type:");
    if (!has_header(request.headers, "expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
}

// Waits until `ready` holds for the transfer; cancellation aborts it.
asio::awaitable<Status> wait_until(std::weak_ptr<Driver> driver, std::shared_ptr<Transfer> t,
                                   bool (*ready)(const Transfer&)) {
    auto waiters = std::shared_ptr<async::detail::Waiters>(t, &t->waiters);
    try {
        // Every event wakes the reader; only some are the one it waits for.
        for (;;) {
            co_await async::detail::park(waiters, [raw = t.get(), ready] { return ready(*raw); });
            std::lock_guard lock(t->mutex);
            if (ready(*t)) break;
        }
    } catch (const boost::system::system_error&) {
        if (auto d = driver.lock()) d->abort(t, "request cancelled");
        co_return fail(NetError::from_text("request cancelled"));
    }
    co_return Status{};
}

class Stream final : public HttpStream {
public:
    Stream(std::weak_ptr<Driver> driver, std::shared_ptr<Transfer> t, int status, Headers headers)
        : driver_(std::move(driver)), t_(std::move(t)), status_(status), headers_(std::move(headers)) {}
    ~Stream() override {
        {
            std::lock_guard lock(t_->mutex);
            if (t_->done) return;  // nothing left to abort
        }
        if (auto d = driver_.lock()) d->abort(t_, "stream dropped");
    }

    std::optional<std::string> take_rest() override {
        std::lock_guard lock(t_->mutex);
        if (!t_->done || t_->error) return std::nullopt;
        return std::exchange(t_->body, {});
    }

    int status() const override { return status_; }
    const Headers& headers() const override { return headers_; }

    asio::awaitable<Result<std::optional<std::string>>> next() override {
        auto t = t_;
        FU_CO_CHECK(co_await wait_until(driver_, t, [](const Transfer& x) { return !x.body.empty() || x.done; }));
        std::string piece;
        bool resume = false;
        {
            std::lock_guard lock(t->mutex);
            if (t->body.empty()) {
                if (t->error) co_return fail(*t->error);
                co_return std::optional<std::string>();
            }
            piece.swap(t->body);
            resume = t->paused;
        }
        if (resume)
            if (auto d = driver_.lock()) d->resume(t);
        co_return std::optional<std::string>(std::move(piece));
    }

private:
    std::weak_ptr<Driver> driver_;
    std::shared_ptr<Transfer> t_;
    int status_;
    Headers headers_;
};

}  // namespace

struct CurlClient::Impl {
    std::shared_ptr<Driver> driver;
};

CurlClient::CurlClient(asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(Impl{std::make_shared<Driver>(std::move(executor))})) {}

CurlClient::~CurlClient() { impl_->driver->shutdown(); }

namespace {

// What a request's whole time limit leaves its next hop (zero or unset: none).
class Deadline {
public:
    explicit Deadline(const std::optional<std::chrono::milliseconds>& total) {
        if (total && total->count() > 0) at_ = Clock::now() + *total;
    }
    void apply(HttpRequest& request) const {
        if (!at_) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*at_ - Clock::now());
        request.total_timeout = std::max(left, std::chrono::milliseconds(1));
    }

private:
    std::optional<Clock::time_point> at_;
};

// A redirect's hop goes out only once judged, and only to the addresses judged.
asio::awaitable<Status> judged(HttpRequest& request) {
    if (request.redirected_from.empty()) co_return Status{};
    FU_CO_TRY(auto pinned, co_await judge_hop(request));
    for (auto& entry : pinned) request.pinned_addresses.push_back(std::move(entry));
    co_return Status{};
}

// The request without its body, to build the next hop from.
HttpRequest without_body(HttpRequest& request) {
    std::string body = std::move(request.body);
    HttpRequest kept = request;
    request.body = std::move(body);
    return kept;
}

NetError too_many_redirects() { return NetError::from_text(too_many_redirects_text()); }

}  // namespace

std::size_t held_ceiling(Held held) {
    return held == Held::RuntimeFrames ? kRuntimeFramesLimit : kHeldWholeLimit;
}

namespace {

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Each ceiling is 4 x the largest legitimate reply of its kind, the figure
// after it; the README lists where each figure comes from.
constexpr JsonCeiling kJsonCeilings[] = {
    {JsonKind::JobPoll, "job poll", 4 * 1 * MiB},            // a status with its result's addresses and log
    {JsonKind::JobAnswer, "job answer", 4 * 3 * MiB / 2},    // a vector query's matches with their texts
    {JsonKind::RoomPoll, "room poll", 4 * 1 * MiB},          // a device's queued turns, without their payloads' files
    {JsonKind::RoomTurn, "room turn", 4 * 1 * MiB},          // one turn: its message, attachment records, decision
    {JsonKind::Inbox, "inbox", 4 * 1 * MiB},                 // a persona's pending inbox items
    {JsonKind::Session, "session", 4 * 4 * MiB},             // a page of 100 messages, long answers among them
    {JsonKind::Workspace, "workspace", 4 * 1 * MiB},         // a persona's files, a path and size each
    {JsonKind::Personas, "personas", 4 * 1 * MiB},           // the account's personas with their settings
    {JsonKind::PersonaAnswer, "persona answer", 4 * 1 * MiB}, // a cloud persona's reply text
    {JsonKind::Usage, "usage", 4 * 256 * KiB},               // the dashboard's counters
    {JsonKind::Boxes, "boxes", 4 * 1 * MiB},                 // the account's boxes with their states
    {JsonKind::BoxAccess, "box access", 4 * 64 * KiB},       // one box's SSH host, port, user and key
    {JsonKind::Models, "models", 4 * 3 * MiB / 2},           // the catalog: every model with its files
    {JsonKind::Credits, "credits", 4 * 64 * KiB},            // balances and one purchase's record
    {JsonKind::Mining, "mining", 4 * 3 * MiB / 2},           // a page of mining history or news
    {JsonKind::Domains, "domains", 4 * 256 * KiB},           // the account's domains with their assignments
    {JsonKind::Login, "login", 4 * 64 * KiB},                // a challenge, a key, a session's record
    {JsonKind::Release, "release", 4 * 64 * KiB},            // the latest release with its notes
    {JsonKind::Acknowledgement, "acknowledgement", 4 * 256 * KiB},  // a status and a small record
    {JsonKind::Forwarded, "forwarded", kHeldWholeLimit},     // held for the page, never parsed here
};
static_assert(std::size(kJsonCeilings) == static_cast<std::size_t>(JsonKind::Forwarded) + 1);

constexpr bool in_enum_order() {
    for (std::size_t i = 0; i < std::size(kJsonCeilings); ++i)
        if (static_cast<std::size_t>(kJsonCeilings[i].kind) != i) return false;
    return true;
}
static_assert(in_enum_order());

const JsonCeiling& row(JsonKind kind) { return kJsonCeilings[static_cast<std::size_t>(kind)]; }

}  // namespace

std::span<const JsonCeiling> json_ceilings() { return kJsonCeilings; }

std::size_t json_ceiling(JsonKind kind) { return row(kind).bytes; }

std::string json_ceiling_text(JsonKind kind) {
    const JsonCeiling& r = row(kind);
    if (r.bytes % MiB == 0) return fmt::format("the {} reply is larger than the {} MiB it may be", r.name, r.bytes / MiB);
    return fmt::format("the {} reply is larger than the {} KiB it may be", r.name, r.bytes / KiB);
}

json::Limits json_parse_limits(JsonKind kind) { return json::Limits{.values = json_ceiling(kind) / 32}; }

std::string json_values_text(JsonKind kind) {
    return fmt::format("the {} reply holds more than the {} values it may", row(kind).name,
                       json_parse_limits(kind).values);
}

Result<nlohmann::json> parse_reply(JsonKind kind, std::string_view body) {
    if (body.size() > json_ceiling(kind)) return fail(NetError::from_text(json_ceiling_text(kind)));
    const json::Limits limits = json_parse_limits(kind);
    auto parsed = json::parse_json(body, limits);
    if (!parsed && parsed.error().message == json::too_many_text(limits))
        return fail(NetError::from_text(json_values_text(kind)));
    return parsed;
}

asio::awaitable<Result<HttpResponse>> CurlClient::send(HttpRequest request, JsonKind kind) {
    auto delivery = co_await deliver(std::move(request), kind);
    co_return std::move(delivery.response);
}

asio::awaitable<Delivery> CurlClient::deliver(HttpRequest request, JsonKind kind) {
    const std::size_t ceiling = json_ceiling(kind);
    auto delivery = co_await deliver(std::move(request), ceiling, Held::Body);
    if (!delivery.response && delivery.response.error().message == reply_cap_text(ceiling))
        delivery.response = fail(NetError::from_text(json_ceiling_text(kind)));
    co_return delivery;
}

asio::awaitable<Result<HttpResponse>> CurlClient::send(HttpRequest request, std::size_t max_body, Held held) {
    auto delivery = co_await deliver(std::move(request), max_body, held);
    co_return std::move(delivery.response);
}

asio::awaitable<Delivery> CurlClient::deliver(HttpRequest request, std::size_t max_body, Held held) {
    if (held == Held::RuntimeFrames && !is_loopback_url(request.url))
        co_return Delivery{fail(NetError::from_text("raw frames are read from a local runtime only")), false};
    // The caller may name less than the ceiling, never more.
    max_body = std::min(max_body, held_ceiling(held));
    if (!request.total_timeout) request.total_timeout = kDefaultSendTimeout;
    const Deadline deadline(request.total_timeout);
    // Nothing of `this` is touched after the first suspension: the client may go first.
    const std::shared_ptr<Driver> driver = impl_->driver;
    bool reached = false;  // by an earlier hop
    for (long hop = 0;; ++hop) {
        if (auto ok = co_await judged(request); !ok) co_return Delivery{fail(std::move(ok.error())), reached};
        const bool follow = request.follow_redirects;
        HttpRequest kept = follow ? without_body(request) : HttpRequest{};
        auto prepared = prepare(*driver, request, false, max_body);
        if (!prepared) co_return Delivery{fail(std::move(prepared.error())), reached};
        auto t = std::move(*prepared);
        driver->start(t);
        auto waited = co_await wait_until(driver, t, [](const Transfer& x) { return x.done; });
        HttpResponse response;
        {
            std::lock_guard lock(t->mutex);
            // Cancelled before the end: whatever curl did, it may have gone out.
            if (!waited) co_return Delivery{fail(std::move(waited.error())), true};
            if (t->error) co_return Delivery{fail(*t->error), reached || t->reached};
            response =
                HttpResponse{t->status, std::move(t->headers), std::move(t->body), std::move(t->effective_url)};
            if (follow) kept.body = std::move(t->request_body);  // the transfer is over
        }
        auto next = follow ? redirect_hop(kept, response.status, response.headers) : std::nullopt;
        if (!next) co_return Delivery{std::move(response), true};
        if (!*next) co_return Delivery{fail(std::move(next->error())), true};
        if (hop >= request.max_redirects) co_return Delivery{fail(too_many_redirects()), true};
        request = std::move(**next);
        deadline.apply(request);
        reached = true;
    }
}

asio::awaitable<Result<std::unique_ptr<HttpStream>>> CurlClient::open(HttpRequest request, ReplyCap cap) {
    const Deadline deadline(request.total_timeout);
    const std::shared_ptr<Driver> driver = impl_->driver;
    for (long hop = 0;; ++hop) {
        FU_CO_CHECK(co_await judged(request));
        const bool follow = request.follow_redirects;
        HttpRequest kept = follow ? without_body(request) : HttpRequest{};
        FU_CO_TRY(auto t, prepare(*driver, request, true, cap.limit));
        driver->start(t);
        FU_CO_CHECK(co_await wait_until(driver, t, [](const Transfer& x) { return x.headers_ready || x.done; }));

        int status = 0;
        Headers headers;
        {
            std::lock_guard lock(t->mutex);
            // An error after the head belongs to the body: next() reports it.
            if (t->error && !t->headers_ready) co_return fail(*t->error);
            status = t->status;
            headers = t->headers;
        }
        auto next = follow ? redirect_hop(kept, status, headers) : std::nullopt;
        if (next && *next && (**next).method != "GET" && (**next).body_file.empty()) {
            // The hop keeps the body; curl may still be reading it: a copy.
            std::lock_guard lock(t->mutex);
            (**next).body = t->request_body;
        }
        auto stream = std::make_unique<Stream>(driver, std::move(t), status, std::move(headers));
        if (!next) co_return std::unique_ptr<HttpStream>(std::move(stream));
        stream.reset();  // ends the redirect's own transfer
        if (!*next) co_return fail(std::move(next->error()));
        if (hop >= request.max_redirects) co_return fail(too_many_redirects());
        request = std::move(**next);
        deadline.apply(request);
    }
}

namespace {

// What a file in `folder` may still take: the free disk, less a margin kept
// for everything else on it.
std::uint64_t disk_room(const std::filesystem::path& folder) {
    constexpr std::uint64_t kKeepFree = 64ull << 20;
    struct statvfs info {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &info) != 0) return 0;
    const auto free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    return free > kKeepFree ? free - kKeepFree : 0;
}

std::optional<std::uint64_t> declared_length(const Headers& headers) {
    const auto value = header_value(headers, "Content-Length");
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return n;
}

}  // namespace

asio::awaitable<Result<SavedReply>> CurlClient::save(HttpRequest request, std::filesystem::path file,
                                                     std::uint64_t max_bytes) {
    // A size the peer states may lower the bound, never raise it.
    const std::uint64_t bound = std::min(max_bytes, disk_room(file.parent_path()));
    FU_CO_TRY(auto created, fs::NewFile::create(file));
    std::optional<fs::NewFile> out(std::move(created));
    const auto cap = static_cast<std::size_t>(std::min<std::uint64_t>(bound, SIZE_MAX));
    FU_CO_TRY(auto stream, co_await open(std::move(request), ReplyCap::at_most(cap)));
    SavedReply saved;
    saved.status = stream->status();
    saved.headers = stream->headers();
    const bool success = saved.status >= 200 && saved.status <= 299;
    if (const auto length = declared_length(saved.headers); success && length && *length > bound)
        co_return fail(NetError::from_text(reply_cap_text(cap)));
    for (;;) {
        FU_CO_TRY(auto piece, co_await stream->next());
        if (!piece) break;
        if (!success) {
            const std::size_t room = kSavedErrorKeep - std::min(kSavedErrorKeep, saved.body.size());
            saved.body.append(std::string_view(*piece).substr(0, room));
            if (saved.body.size() >= kSavedErrorKeep) break;  // dropping the stream ends the transfer
            continue;
        }
        FU_CO_CHECK(out->write(*piece));
        saved.size += piece->size();
    }
    if (success) FU_CO_CHECK(out->close());
    co_return saved;
}

}  // namespace fennimar_utils::http
