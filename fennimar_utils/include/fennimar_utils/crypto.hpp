// Byte codecs and hashes shared by the wallet and chain code: hex, base58
// (Bitcoin alphabet), Keccak-256, SHA-256, a secure random source and a
// buffer that wipes itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fennimar_utils/error.hpp"

namespace fennimar_utils::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Hash32 = std::array<std::uint8_t, 32>;

// A fixed-size byte buffer for key material: never reallocates, and its
// memory is overwritten with zeros before it is released.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size);  // zero-filled
    explicit SecureBuffer(ByteView bytes);
    SecureBuffer(const SecureBuffer& other);
    SecureBuffer(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(const SecureBuffer& other);
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    ~SecureBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    std::uint8_t* begin() { return data_; }
    std::uint8_t* end() { return data_ + size_; }
    const std::uint8_t* begin() const { return data_; }
    const std::uint8_t* end() const { return data_ + size_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    ByteView view() const { return {data_, size_}; }
    operator ByteView() const { return view(); }  // NOLINT: implicit on purpose

    // Wipes and frees; the buffer becomes empty.
    void clear();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Overwrites the bytes with zeros in a way the compiler keeps.
void secure_wipe(void* data, std::size_t size);
void secure_wipe(std::string& text);

// Fills `out` from the operating system's secure random source.
Status random_bytes(std::span<std::uint8_t> out);

// Keccak-256 as Ethereum uses it (original padding, not SHA3-256).
Hash32 keccak256(ByteView data);
Hash32 keccak256(std::string_view data);

Hash32 sha256(ByteView data);

// SHA-256 of a file's content, streamed through one 1 MiB buffer; blocks the
// calling thread. A failure names the step and the system's error.
struct FileHashError {
    enum class Step : std::uint8_t { Open, Read };
    Step step = Step::Open;
    std::error_code error;
};
std::expected<Hash32, FileHashError> sha256_file(const std::filesystem::path& path);

// Lower-case hex, two digits per byte; no prefix in or out.
namespace hex {
std::string encode(ByteView bytes);
// Upper or lower case digits; "hex string has odd length",
// "invalid hex character: invalid digit found in string".
Result<Bytes> decode(std::string_view text);
}  // namespace hex

// Base58 with the Bitcoin alphabet; each leading zero byte is one "1".
// Use as bs58::encode(bytes).into_string() and bs58::decode(text).into_vec();
// the encoder and decoder only borrow their input.
namespace bs58 {
struct Encoder {
    ByteView input;
    std::string into_string() const;
};
struct Decoder {
    std::string_view input;
    // "invalid base58 character: {}" naming the first character (not byte)
    // outside the alphabet.
    Result<Bytes> into_vec() const;
};
inline Encoder encode(ByteView bytes) { return Encoder{bytes}; }
inline Decoder decode(std::string_view text) { return Decoder{text}; }
}  // namespace bs58

std::string base58_encode(ByteView bytes);

}  // namespace fennimar_utils::crypto
