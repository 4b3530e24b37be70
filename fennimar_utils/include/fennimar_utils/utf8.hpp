// UTF-8 checks shared by everything that reads outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fennimar_utils::utf8 {

// Well-formed UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool valid(std::string_view text);

// `text` with every maximal ill-formed subpart replaced by one U+FFFD (the
// Unicode substitution rule, as Rust's from_utf8_lossy applies it).
std::string lossy(std::string_view text);

// `text` without the white space (Unicode's White_Space property: tab, line
// breaks, no-break and ideographic spaces, ...) at either end. Bytes that are
// no well-formed UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// `text` without ASCII white space (" \t\n\v\f\r") at either end.
std::string_view trim_ascii_space(std::string_view text);

// Full Unicode case mapping, locale-independent ("ß" upper-cases to "SS").
// Ill-formed input is read as `lossy` reads it.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// Counting and cutting in Unicode scalar values (what the user sees as
// characters), never in bytes. An ill-formed subpart counts as one character,
// the U+FFFD that `lossy` would put in its place.

// The character at text[pos], moving pos past it; U+FFFD for an ill-formed
// subpart. pos must be below text.size().
char32_t next_char(std::string_view text, std::size_t& pos);
std::size_t count_chars(std::string_view text);
// The first `n` characters of `text` (all of it when it has no more).
std::string_view take_chars(std::string_view text, std::size_t n);

// Unicode's Alphabetic property or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace fennimar_utils::utf8
