// The classification of one accepted loopback connection (the peer socket's
// owner by its exact address pair through the kernel's socket diagnostics),
// as every connection of the REST server pays it once, against an empty call.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "boxes/vm/vm.hpp"

namespace {

namespace net = velantrine::net;

// One established loopback connection and its two ends as the server sees them.
struct Pair {
    int listener = -1, client = -1, accepted = -1;
    net::ConnectionEnds ends;
    Pair() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
        socklen_t len = sizeof at;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("listen");
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) throw std::runtime_error("connect");
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        sockaddr_in from{};
        len = sizeof from;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &len);
        ends = {"127.0.0.1", ntohs(from.sin_port), "127.0.0.1", ntohs(at.sin_port)};
    }
    ~Pair() {
        for (int fd : {accepted, client, listener}) ::close(fd);
    }
};

void BM_ClassifyPeer(benchmark::State& state) {
    Pair pair;
    if (velantrine::server::boxes::vm::classify_peer(pair.ends) != net::ConnectionOrigin::Local)
        state.SkipWithError("the connection was not classified as the user's");
    for (auto _ : state) benchmark::DoNotOptimize(velantrine::server::boxes::vm::classify_peer(pair.ends));
}

void BM_Nothing(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) benchmark::DoNotOptimize(pair.ends.peer_port);
}

BENCHMARK(BM_ClassifyPeer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nothing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
