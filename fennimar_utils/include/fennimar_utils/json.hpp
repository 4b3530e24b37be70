// JSON for the whole system: strict record reading with
// precise error texts, record writing in declaration order, and JSON files.
//
// Reading a record: a type T is a record when a function
//     fennimar_utils::Status read_json(const fennimar_utils::json::Value& v, T& out);
// is found by argument-dependent lookup (declare it in T's namespace). It is
// usually a few lines with RecordReader:
//
//     struct Settings { std::string network = "base"; std::optional<std::string> cold_wallet;
//                       std::uint64_t gas_limit = 0; };
//     Status read_json(const json::Value& v, Settings& s) {
//         json::RecordReader r(v, "struct Settings");
//         r.defaulted("network", s.network);       // absent -> keeps "base"; null -> type error
//         r.optional("cold_wallet", s.cold_wallet); // absent or null -> nullopt
//         r.required("gas_limit", s.gas_limit);     // absent -> "missing field `gas_limit`"
//         return r.finish();
//     }
//     Result<Settings> s = json::parse_record<Settings>(text);   // or read_record<Settings>(nlohmann_value)
//
// Writing a record: give T an nlohmann `to_json(nlohmann::ordered_json&, const T&)`
// in T's namespace, members in declaration order; std::optional writes null.
//
// Rules: a record is an object or a
// positional array (fields in declaration order; missing trailing elements
// are absent, extra elements fail); unknown keys are ignored; a recognised key
// repeated in one object of text fails with "duplicate field `x`"; errors are
// "invalid type: {}, expected {}", "invalid value: {}, expected {}",
// "missing field `x`", followed for text by " at line {} column {}". The first
// error in input order ends the read. Nesting deeper than kMaxDepth fails.
// Error texts never quote the raw input except for the offending
// scalar of a type error; syntax errors never quote input.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fennimar_utils/error.hpp"
#include "fennimar_utils/fs.hpp"

// nlohmann 3.11.2 has no std::optional conversion: nullopt writes null.
#if NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR <= 11
namespace nlohmann {
template <class T>
struct adl_serializer<std::optional<T>> {
    template <class BasicJson>
    static void to_json(BasicJson& j, const std::optional<T>& v) {
        if (v) j = *v;
        else j = nullptr;
    }
};
}  // namespace nlohmann
#endif

namespace fennimar_utils::json {

// Nesting limit of arrays and objects (128 levels are accepted).
inline constexpr std::size_t kMaxDepth = 128;

// 1-based line and byte column of a character of the input; 0 = unknown
// (values that did not come from text).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

// A parsed JSON value that keeps what nlohmann's tree cannot: every member of
// an object in input order (repeated keys included) and the input position of
// each value (for a scalar its last character, for an array or object its
// opening bracket; end_position() is the closing bracket).
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
    struct Member;

    Value() = default;  // null
    static Value null(Position p = {});
    static Value boolean(bool b, Position p = {});
    static Value integer(std::int64_t i, Position p = {});
    static Value unsigned_integer(std::uint64_t u, Position p = {});
    static Value floating(double d, Position p = {});
    static Value string(std::string s, Position p = {});
    static Value array(std::vector<Value> items, Position p = {}, Position end = {});
    static Value object(std::vector<Member> members, Position p = {}, Position end = {});

    // From nlohmann values (no positions; members in the value's own order,
    // which for nlohmann::json is ascending key order). Deeper than kMaxDepth
    // fails with "recursion limit exceeded".
    static Result<Value> from_nlohmann(const nlohmann::json& j);
    static Result<Value> from_nlohmann(const nlohmann::ordered_json& j);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Unsigned || kind_ == Kind::Float; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Accessors; calling one for another kind is a programming error (asserts,
    // returns a neutral value).
    bool as_bool() const;
    std::int64_t as_integer() const;     // Kind::Integer
    std::uint64_t as_unsigned() const;   // Kind::Unsigned
    double as_double() const;            // any number kind
    const std::string& as_string() const;
    std::span<const Value> items() const;
    std::span<const Member> members() const;
    // Last member with this key (nlohmann's "last wins"), or null.
    const Value* find(std::string_view key) const;

    Position position() const { return pos_; }
    Position end_position() const { return end_; }

    // The value as errors describe it: `null`, `boolean `true``,
    // `integer `5``, `floating point `1.5``, `string "abc"`, `sequence`, `map`.
    std::string describe() const;

    // Conversions to nlohmann trees (repeated keys: the last wins).
    nlohmann::json to_nlohmann() const;
    nlohmann::ordered_json to_ordered() const;

private:
    friend struct ValueAccess;  // the parser builds values in place
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double double_ = 0;
    std::string string_;
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position pos_;
    Position end_;
};

struct Value::Member {
    std::string key;
    Position key_position;  // closing quote of the key
    Value value;
};

// What one parse may build: at most `values` values (scalars, arrays and
// objects, the root included). Past it the parse stops with "more than {}
// values". A parsed value costs far more than its text (an empty object is
// 3 bytes of text and over 100 in a tree), so a reply of many tiny items is
// refused here, not built.
struct Limits {
    std::size_t values = std::numeric_limits<std::size_t>::max();
};
// The error text of a parse past `limits`.
std::string too_many_text(Limits limits);

// Strict parse of JSON text: one value, nothing but blanks around it, depth
// limit, positions kept. Syntax errors carry nlohmann's text without the
// "last read" quotation of the input.
Result<Value> parse(std::string_view text, Limits limits = {});

// The same checks, giving a plain nlohmann::json (repeated keys: last wins).
// For free-form JSON from outside: request bodies, replies, files. Never call
// nlohmann's own parse on such input: its trees are copied, dumped and
// compared recursively, so only the depth limit here keeps them off the stack.
Result<nlohmann::json> parse_json(std::string_view text, Limits limits = {});
Result<nlohmann::json> parse_json(std::span<const std::uint8_t> bytes);

// Dumps that never throw: invalid UTF-8 inside strings becomes U+FFFD.
// Pretty: 2 spaces, one member per line, no final newline.
std::string to_pretty(const nlohmann::ordered_json& j);
std::string to_pretty(const nlohmann::json& j);
std::string to_compact(const nlohmann::ordered_json& j);
std::string to_compact(const nlohmann::json& j);

// ---- Errors for readers (position appended when the value has one) ----
NetError invalid_type(const Value& v, std::string_view expected);   // "invalid type: {}, expected {}"
NetError invalid_value(const Value& v, std::string_view expected);  // "invalid value: {}, expected {}"
NetError error_at(const Value& v, std::string_view message);        // message + position
// Lists of names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// ---- Reading values ----
template <class T>
Status read_value(const Value& v, T& out);

template <class T>
concept Record = requires(const Value& v, T& t) {
    { read_json(v, t) } -> std::same_as<Status>;
};

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class> inline constexpr bool always_false = false;

template <class T>
constexpr std::string_view int_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

Status read_bool(const Value& v, bool& out);
Status read_signed(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name);
Status read_unsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view name);
Status read_double(const Value& v, double& out, std::string_view name);
Status read_string(const Value& v, std::string& out);
Status expect_kind(const Value& v, Value::Kind kind, std::string_view expected);
}  // namespace detail

// Reads any supported type: bool, integers (range-checked), float/double,
// std::string, std::optional<T> (null -> nullopt), std::vector<T>,
// std::map<std::string, T> (repeated keys: last wins), nlohmann::json,
// nlohmann::ordered_json, Value, and records (read_json by ADL).
template <class T>
Status read_value(const Value& v, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        return detail::read_bool(v, out);
    } else if constexpr (std::is_integral_v<T>) {
        static_assert(!std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                          !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>,
                      "character types are not JSON numbers");
        if constexpr (std::is_signed_v<T>) {
            std::int64_t x = 0;
            FU_CHECK(detail::read_signed(v, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         detail::int_name<T>()));
            out = static_cast<T>(x);
        } else {
            std::uint64_t x = 0;
            FU_CHECK(detail::read_unsigned(v, x, std::numeric_limits<T>::max(), detail::int_name<T>()));
            out = static_cast<T>(x);
        }
        return {};
    } else if constexpr (std::is_floating_point_v<T>) {
        double d = 0;
        FU_CHECK(detail::read_double(v, d, sizeof(T) == 4 ? "f32" : "f64"));
        out = static_cast<T>(d);
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return detail::read_string(v, out);
    } else if constexpr (detail::is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        typename T::value_type inner{};
        FU_CHECK(read_value(v, inner));
        out = std::move(inner);
        return {};
    } else if constexpr (detail::is_vector<T>::value) {
        FU_CHECK(detail::expect_kind(v, Value::Kind::Array, "a sequence"));
        T list;
        list.reserve(v.items().size());
        for (const Value& item : v.items()) {
            typename T::value_type e{};
            FU_CHECK(read_value(item, e));
            list.push_back(std::move(e));
        }
        out = std::move(list);
        return {};
    } else if constexpr (detail::is_string_map<T>::value) {
        FU_CHECK(detail::expect_kind(v, Value::Kind::Object, "a map"));
        T map;
        for (const Value::Member& m : v.members()) {
            typename T::mapped_type e{};
            FU_CHECK(read_value(m.value, e));
            map.insert_or_assign(m.key, std::move(e));
        }
        out = std::move(map);
        return {};
    } else if constexpr (std::is_same_v<T, nlohmann::json>) {
        out = v.to_nlohmann();
        return {};
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        out = v.to_ordered();
        return {};
    } else if constexpr (std::is_same_v<T, Value>) {
        out = v;
        return {};
    } else if constexpr (Record<T>) {
        return read_json(v, out);
    } else {
        static_assert(detail::always_false<T>,
                      "no JSON reader for this type: declare Status read_json(const json::Value&, T&) in its namespace");
    }
}

enum class Presence : std::uint8_t { Required, Optional };

// Reads one record from an object or a positional array. Register the fields
// in declaration order, then call finish(), which walks the input in its own
// order and fills the referenced outputs. The outputs must outlive finish();
// names are not copied (use literals).
class RecordReader {
public:
    // `expecting` names the record in type errors, e.g. "struct Settings".
    RecordReader(const Value& v, std::string_view expecting) : value_(v), expecting_(expecting) {}

    // Absent -> "missing field `name`" (for std::optional: nullopt).
    template <class T>
    RecordReader& required(std::string_view name, T& out) {
        if constexpr (detail::is_optional<T>::value) return optional(name, out);
        else return add(name, reader_for(out), {}, true);
    }
    // Absent or null -> nullopt.
    template <class T>
    RecordReader& optional(std::string_view name, std::optional<T>& out) {
        return add(name, reader_for(out), [&out] { out.reset(); }, false);
    }
    // Absent -> `out` keeps its current value; null is a type error (unless
    // `out` is a std::optional).
    template <class T>
    RecordReader& defaulted(std::string_view name, T& out) {
        return add(name, reader_for(out), {}, false);
    }
    // Absent -> `out` = `fallback`.
    template <class T, class D>
    RecordReader& defaulted(std::string_view name, T& out, D&& fallback) {
        return add(name, reader_for(out), [&out, d = T(std::forward<D>(fallback))]() mutable { out = std::move(d); },
                   false);
    }
    // A field with its own reader (hex strings, enums, ...).
    RecordReader& custom(std::string_view name, Presence presence, std::function<Status(const Value&)> read) {
        return add(name, std::move(read), {}, presence == Presence::Required);
    }
    // Another JSON name for the field registered last; giving both names is
    // a duplicate of the field.
    RecordReader& alias(std::string_view name) {
        fields_.back().aliases.push_back(name);
        return *this;
    }
    // Unknown keys fail with "unknown field `x`, expected ...";
    // by default they are ignored.
    RecordReader& deny_unknown_fields() {
        deny_unknown_ = true;
        return *this;
    }

    Status finish();

private:
    struct Field {
        std::string_view name;
        std::vector<std::string_view> aliases;
        std::function<Status(const Value&)> read;
        std::function<void()> absent;
        bool required = false;
        bool seen = false;
    };
    template <class T>
    static std::function<Status(const Value&)> reader_for(T& out) {
        return [&out](const Value& v) { return read_value(v, out); };
    }
    RecordReader& add(std::string_view name, std::function<Status(const Value&)> read, std::function<void()> absent,
                      bool required) {
        fields_.push_back(Field{name, {}, std::move(read), std::move(absent), required, false});
        return *this;
    }

    const Value& value_;
    std::string_view expecting_;
    std::vector<Field> fields_;
    bool deny_unknown_ = false;
};

// A string-valued enumeration: "unknown variant `x`, expected ..." for other
// strings, "invalid type: ..., expected variant identifier" for non-strings.
template <class E>
Status read_enum(const Value& v, E& out, std::initializer_list<std::pair<std::string_view, E>> variants) {
    FU_CHECK(detail::expect_kind(v, Value::Kind::String, "variant identifier"));
    std::vector<std::string_view> names;
    for (const auto& [name, e] : variants) {
        if (name == v.as_string()) {
            out = e;
            return {};
        }
        names.push_back(name);
    }
    return fail(error_at(v, "unknown variant `" + v.as_string() + "`, expected " + one_of(names)));
}

// ---- Whole records ----
template <class T>
Result<T> read_record(const Value& v) {
    T out{};
    FU_CHECK(read_value(v, out));
    return out;
}
template <class T>
Result<T> read_record(const nlohmann::json& j) {
    FU_TRY(Value v, Value::from_nlohmann(j));
    return read_record<T>(v);
}
template <class T>
Result<T> read_record(const nlohmann::ordered_json& j) {
    FU_TRY(Value v, Value::from_nlohmann(j));
    return read_record<T>(v);
}
// Strict parse, then read; errors carry " at line {} column {}".
template <class T>
Result<T> parse_record(std::string_view text, Limits limits = {}) {
    FU_TRY(Value v, parse(text, limits));
    return read_record<T>(v);
}

// ---- Writing ----
namespace detail {
Result<std::string> dump_pretty_strict(const nlohmann::ordered_json& j);
NetError serialize_error(const char* what);
Status write_text(const std::filesystem::path& path, Result<std::string> text, bool secret);
NetError file_parse_error(NetError e, const std::filesystem::path& path);
}  // namespace detail

// The record in declaration order (nlohmann::ordered_json), pretty; failures
// read "could not serialize to pretty JSON || {}".
template <class T>
Result<std::string> to_pretty_record(const T& record) {
    try {
        return detail::dump_pretty_strict(nlohmann::ordered_json(record));
    } catch (const std::exception& e) {
        return fail(detail::serialize_error(e.what()));
    }
}

// Pretty JSON, atomically written (fs::write_string_to_file); write failures
// read "could not write JSON to file `{}` || could not write file `{}` || {}".
template <class T>
Status write_json_to_file(const std::filesystem::path& path, const T& record) {
    return detail::write_text(path, to_pretty_record(record), false);
}
// The same through fs::write_secret_file (0600).
template <class T>
Status write_secret_json_to_file(const std::filesystem::path& path, const T& record) {
    return detail::write_text(path, to_pretty_record(record), true);
}

// Read failures come from fs::read_file_to_string unchanged; reading the
// record fails with "could not parse JSON from file `{}` || could not parse
// JSON string || {}".
template <class T>
Result<T> read_json_from_file(const std::filesystem::path& path) {
    FU_TRY(std::string text, fs::read_file_to_string(path));
    auto record = parse_record<T>(text);
    if (!record) return fail(detail::file_parse_error(std::move(record.error()), path));
    return record;
}

}  // namespace fennimar_utils::json
