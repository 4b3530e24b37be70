/*
 * Keeps one process-wide set of overrides behind a single mutex. Each getter locks it and returns
 * the stored value, or the built-in default when none is set; each setter stores a value or clears
 * it with nullopt. Results come back by value, so a caller goes on with what it got even if a
 * setter runs meanwhile.
 */
#include "payments/overrides.hpp"

#include <memory>
#include <mutex>

namespace velantrine::server::payments {

namespace {

struct Overrides {
    std::mutex mutex;
    std::shared_ptr<const fennimar_utils::async::Pacer> pacer;
    std::optional<std::chrono::milliseconds> evm_timeout;
    std::optional<std::string> rpc_url;
};

constexpr std::chrono::milliseconds kEvmRequestTimeout = std::chrono::seconds(15);

// A function-local static is built on first use, once even under concurrent calls, so code running
// during static initialisation may call in here too.
Overrides& overrides() {
    static Overrides o;
    return o;
}

}  // namespace

std::shared_ptr<const fennimar_utils::async::Pacer> pacer() {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    // The returned pointer shares ownership, so a wait can outlast a later set_pacer().
    if (o.pacer) return o.pacer;
    // The system pacer is a static that lives as long as the process.
    return std::shared_ptr<const fennimar_utils::async::Pacer>(std::shared_ptr<void>(),
                                                               &fennimar_utils::async::Pacer::system());
}

void set_pacer(std::optional<fennimar_utils::async::Pacer> p) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    if (p) o.pacer = std::make_shared<const fennimar_utils::async::Pacer>(std::move(*p));
    else o.pacer.reset();
}

std::chrono::milliseconds evm_request_timeout() {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    return o.evm_timeout.value_or(kEvmRequestTimeout);
}

void set_evm_request_timeout(std::optional<std::chrono::milliseconds> timeout) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.evm_timeout = timeout;
}

std::string builtin_rpc_url(const wallet::chain::NetworkInfo& network) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    return o.rpc_url ? *o.rpc_url : std::string(network.rpc_url);
}

void override_builtin_rpc_url(std::optional<std::string> url) {
    auto& o = overrides();
    std::lock_guard lock(o.mutex);
    o.rpc_url = std::move(url);
}

}  // namespace velantrine::server::payments
