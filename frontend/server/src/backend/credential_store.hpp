// The system credential store: secrets put, read and deleted by name. The
// process-wide store answers for the web session token and the stored
// external wallet login.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::backend::credentials {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Replaces an existing secret of the same name.
    virtual fennimar_utils::Status put(const std::string& name, const std::string& secret) = 0;
    // Absent when there is none; an error when the store cannot be read.
    virtual fennimar_utils::Result<std::optional<std::string>> get(const std::string& name) = 0;
    // A missing item is no error.
    virtual fennimar_utils::Status remove(const std::string& name) = 0;
    // Whether a secret put here is still there for the next process.
    virtual bool lasting() const { return true; }
};

// Secrets held in this process only; lost at exit. Wiped when replaced or
// dropped. Tests use one as the system store (`lasting`); the fallback
// without a system store is not.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(bool lasting = true);
    ~MemoryCredentialStore() override;
    fennimar_utils::Status put(const std::string& name, const std::string& secret) override;
    fennimar_utils::Result<std::optional<std::string>> get(const std::string& name) override;
    fennimar_utils::Status remove(const std::string& name) override;
    bool lasting() const override { return lasting_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool lasting_;
};

// The Secret Service (through libsecret) of the user's session bus, or
// nothing when no service answers there.
std::shared_ptr<CredentialStore> open_secret_service_store();

// The process-wide store; built on first use: the Secret Service when one
// answers, otherwise memory only (with a warning), never a clear-text file.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the process-wide store (start-up, tests).
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace velantrine::server::backend::credentials
