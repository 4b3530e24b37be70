/*
 * Supplies hashing, random bytes and text encodings for key material. OpenSSL provides the random
 * source, SHA-256 and the wiping, while Keccak-256, hex and base58 are worked out here.
 * SecureBuffer wipes its bytes before freeing them, and the base58 coders do the same with their
 * scratch digits. Bad input, file errors and a failing random source come back in the result,
 * whereas a SHA-256 digest that cannot be set up aborts the process.
 */
#include "fennimar_utils/crypto.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace fennimar_utils::crypto {

// ---- SecureBuffer ----

SecureBuffer::SecureBuffer(std::size_t size) : data_(size ? new std::uint8_t[size]() : nullptr), size_(size) {}

// An empty view leaves data_ null, and memcpy must not be given a null pointer even for zero
// bytes.
SecureBuffer::SecureBuffer(ByteView bytes) : SecureBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecureBuffer::SecureBuffer(const SecureBuffer& other) : SecureBuffer(other.view()) {}

// The source is emptied so that its destructor does not free the same array.
SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
    // The copy is complete before the old bytes are wiped, so an allocation that throws leaves
    // this buffer as it was.
    if (this != &other) *this = SecureBuffer(other);
    return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
    // Without this test, moving a buffer onto itself would wipe and free the bytes it is about to
    // take over.
    if (this != &other) {
        clear();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

SecureBuffer::~SecureBuffer() { clear(); }

void SecureBuffer::clear() {
    if (data_) {
        // A plain memset just before delete may be optimised away; OPENSSL_cleanse is not.
        OPENSSL_cleanse(data_, size_);
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
}

void secure_wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

void secure_wipe(std::string& text) {
    // The whole capacity: earlier, longer contents may still sit past size().
    text.resize(text.capacity());
    // Growing to the capacity does not reallocate, so this is still the block that held the old
    // text.
    secure_wipe(text.data(), text.size());
    text.clear();
}

Status random_bytes(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    // RAND_bytes takes its length as an int, so a larger size would be changed by the cast below.
    if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return fail(NetError::from_text("random source refused the request"));
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
        char reason[256] = {};
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        return fail(NetError::from_text(std::string("random source failed: ") + reason));
    }
    return {};
}

// ---- Keccak-256 ----

namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane permutation of the rho and pi steps, walked
// along pi's single cycle through the 24 non-origin lanes.
constexpr std::array<int, 24> kRho = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                      27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
// Read together with kRho at the same index: lane 1 goes to lane 10 rotated by 1, then the old
// lane 10 goes to lane 7 rotated by 3.
constexpr std::array<int, 24> kPi = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                     15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Lane (x, y) is a[x + 5 * y], so columns are 5 apart and each row is contiguous.
void keccak_f1600(std::array<std::uint64_t, 25>& a) {
    for (std::uint64_t rc : kRoundConstants) {
        // theta
        std::uint64_t c[5];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) {
            // (x + 4) % 5 is the column to the left without a negative index. The parities in c
            // are all taken before any lane changes.
            const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
        }
        // rho and pi
        std::uint64_t current = a[1];
        // One carried value is enough, because the walk ends at lane 1, where it began.
        for (int i = 0; i < 24; ++i) {
            const int j = kPi[i];
            const std::uint64_t next = a[j];
            a[j] = std::rotl(current, kRho[i]);
            current = next;
        }
        // chi
        for (int y = 0; y < 25; y += 5) {
            std::uint64_t row[5];
            // Each new lane needs the old values of its two neighbours, so the row is copied
            // before it is overwritten.
            for (int x = 0; x < 5; ++x) row[x] = a[y + x];
            for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
        }
        // iota
        a[0] ^= rc;
    }
}

// Built byte by byte, so the result does not depend on the machine's byte order or on alignment.
std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

Hash32 keccak256(ByteView data) {
    constexpr std::size_t kRate = 136;  // (1600 - 2 * 256) / 8
    std::array<std::uint64_t, 25> state{};
    auto absorb = [&state](const std::uint8_t* block) {
        // Fills 17 of the 25 lanes; the other eight are changed only by the permutation.
        for (std::size_t i = 0; i < kRate / 8; ++i) state[i] ^= load_le64(block + 8 * i);
        keccak_f1600(state);
    };
    std::size_t off = 0;
    // Takes full blocks only. An input of exactly 136 bytes is absorbed here and is then followed
    // by a block of padding alone.
    for (; data.size() - off >= kRate; off += kRate) absorb(data.data() + off);

    std::uint8_t last[kRate] = {};
    const std::size_t rest = data.size() - off;
    if (rest) std::memcpy(last, data.data() + off, rest);
    last[rest] ^= 0x01;  // Keccak's own padding; SHA3 would use 0x06
    // `rest` is at most 135. At 135 both marks fall on the same byte, and the XOR joins them to
    // 0x81.
    last[kRate - 1] ^= 0x80;
    absorb(last);

    Hash32 out{};
    // The 32 bytes come from the first four lanes, low byte first.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
    return out;
}

Hash32 keccak256(std::string_view data) {
    return keccak256(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Hash32 sha256(ByteView data) {
    Hash32 out{};
    unsigned int len = 0;
    // EVP_Digest fails only when the library cannot allocate.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1) std::abort();
    return out;
}

std::expected<Hash32, FileHashError> sha256_file(const std::filesystem::path& path) {
    using Step = FileHashError::Step;
    const auto failed = [](Step step, int code) {
        return std::unexpected(FileHashError{step, std::error_code(code, std::system_category())});
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(Step::Open, errno);
    // Closes the descriptor on each way out. The error code is copied into the result before that,
    // so close cannot change it.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
    // Reused for each read, so memory use does not grow with the file.
    std::vector<std::uint8_t> block(std::size_t{1} << 20);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again. Short
            // reads are fine too: only 0 means the end.
            if (errno == EINTR) continue;
            return failed(Step::Read, errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n));
    }
    Hash32 out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
    return out;
}

// ---- hex ----

namespace hex {

std::string encode(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

namespace {
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

Result<Bytes> decode(std::string_view text) {
    if (text.size() % 2 != 0) return err("hex string has odd length");
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = digit_value(text[2 * i]);
        const int lo = digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            secure_wipe(out.data(), out.size());  // the text may be a private key
            return fail(NetError::from_text("invalid hex character: invalid digit found in string"));
        }
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace hex

// ---- base58 ----

namespace bs58 {

namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps a character back to its digit, with -1 for those outside the alphabet. It covers ASCII
// only, so callers test for c < 128 first.
constexpr std::array<std::int8_t, 128> make_index() {
    std::array<std::int8_t, 128> idx{};
    for (auto& v : idx) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) idx[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return idx;
}
constexpr auto kIndex = make_index();

// The UTF-8 character starting at text[pos] (one byte when the bytes there
// are not valid UTF-8, so the error can still name something).
std::string_view char_at(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t len = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xe ? 3 : lead >> 3 == 0x1e ? 4 : 1;
    // A character cut off by the end of the text is named by its first byte alone.
    if (pos + len > text.size()) len = 1;
    for (std::size_t i = 1; i < len; ++i)
        if ((static_cast<unsigned char>(text[pos + i]) & 0xc0) != 0x80) return text.substr(pos, 1);
    return text.substr(pos, len);
}

}  // namespace

// Leading zero bytes add nothing to the number, so they are counted apart and written as '1' each:
// the bytes 0, 0, 1 give "112".
std::string Encoder::into_string() const {
    std::size_t zeros = 0;
    while (zeros < input.size() && input[zeros] == 0) ++zeros;
    // Base-58 digits, least significant first.
    std::vector<std::uint8_t> digits;
    // One byte needs about 1.366 base-58 digits, so 1.38 is always enough. The vector never
    // reallocates, which would leave an unwiped copy behind.
    digits.reserve(input.size() * 138 / 100 + 1);
    for (std::size_t i = zeros; i < input.size(); ++i) {
        unsigned carry = input[i];
        // Multiplies the number so far by 256 and adds the new byte. The bytes 1, 0 make 256 = 4 *
        // 58 + 24, which is written "5R".
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
    secure_wipe(digits.data(), digits.size());
    return out;
}

Result<Bytes> Decoder::into_vec() const {
    std::size_t ones = 0;
    while (ones < input.size() && input[ones] == '1') ++ones;
    // Bytes, least significant first.
    std::vector<std::uint8_t> bytes;
    // One digit needs about 0.7323 bytes, so 0.733 is enough and, as in the encoder, no
    // reallocation leaves a copy.
    bytes.reserve(input.size() * 733 / 1000 + 1);
    for (std::size_t i = ones; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        const int value = c < 128 ? kIndex[c] : -1;
        if (value < 0) {
            secure_wipe(bytes.data(), bytes.size());
            return fail(NetError::from_text("invalid base58 character: " + std::string(char_at(input, i))));
        }
        unsigned carry = static_cast<unsigned>(value);
        // The encoder's step in reverse: times 58 plus the digit. "5R" gives 4 * 58 + 24 = 256,
        // held as the bytes 0, 1.
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    // Decoded text is often a private key: no stray copies.
    Bytes out;
    // The exact final size, so neither step below moves the bytes to a new block.
    out.reserve(ones + bytes.size());
    out.assign(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    secure_wipe(bytes.data(), bytes.size());
    return out;
}

}  // namespace bs58

std::string base58_encode(ByteView bytes) { return bs58::encode(bytes).into_string(); }

}  // namespace fennimar_utils::crypto
