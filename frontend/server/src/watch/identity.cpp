/*
 * Creates and stores the TLS certificate and private key of the watch server, and derives a
 * certificate's fingerprint. load_or_generate_identity has watch_dir prepare the private folder,
 * then reads both DER files; only when one is absent does it run generate and write the new pair.
 * Failures travel back as fu::Result errors that name the step. OpenSSL objects sit in unique_ptr
 * aliases, so an early return frees them.
 */
#include "watch/identity.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <iterator>
#include <memory>

#include "fennimar_utils/crypto.hpp"
#include "fennimar_utils/fs.hpp"
#include "fennimar_utils/openssl_error.hpp"
#include "state/state.hpp"

namespace velantrine::server::watch {

namespace fu = fennimar_utils;
namespace fs = std::filesystem;

namespace {

// The text comes from OpenSSL's error state, so call this before any further OpenSSL work can
// change it.
fu::NetError step_failed(std::string_view step) {
    return fu::NetError::from_text(std::string(step) + ": " + fennimar_utils::crypto::openssl_error_text());
}

// Makes a stateless deleter type out of a free function, so the aliases below carry no function
// pointer. unique_ptr calls it for non-null pointers only.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// encode is an i2d function: given a null out pointer, OpenSSL allocates the buffer and returns
// its length, zero or less on failure. The bytes are copied into the string, and the buffer must
// go back through OPENSSL_free.
template <class T, class F>
fu::Result<std::string> to_der(T* object, F encode) {
    unsigned char* out = nullptr;
    const int len = encode(object, &out);
    if (len <= 0) return std::unexpected(fu::NetError::from_text(fennimar_utils::crypto::openssl_error_text()));
    std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
}

fu::Result<Identity> generate() {
    // Drops errors left on this thread by earlier OpenSSL calls, so that step_failed describes
    // this run.
    ERR_clear_error();
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return std::unexpected(step_failed("generating the watch key"));

    X509Ptr cert(X509_new());
    // From here ok gathers the outcome: after the first failure the && chains skip the remaining
    // setters, and one check below reports it.
    bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1;
    // A random positive 64-bit serial.
    unsigned char serial[8];
    ok = ok && RAND_bytes(serial, sizeof serial) == 1;
    // Clearing the top bit keeps the serial below 2^63: a first byte of 0xff becomes 0x7f. With
    // the bit set, DER would need an extra leading zero byte.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, Deleter<BN_free>> bn(ok ? BN_bin2bn(serial, sizeof serial, nullptr) : nullptr);
    ok = ok && bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr;
    // 1975 is written as UTCTime, 4096 as GeneralizedTime.
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") == 1;
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") == 1;
    NamePtr name(X509_NAME_new());
    ok = ok && name &&
         X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("velantrine-watch"), -1, -1, 0) == 1;
    ok = ok && X509_set_subject_name(cert.get(), name.get()) == 1 && X509_set_issuer_name(cert.get(), name.get()) == 1;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    if (ok) {
        // X509_add_ext stores a copy, so san still owns and frees its own extension.
        ExtPtr san(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:velantrine-watch"));
        ok = san && X509_add_ext(cert.get(), san.get(), -1) == 1;
    }
    if (!ok) return std::unexpected(step_failed("setting the watch certificate parameters"));
    // Signing comes last because the signature covers every field set above; a later change would
    // invalidate it. On success the call returns the signature's size, hence the test for zero or
    // less.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
        return std::unexpected(step_failed("self-signing the watch certificate"));

    Identity id;
    FU_TRY(id.cert_der, to_der(cert.get(), i2d_X509));
    Pkcs8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) return std::unexpected(step_failed("encoding the watch key"));
    FU_TRY(id.key_der, to_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO));
    return id;
}

}  // namespace

fu::Result<fs::path> watch_dir() {
    auto data = state::get_runtime_path();
    if (!data) return std::unexpected(fu::extend_err(data.error(), "creating watch dir"));
    const fs::path dir = fs::path(*data) / "watch";
    // mkdir makes just the last path component, so the parent must exist first.
    if (auto st = fu::fs::ensure_dir(dir.parent_path()); !st)
        return std::unexpected(fu::extend_err(st.error(), "creating watch dir"));
    // Holds the TLS key and the bearer tokens: the user's alone, from the start.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fu::extend_err(std::error_code(errno, std::generic_category()), "creating watch dir"));
    ::chmod(dir.c_str(), 0700);
    return dir;
}

fu::Result<Identity> load_or_generate_identity() {
    FU_TRY(const fs::path dir, watch_dir());
    // DER is binary: read as bytes, not as UTF-8 text. Made anew only when a
    // file is not there: a read that failed otherwise must not replace the
    // certificate every paired watch pins.
    FU_TRY(auto cert_bytes, fu::fs::read_if_exists(dir / "cert.der"));
    FU_TRY(auto key_bytes, fu::fs::read_if_exists(dir / "key.der"));
    // The key must match the certificate, so a lone file is not used: both are then made anew as a
    // pair.
    if (cert_bytes && key_bytes) return Identity{std::move(*cert_bytes), std::move(*key_bytes)};

    FU_TRY(Identity id, generate());
    if (auto st = fu::fs::write_secret_file(dir / "cert.der", id.cert_der); !st)
        return std::unexpected(fu::extend_err(st.error(), "writing watch cert"));
    if (auto st = fu::fs::write_secret_file(dir / "key.der", id.key_der); !st)
        return std::unexpected(fu::extend_err(st.error(), "writing watch key"));
    return id;
}

// Hashes the DER bytes as they stand, so equal certificates give equal text: 7 characters of
// prefix and 64 digits, 71 in all.
std::string fingerprint_of(std::string_view cert_der) {
    const auto digest = fu::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(cert_der.data()), cert_der.size()));
    return "sha256:" + fu::crypto::hex::encode(digest);
}

}  // namespace velantrine::server::watch
