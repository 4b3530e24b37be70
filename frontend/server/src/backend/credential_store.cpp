#include "backend/credential_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

#include "fennimar_utils/crypto.hpp"

namespace velantrine::server::backend::credentials {

namespace fu = fennimar_utils;

struct MemoryCredentialStore::Impl {
    std::mutex mutex;
    std::map<std::string, std::string> items;

    void wipe(std::string& s) { fu::crypto::secure_wipe(s); }
};

MemoryCredentialStore::MemoryCredentialStore(bool lasting) : impl_(std::make_unique<Impl>()), lasting_(lasting) {}

MemoryCredentialStore::~MemoryCredentialStore() {
    for (auto& [name, secret] : impl_->items) impl_->wipe(secret);
}

fu::Status MemoryCredentialStore::put(const std::string& name, const std::string& secret) {
    std::lock_guard lock(impl_->mutex);
    auto [it, inserted] = impl_->items.try_emplace(name);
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

// Every item of this server carries its name under one schema of our own.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "network.velantrine.Credential",
        SECRET_SCHEMA_NONE,
        {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &s;
}

// The error's text (never a secret: libsecret reports D-Bus and service errors), freed.
std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return "credential store: " + text;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(SecretService* service) : service_(service) {}
    ~SecretServiceStore() override { g_object_unref(service_); }
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    fu::Status put(const std::string& name, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        const std::string label = "Velantrine " + name;
        GError* error = nullptr;
        const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                           secret.c_str(), nullptr, &error, "name", name.c_str(),
                                                           nullptr);
        if (!stored || error) return fu::fail(fu::NetError::from_text(take_error(error)));
        return {};
    }

    fu::Result<std::optional<std::string>> get(const std::string& name) override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "name", name.c_str(), nullptr);
        if (error) {
            if (found) secret_password_free(found);
            return fu::fail(fu::NetError::from_text(take_error(error)));
        }
        if (!found) return std::optional<std::string>{};
        std::optional<std::string> out(found);
        secret_password_free(found);  // wipes the library's copy
        return out;
    }

    fu::Status remove(const std::string& name) override {
        std::lock_guard lock(mutex_);
        GError* error = nullptr;
        // FALSE without an error means there was nothing to delete.
        (void)secret_password_clear_sync(schema(), nullptr, &error, "name", name.c_str(), nullptr);
        if (error) return fu::fail(fu::NetError::from_text(take_error(error)));
        return {};
    }

private:
    // Calls run one at a time, so the item ends with the value of the last call.
    std::mutex mutex_;
    SecretService* service_;
};

// A session bus to ask: its address is given, or the usual socket exists.
// Without one GLib would try to launch a bus of its own, which we never want.
bool session_bus_present() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_store;

}  // namespace

std::shared_ptr<CredentialStore> open_secret_service_store() {
    if (!session_bus_present()) return nullptr;
    GError* error = nullptr;
    // Opening a session makes the service answer; a bus without one fails here.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        spdlog::debug("{}", take_error(error));
        return nullptr;
    }
    if (error) g_error_free(error);
    return std::make_shared<SecretServiceStore>(service);
}

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_mutex);
    if (!g_store) {
        g_store = open_secret_service_store();
        if (!g_store) {
            // Never a clear-text file: without a system store the secrets live
            // only as long as this process.
            spdlog::warn("no system credential store available; sessions are kept in memory only");
            g_store = std::make_shared<MemoryCredentialStore>(false);
        }
    }
    return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_mutex);
    g_store = std::move(store);
}

}  // namespace velantrine::server::backend::credentials
