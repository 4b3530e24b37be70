/*
 * Makes, checks and stretches BIP-39 seed phrases. A given phrase is normalised to NFKD, split
 * into words, looked up in the English list and tested against its checksum; validation and seed
 * derivation share that path, so they refuse the same phrases. Derivation then joins the
 * normalised words with single spaces and runs PBKDF2 over them. Words, indexes and joined text
 * reveal the secret, so buffers are sized up front and wiped after use.
 */
#include "fennimar_utils/bip39.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "bip39_words.hpp"

namespace fennimar_utils::crypto {

namespace {

using detail::kBip39English;

// Word indexes of a phrase, wiped when dropped: they are the entropy.
struct WordIndexes {
    std::vector<std::uint16_t> list;
    ~WordIndexes() { secure_wipe(list.data(), list.size() * sizeof(std::uint16_t)); }
};

struct WipedU16 {
    std::u16string text;
    ~WipedU16() {
        // Growing to the full capacity does not reallocate, and lets the wipe reach characters
        // past the current length, such as those cut off by an earlier resize.
        text.resize(text.capacity());
        secure_wipe(text.data(), text.size() * sizeof(char16_t));
    }
};

struct WipedString {
    std::string text;
    ~WipedString() { secure_wipe(text); }
};

NetError refused(std::string_view reason) { return NetError::from_text(fmt::format("invalid seed phrase: {}", reason)); }

// NFKD of the UTF-8 text (bytes that are not UTF-8 become U+FFFD).
Result<std::u16string> nfkd(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKDInstance(&status);
    if (U_FAILURE(status)) return fail(refused(u_errorName(status)));

    WipedU16 utf16;
    // UTF-16 never needs more units than the UTF-8 text has bytes; the extra one leaves room for
    // the terminator.
    utf16.text.resize(text.size() + 1);
    std::int32_t len = 0;
    u_strFromUTF8WithSub(utf16.text.data(), static_cast<std::int32_t>(utf16.text.size()), &len, text.data(),
                         static_cast<std::int32_t>(text.size()), 0xfffd, nullptr, &status);
    if (U_FAILURE(status)) return fail(refused(u_errorName(status)));
    utf16.text.resize(static_cast<std::size_t>(len));

    // Preflight for the length, then normalise into a buffer of that size.
    const std::int32_t needed = unorm2_normalize(normalizer, utf16.text.data(), len, nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return fail(refused(u_errorName(status)));
    // The preflight has no room to write, so an overflow status is its normal outcome. It must be
    // cleared, as ICU calls do nothing when handed a failure status.
    status = U_ZERO_ERROR;
    std::u16string out(static_cast<std::size_t>(needed), u'\0');
    const std::int32_t n = unorm2_normalize(normalizer, utf16.text.data(), len, out.data(), needed, &status);
    if (U_FAILURE(status)) {
        secure_wipe(out.data(), out.size() * sizeof(char16_t));
        return fail(refused(u_errorName(status)));
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The phrase's words after NFKD, split at runs of Unicode white space.
Result<std::vector<std::string>> split_words(std::string_view phrase) {
    FU_TRY(std::u16string normalised, nfkd(phrase));
    // From here the normalised text is wiped on each way out of the function.
    WipedU16 guard{std::move(normalised)};
    const std::u16string& text = guard.text;

    // Word boundaries first, so the word list is allocated once: words are
    // short strings kept inline, and a reallocation would leave copies.
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        UChar32 c;
        // Reads a whole code point and moves i past it, by two units for a surrogate pair.
        U16_NEXT(text.data(), i, text.size(), c);
        if (u_isUWhiteSpace(c)) continue;
        std::size_t end = i;
        while (end < text.size()) {
            // Looks ahead with a separate position so that end stays before the white space: "ab
            // cd" gives the spans 0-2 and 3-5.
            std::size_t next = end;
            U16_NEXT(text.data(), next, text.size(), c);
            if (u_isUWhiteSpace(c)) break;
            end = next;
        }
        spans.emplace_back(start, end);
        i = end;
    }

    std::vector<std::string> words;
    words.reserve(spans.size());
    for (const auto& [start, end] : spans) {
        // One UTF-16 unit becomes at most three UTF-8 bytes; a surrogate pair needs four for its
        // two units.
        std::string word((end - start) * 3, '\0');
        std::int32_t len = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8WithSub(word.data(), static_cast<std::int32_t>(word.size()), &len, text.data() + start,
                           static_cast<std::int32_t>(end - start), 0xfffd, nullptr, &status);
        // A failed conversion leaves an empty word, which the list lookup then refuses.
        word.resize(U_SUCCESS(status) ? static_cast<std::size_t>(len) : 0);
        words.push_back(std::move(word));
    }
    return words;
}

// Parses and checks a phrase; gives the normalised words.
Result<std::vector<std::string>> parse_phrase(std::string_view phrase, WordIndexes& indexes) {
    FU_TRY(std::vector<std::string> words, split_words(phrase));
    // Called before each refusal below. On success the words go out unwiped, and wiping them falls
    // to the caller.
    auto wipe_words = [&words] {
        for (auto& w : words) secure_wipe(w);
    };
    const std::size_t count = words.size();
    if (count < 12 || count > 24 || count % 3 != 0) {
        wipe_words();
        return fail(refused(fmt::format(
            "mnemonic has an invalid word count: {}. Word count must be 12, 15, 18, 21, or 24", count)));
    }
    // Reserved in full because a growing vector would free its old buffer with indexes still in
    // it.
    indexes.list.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Binary search, so the list must stay sorted. The match is exact, which makes upper-case
        // words unknown.
        const auto it = std::lower_bound(kBip39English.begin(), kBip39English.end(), std::string_view(words[i]));
        if (it == kBip39English.end() || *it != words[i]) {
            wipe_words();
            return fail(refused(fmt::format("mnemonic contains an unknown word (word {})", i)));
        }
        // The position in the list of 2048 words is the word's 11-bit value.
        indexes.list.push_back(static_cast<std::uint16_t>(it - kBip39English.begin()));
    }

    // 11 bits per word: the entropy, then one checksum bit per 32 entropy bits.
    const std::size_t total_bits = count * 11;
    // 12 words hold 132 bits: 4 of checksum and 128 of entropy, or 16 bytes. 24 words hold 264: 8
    // and 256.
    const std::size_t checksum_bits = total_bits / 33;
    const std::size_t entropy_bytes = (total_bits - checksum_bits) / 8;
    SecureBuffer bits(total_bits / 8 + 1);
    for (std::size_t w = 0; w < count; ++w)
        for (std::size_t b = 0; b < 11; ++b)
            if (indexes.list[w] >> (10 - b) & 1) bits[(w * 11 + b) / 8] |= static_cast<std::uint8_t>(0x80 >> ((w * 11 + b) % 8));
    const Hash32 digest = sha256(ByteView(bits.data(), entropy_bytes));
    const std::size_t cs_byte = bits[entropy_bytes];
    // Keeps the leading checksum bits of the byte after the entropy: 0xF0 for 12 words, 0xFF for
    // 24.
    const unsigned mask = 0xffu << (8 - checksum_bits) & 0xffu;
    if ((cs_byte & mask) != (digest[0] & mask)) {
        wipe_words();
        return fail(refused("the mnemonic has an invalid checksum"));
    }
    return words;
}

}  // namespace

Result<std::string> generate_mnemonic() {
    SecureBuffer entropy(16);
    if (auto ok = random_bytes(entropy.span()); !ok)
        return fail(NetError::from_text(fmt::format("could not generate mnemonic: {}", *ok.error().message)));
    const Hash32 digest = sha256(entropy);
    // 128 entropy bits and 4 checksum bits make 12 words of 11 bits.
    SecureBuffer bits(17);
    std::copy(entropy.begin(), entropy.end(), bits.begin());
    // Just the top four bits of this byte are read, since 12 words end at bit 132.
    bits[16] = digest[0];
    std::string phrase;
    // List words have at most eight letters, so with a space each the phrase never reallocates and
    // leaves no stray copy.
    phrase.reserve(12 * 9);
    for (std::size_t w = 0; w < 12; ++w) {
        unsigned index = 0;
        for (std::size_t b = 0; b < 11; ++b) {
            const std::size_t bit = w * 11 + b;
            // Bits are taken from the highest down: word 1 starts at bit 11, which is byte 1
            // shifted right by 4.
            index = index << 1 | (bits[bit / 8] >> (7 - bit % 8) & 1);
        }
        if (w) phrase.push_back(' ');
        phrase.append(kBip39English[index]);
    }
    return phrase;
}

Status validate_mnemonic(std::string_view phrase) {
    WordIndexes indexes;
    FU_TRY(std::vector<std::string> words, parse_phrase(phrase, indexes));
    for (auto& w : words) secure_wipe(w);
    return {};
}

Result<SecureBuffer> mnemonic_to_seed(std::string_view phrase) {
    WordIndexes indexes;
    FU_TRY(std::vector<std::string> words, parse_phrase(phrase, indexes));
    WipedString joined;
    std::size_t size = 0;
    // Counts one separator per word, one more than needed, so the appends below stay within the
    // reserved buffer.
    for (const auto& w : words) size += w.size() + 1;
    joined.text.reserve(size);
    for (auto& w : words) {
        if (!joined.text.empty()) joined.text.push_back(' ');
        joined.text.append(w);
        secure_wipe(w);
    }
    static constexpr std::string_view kSalt = "mnemonic";  // followed by the empty passphrase
    SecureBuffer seed(64);
    // The seed depends on the joined text, the salt, the 2048 rounds and SHA-512; changing one of
    // them gives other seeds for existing phrases. OpenSSL returns 1 on success.
    if (PKCS5_PBKDF2_HMAC(joined.text.data(), static_cast<int>(joined.text.size()),
                          reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()), 2048,
                          EVP_sha512(), static_cast<int>(seed.size()), seed.data()) != 1)
        return fail(refused("key stretching failed"));
    return seed;
}

}  // namespace fennimar_utils::crypto
