/*
 * Performs one blocking libcurl request to the loopback address and accepts the server by its leaf
 * certificate's SHA-256 alone. pinned_https() stores the expected fingerprint for the thread, and
 * install_pin() puts verify_pinned() into the TLS context that libcurl creates. The handshake then
 * compares digests, and the two write callbacks fill the reply.
 */
#include "support/pinned_https.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

#include "fennimar_utils/crypto.hpp"

namespace vtn::testing {

namespace {

// Passes the pin to verify_pinned(), whose signature has no argument for it. This works because
// curl_easy_perform() does the handshake on the calling thread.
thread_local std::string expected_fingerprint;

// Trusts the chain when its leaf is the pinned certificate, whatever else is wrong with it.
int verify_pinned(int, X509_STORE_CTX* ctx) {
    // Depth 0 is the leaf. Errors higher up are cleared so that verification goes on to the leaf,
    // where the pin decides.
    if (X509_STORE_CTX_get_error_depth(ctx) != 0) {
        X509_STORE_CTX_set_error(ctx, X509_V_OK);
        return 1;
    }
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free once the
    // digest is taken.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    if (len <= 0) return 0;
    const auto digest = fennimar_utils::crypto::sha256(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    if ("sha256:" + fennimar_utils::crypto::hex::encode(digest) != expected_fingerprint) return 0;
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

CURLcode install_pin(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set_verify(static_cast<SSL_CTX*>(ssl_ctx), SSL_VERIFY_PEER, verify_pinned);
    return CURLE_OK;
}

// Returning less than size * n would make libcurl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Gets one line at a time. "Content-Type: text/html\r\n" is stored as "content-type" and
// "text/html"; a status line such as "HTTP/1.1 200 OK" has no colon and is skipped.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        static_cast<PinnedReply*>(out)->headers.emplace_back(std::move(name), std::move(value));
    }
    return size * n;
}

}  // namespace

// Gives the first match; an absent header and an empty one both give an empty string.
std::string PinnedReply::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return v;
    return {};
}

fennimar_utils::Result<PinnedReply> pinned_https(std::uint16_t port, const std::string& fingerprint,
                                                 const PinnedRequest& request) {
    expected_fingerprint = fingerprint;
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(fennimar_utils::NetError::from_text("curl_easy_init failed"));
    PinnedReply reply;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + request.target;
    curl_slist* headers = nullptr;
    // libcurl sends "Name;" as a header with no value, whereas "Name:" would remove the header.
    for (const auto& [k, v] : request.headers)
        headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
    if (request.no_content_type) headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CUSTOMREQUEST changes only the method word; without NOBODY libcurl would wait for a body
    // that a HEAD answer does not have.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    if (!request.body.empty() || request.method == "POST") {
        // libcurl does not copy this data, so request.body must stay unchanged until the transfer
        // ends. The explicit size lets it contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps proxy settings from the environment out of the loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // The name is the certificate's own, not 127.0.0.1: the pin is the check.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, install_pin);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // Freed only after the transfer, since libcurl uses the list without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::unexpected(fennimar_utils::NetError::from_text(curl_easy_strerror(rc)));
    return reply;
}

}  // namespace vtn::testing
