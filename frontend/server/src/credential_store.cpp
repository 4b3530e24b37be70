/*
 * Keeps named secrets in a map in process memory and hands out one process-wide store through a
 * shared pointer. The put, get and remove methods hold the store's own mutex, while a separate
 * global mutex guards which store is current. A secret is wiped before its string is overwritten,
 * erased or destroyed.
 */
#include "credential_store.hpp"

#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "fennimar_utils/crypto.hpp"

namespace velantrine::server::credentials {

namespace fu = fennimar_utils;

struct MemoryCredentialStore::Impl {
    std::mutex mutex;
    std::map<std::string, std::string> items;

    void wipe(std::string& s) { fu::crypto::secure_wipe(s); }
};

MemoryCredentialStore::MemoryCredentialStore() : impl_(std::make_unique<Impl>()) {}

MemoryCredentialStore::~MemoryCredentialStore() {
    for (auto& [name, secret] : impl_->items) impl_->wipe(secret);
}

fu::Status MemoryCredentialStore::put(const std::string& name, const std::string& secret) {
    std::lock_guard lock(impl_->mutex);
    auto [it, inserted] = impl_->items.try_emplace(name);
    // Wiped before the assignment, which may allocate a new buffer and free the old one with its
    // bytes still in it.
    if (!inserted) impl_->wipe(it->second);
    it->second = secret;
    return {};
}

fu::Result<std::optional<std::string>> MemoryCredentialStore::get(const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->items.find(name);
    if (it == impl_->items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

fu::Status MemoryCredentialStore::remove(const std::string& name) {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->items.find(name);
    if (it != impl_->items.end()) {
        impl_->wipe(it->second);
        impl_->items.erase(it);
    }
    return {};
}

namespace {
std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_mutex);
    if (!g_store) {
        // Never a clear-text file: without a system store the secrets live
        // only as long as this process.
        spdlog::warn("no system credential store available; sessions are kept in memory only");
        g_store = std::make_shared<MemoryCredentialStore>();
    }
    return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_mutex);
    // Callers that already hold the former store keep it alive through their own pointer. After a
    // null store, the next credential_store() call makes a fresh in-memory one.
    g_store = std::move(store);
}

}  // namespace velantrine::server::credentials
