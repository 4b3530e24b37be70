/*
 * Checks, repairs, trims, case-maps and counts UTF-8 text passed as string views. One sequence
 * scanner decides what is well formed for validation, replacement and character stepping, so they
 * agree on how many bytes an ill-formed part takes. Trimming decodes with ICU's macros instead and
 * returns views into the caller's buffer, which must outlive them. Case mapping handles ASCII
 * directly and hands other text to ICU, repairing it first if needed.
 */
#include "fennimar_utils/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace fennimar_utils::utf8 {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `bad` set to the
// length of the maximal ill-formed subpart (Unicode "substitution of maximal
// subparts", the rule Rust's from_utf8_lossy follows).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t need = 0;
    // Only the second byte's range depends on the lead byte: E0 and F0 raise its lower bound to
    // shut out overlong forms, ED lowers the upper bound to shut out surrogates, and F4 lowers it
    // to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) { need = 2; lo = 0xA0; }
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) { need = 2; hi = 0x9F; }
    else if (b == 0xF0) { need = 3; lo = 0x90; }
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) { need = 3; hi = 0x8F; }
    else { bad = 1; return 0; }
    for (std::size_t k = 1; k <= need; ++k) {
        // The k bytes that matched before the text ran out form one bad part: E2 82 at the end
        // gives bad = 2.
        if (i + k >= s.size()) { bad = k; return 0; }
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted, as it may start a character itself: for E2 82 79, bad
        // is 2 and lossy resumes at 79.
        if (c < l || c > h) { bad = k; return 0; }
    }
    return need + 1;
}

// The code point at the front (or back) of `s` and its length in bytes; a
// negative code point where no well-formed sequence stands.
std::pair<UChar32, std::size_t> first_code_point(std::string_view s) {
    // The text must not be empty, since U8_NEXT reads a byte before it checks the bound.
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), U8_MAX_LENGTH));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(bytes, i, n, c);
    return {c, static_cast<std::size_t>(i)};
}

std::pair<UChar32, std::size_t> last_code_point(std::string_view s) {
    const std::size_t n = std::min<std::size_t>(s.size(), U8_MAX_LENGTH);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data() + s.size() - n);
    auto i = static_cast<std::int32_t>(n);
    UChar32 c = 0;
    U8_PREV(bytes, 0, i, c);
    // U8_PREV has moved i back to the character's start: with four bytes ending in E3 80 80, i
    // goes from 4 to 1 and the length is 3.
    return {c, n - static_cast<std::size_t>(i)};
}

}  // namespace

bool valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(s, i, bad);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append("\xEF\xBF\xBD");
            // The scanner sets bad to at least 1 here, so the loop always advances.
            i += bad;
        }
    }
    return out;
}

std::string_view trim_start_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = first_code_point(text);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        text.remove_prefix(length);
    }
    return text;
}

std::string_view trim_end_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto [c, length] = last_code_point(text);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string_view trim_white_space(std::string_view text) { return trim_end_white_space(trim_start_white_space(text)); }

std::string_view trim_ascii_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // Some other character was found above, so the search from the end cannot fail.
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

namespace {

using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string map_case(std::string_view text, CaseMapFn fn) {
    if (text.empty()) return {};
    std::string input;
    if (!valid(text)) {
        input = lossy(text);
        // The view now points into the local copy, which has to live until the mapping is done.
        text = input;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Full mappings can grow a character to three; one retry covers any case.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU functions return at once if the status already holds a failure, so the overflow of
        // the first attempt must be cleared.
        status = U_ZERO_ERROR;
        const int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU returns the full length needed, which sizes the buffer for the
            // second attempt.
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        ucasemap_close(map);
        // Output that fills the buffer exactly gives only a not-terminated warning, which
        // U_FAILURE does not count as an error.
        if (U_FAILURE(status)) return std::string(text);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    ucasemap_close(map);
    return std::string(text);
}

}  // namespace

// ASCII text maps by the ASCII rules under full case mapping too; searches
// lower-case whole histories, mostly ASCII, so that path skips ICU.
std::string to_upper(std::string_view text) {
    if (!is_ascii(text)) return map_case(text, ucasemap_utf8ToUpper);
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_lower(std::string_view text) {
    if (!is_ascii(text)) return map_case(text, ucasemap_utf8ToLower);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Decodes the character at pos and moves pos past it; pos must be less than the text's size. An
// ill-formed part yields one U+FFFD and is skipped whole, matching what lossy writes.
char32_t next_char(std::string_view text, std::size_t& pos) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(text, pos, bad);
    if (n == 0) {
        pos += bad;
        return U'\uFFFD';
    }
    const auto [c, length] = first_code_point(text.substr(pos, n));
    pos += length;
    return static_cast<char32_t>(c);
}

// An ill-formed part counts as one character: 61 E2 82 gives 2.
std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        // Continuation bytes need no decoding: only lead bytes start characters.
        if (static_cast<unsigned char>(text[i]) < 0x80) ++i;
        else next_char(text, i);
    }
    return count;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < n && i < text.size(); ++taken) {
        if (static_cast<unsigned char>(text[i]) < 0x80) ++i;
        else next_char(text, i);
    }
    return text.substr(0, i);
}

bool is_alphanumeric(char32_t c) {
    const auto cp = static_cast<UChar32>(c);
    // The alphabetic property covers letters and some marks; the category check below adds digits
    // and other numbers, such as U+00BD.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace fennimar_utils::utf8
