/*
 * Builds NetError values and turns them into text. from_text and from_io fill in only the message,
 * while err also records a source location. extend_err puts context in front as an error travels
 * up, so the outermost context is read first.
 */
#include "fennimar_utils/error.hpp"

#include <fmt/format.h>

namespace fennimar_utils {

std::string_view to_string(NetErrorCode code) {
    switch (code) {
        case NetErrorCode::General: return "General";
        case NetErrorCode::Critical: return "Critical";
        case NetErrorCode::ShouldRetry: return "ShouldRetry";
    }
    // Reached only by a value outside the enumerators, which is then shown as General.
    return "General";
}

std::string NetError::to_string() const {
    return fmt::format("|| CODE: {} || Message: `{}` ||", fennimar_utils::to_string(code),
                       message ? *message : std::string("<no message>"));
}

namespace {
template <class T>
std::string opt_debug(const std::optional<T>& v) {
    // Strings are printed quoted and escaped, other types plainly. A missing value gives None,
    // which keeps it distinct from Some("").
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>) return fmt::format("Some({:?})", *v);
    else return fmt::format("Some({})", *v);
}
}  // namespace

std::string NetError::debug_string() const {
    // Doubled braces are how fmt prints a literal brace.
    return fmt::format("NetError {{ code: {}, message: {}, file: {}, line: {}, column: {} }}",
                       fennimar_utils::to_string(code), opt_debug(message), opt_debug(file),
                       opt_debug(line), opt_debug(column));
}

NetError NetError::from_text(std::string text) {
    NetError e;
    e.message = std::move(text);
    return e;
}

NetError NetError::from_io(const std::error_code& ec) { return from_text(ec.message()); }

std::unexpected<NetError> err(std::string message, std::source_location loc) {
    NetError e;
    e.message = std::move(message);
    e.file = loc.file_name();
    e.line = loc.line();
    e.column = loc.column();
    return std::unexpected<NetError>(std::move(e));
}

NetError extend_err(NetError e, std::string_view context) {
    // A missing message is replaced by the context alone, without a separator. An empty message
    // counts as present and keeps it.
    if (!e.message) {
        e.message = std::string(context);
    } else {
        e.message = fmt::format("{} || {}", context, *e.message);
    }
    return e;
}

}  // namespace fennimar_utils
