// UTF-8 checks shared by everything that reads outside text.
#pragma once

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

// Full Unicode case mapping, locale-independent ("ß" upper-cases to "SS").
// Ill-formed input is read as `lossy` reads it.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

}  // namespace fennimar_utils::utf8
