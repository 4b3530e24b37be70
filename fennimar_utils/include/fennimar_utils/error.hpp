// The one error type of the system: a code, an optional message and the place
// where `err` created it. Fallible operations return Result<T>.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace fennimar_utils {

enum class NetErrorCode : std::uint8_t { General, Critical, ShouldRetry };

std::string_view to_string(NetErrorCode code);

struct NetError {
    NetErrorCode code = NetErrorCode::General;
    std::optional<std::string> message;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::optional<std::uint32_t> column;

    // "|| CODE: {} || Message: `{}` ||"
    std::string to_string() const;
    // NetError { code: General, message: Some("…"), file: None, … }
    std::string debug_string() const;

    // Conversions: code General, no location.
    static NetError from_text(std::string text);
    static NetError from_io(const std::error_code& ec);

    bool operator==(const NetError&) const = default;
};

template <class T>
using Result = std::expected<T, NetError>;
using Status = Result<void>;

// A failure with the caller's location; converts to any Result<T>.
std::unexpected<NetError> err(std::string message,
                              std::source_location loc = std::source_location::current());

inline std::unexpected<NetError> fail(NetError e) { return std::unexpected<NetError>(std::move(e)); }

// Puts `context` in front of the message ("context || message"), or makes it
// the message when there was none. Code and location stay.
NetError extend_err(NetError e, std::string_view context);

template <class T>
Result<T> extend_err(Result<T> r, std::string_view context) {
    if (r) return r;
    return std::unexpected(extend_err(std::move(r.error()), context));
}

inline NetError extend_err(const std::error_code& ec, std::string_view context) {
    return extend_err(NetError::from_io(ec), context);
}

}  // namespace fennimar_utils

#define FU_CAT_INNER_(a, b) a##b
#define FU_CAT_(a, b) FU_CAT_INNER_(a, b)

// FU_TRY(auto x, expr): on failure return the error, else bind the value.
#define FU_TRY(decl, expr)                                                          \
    auto FU_CAT_(fu_try_, __LINE__) = (expr);                                       \
    if (!FU_CAT_(fu_try_, __LINE__))                                                \
        return std::unexpected(std::move(FU_CAT_(fu_try_, __LINE__).error()));       \
    decl = std::move(*FU_CAT_(fu_try_, __LINE__))

// FU_CHECK(expr): for Result<void>.
#define FU_CHECK(expr)                                                              \
    do {                                                                            \
        auto fu_chk_ = (expr);                                                      \
        if (!fu_chk_) return std::unexpected(std::move(fu_chk_.error()));           \
    } while (0)

// Coroutine forms.
#define FU_CO_TRY(decl, expr)                                                       \
    auto FU_CAT_(fu_try_, __LINE__) = (expr);                                       \
    if (!FU_CAT_(fu_try_, __LINE__))                                                \
        co_return std::unexpected(std::move(FU_CAT_(fu_try_, __LINE__).error()));    \
    decl = std::move(*FU_CAT_(fu_try_, __LINE__))

#define FU_CO_CHECK(expr)                                                           \
    do {                                                                            \
        auto fu_chk_ = (expr);                                                      \
        if (!fu_chk_) co_return std::unexpected(std::move(fu_chk_.error()));        \
    } while (0)
