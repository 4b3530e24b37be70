// The watch directory and the server's TLS identity: a self-signed P-256
// certificate and its PKCS#8 key, kept as DER in cert.der and key.der.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "fennimar_utils/error.hpp"

namespace velantrine::server::watch {

struct Identity {
    std::string cert_der;
    std::string key_der;
};

// "<data dir>/watch", created 0700 when missing.
fennimar_utils::Result<std::filesystem::path> watch_dir();
// Both files when both read; otherwise a new pair, written 0600 and atomically.
fennimar_utils::Result<Identity> load_or_generate_identity();
// "sha256:" and 64 lowercase hex digits of the certificate's SHA-256.
std::string fingerprint_of(std::string_view cert_der);

}  // namespace velantrine::server::watch
