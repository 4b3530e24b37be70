#include "fennimar_utils/json.hpp"

#include <cassert>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "fennimar_utils/fs.hpp"

namespace fennimar_utils::json {

namespace {

NetError error_with_position(std::string message, Position p) {
    if (p.known()) message += fmt::format(" at line {} column {}", p.line, p.column);
    return NetError::from_text(std::move(message));
}

// Shortest round-trip text in the style of Rust's ryu ("1.0", "1e20", "1e-7").
std::string format_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string s = fmt::format("{}", d);
    const auto e = s.find('e');
    if (e != std::string::npos) {
        std::string exp = s.substr(e + 1);
        const bool neg = !exp.empty() && exp[0] == '-';
        if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
        while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
        s = s.substr(0, e) + "e" + (neg ? "-" : "") + exp;
    } else if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    return s;
}

// Rust's Debug form of a str: quoted, with \" \\ \n \r \t \0 and \u{..} for
// other control characters.
std::string debug_quote(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += ch;
        }
    }
    out += '"';
    return out;
}

// ---- Parsing with positions ----

// Follows the characters nlohmann's lexer takes from the input, one at a time.
struct Tracker {
    const char* line_start = nullptr;
    std::uint32_t line = 1;
    Position last;  // the last character consumed
    Position prev;  // the one before it
    char last_char = 0;

    void consume(const char* p) {
        prev = last;
        last = Position{line, static_cast<std::uint32_t>(p - line_start + 1)};
        last_char = *p;
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    // The lexer reads one character past a number (unless the input ends
    // there); a number always ends in a digit.
    Position number_end() const { return last_char >= '0' && last_char <= '9' ? last : prev; }
};

class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* p, Tracker* t) : p_(p), t_(t) {}
    reference operator*() const { return *p_; }
    TrackingIterator& operator++() {
        t_->consume(p_);
        ++p_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }

private:
    const char* p_;
    Tracker* t_;
};

// nlohmann's syntax errors quote the input ("; last read: '...'"), which may
// hold a passphrase: keep the fixed text around it only.
std::string sanitize_parse_error(std::string_view what) {
    static constexpr std::string_view kLastRead = "; last read: '";
    const auto i = what.find(kLastRead);
    if (i == std::string_view::npos) return std::string(what);  // "unexpected X; expected Y": fixed texts
    std::string out(what.substr(0, i));
    static constexpr std::string_view kTokenNames[] = {
        "<uninitialized>", "true literal", "false literal", "null literal", "string literal", "number literal",
        "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input", "'[', '{', or a literal",
        "unknown token"};
    for (const std::string_view name : kTokenNames) {
        if (what.ends_with(std::string("'; expected ").append(name))) {
            out.append("; expected ").append(name);
            break;
        }
    }
    return out;
}

}  // namespace

struct ValueAccess {
    static Value& push(Value& container, Value&& v, std::string&& key, Position key_pos) {
        if (container.kind_ == Value::Kind::Array) {
            container.items_.push_back(std::move(v));
            return container.items_.back();
        }
        container.members_.push_back(Value::Member{std::move(key), key_pos, std::move(v)});
        return container.members_.back().value;
    }
    static void set_end(Value& v, Position p) { v.end_ = p; }
};

namespace {

// Failures of both tree builders, worded alike.
NetError syntax_error(const nlohmann::json::exception& ex, const Tracker& t) {
    if (ex.id == 406) return error_with_position("number out of range", t.number_end());
    return NetError::from_text(sanitize_parse_error(ex.what()));
}
NetError too_deep(const Tracker& t) { return error_with_position("recursion limit exceeded", t.last); }

NetError too_many(std::size_t limit) { return NetError::from_text(too_many_text(Limits{limit})); }

// Counts the values a parse builds against its limit.
class Counter {
public:
    explicit Counter(Limits limits) : limit_(limits.values) {}
    // False, with the error kept, once the value about to be built is past the limit.
    bool take() {
        if (count_ >= limit_) {
            exceeded_ = true;
            return false;
        }
        ++count_;
        return true;
    }
    std::optional<NetError> error() const {
        return exceeded_ ? std::optional<NetError>(too_many(limit_)) : std::nullopt;
    }

private:
    std::size_t limit_;
    std::size_t count_ = 0;
    bool exceeded_ = false;
};

class Builder {
public:
    Builder(Tracker& t, Limits limits) : t_(t), counter_(limits) {}

    bool null() { return put(Value::null(t_.last)); }
    bool boolean(bool b) { return put(Value::boolean(b, t_.last)); }
    bool number_integer(std::int64_t i) { return put(Value::integer(i, t_.number_end())); }
    bool number_unsigned(std::uint64_t u) { return put(Value::unsigned_integer(u, t_.number_end())); }
    bool number_float(double d, const std::string&) { return put(Value::floating(d, t_.number_end())); }
    bool string(std::string& s) { return put(Value::string(std::move(s), t_.last)); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by JSON text
    bool start_object(std::size_t) { return open(Value::object({}, t_.last)); }
    bool start_array(std::size_t) { return open(Value::array({}, t_.last)); }
    bool key(std::string& k) {
        key_ = std::move(k);
        key_pos_ = t_.last;
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        error_ = syntax_error(ex, t_);
        return false;
    }

    Value take_root() { return std::move(root_); }
    std::optional<NetError> take_error() { return std::move(error_); }

private:
    Value& place(Value&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return root_;
        }
        return ValueAccess::push(*stack_.back(), std::move(v), std::move(key_), key_pos_);
    }
    bool put(Value&& v) {
        if (!counter_.take()) return over();
        place(std::move(v));
        return true;
    }
    bool over() {
        error_ = counter_.error();
        return false;
    }
    bool open(Value&& v) {
        if (!counter_.take()) return over();
        if (stack_.size() >= kMaxDepth) {
            error_ = too_deep(t_);
            return false;
        }
        stack_.push_back(&place(std::move(v)));
        return true;
    }
    bool close() {
        ValueAccess::set_end(*stack_.back(), t_.last);
        stack_.pop_back();
        return true;
    }

    Tracker& t_;
    Counter counter_;
    Value root_;
    std::vector<Value*> stack_;
    std::string key_;
    Position key_pos_;
    std::optional<NetError> error_;
};

// nlohmann's own tree builder under the same depth limit: a free-form document
// is built once, without an intermediate Value tree.
class TreeBuilder {
public:
    TreeBuilder(Tracker& t, nlohmann::json& out, Limits limits) : t_(t), counter_(limits), dom_(out, false) {}

    bool null() { return count() && dom_.null(); }
    bool boolean(bool b) { return count() && dom_.boolean(b); }
    bool number_integer(std::int64_t i) { return count() && dom_.number_integer(i); }
    bool number_unsigned(std::uint64_t u) { return count() && dom_.number_unsigned(u); }
    bool number_float(double d, const std::string& s) { return count() && dom_.number_float(d, s); }
    bool string(std::string& s) { return count() && dom_.string(s); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // not produced by JSON text
    bool start_object(std::size_t n) { return count() && enter() && dom_.start_object(n); }
    bool start_array(std::size_t n) { return count() && enter() && dom_.start_array(n); }
    bool key(std::string& k) { return dom_.key(k); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        error_ = syntax_error(ex, t_);
        return false;
    }

    std::optional<NetError> take_error() { return std::move(error_); }

private:
    bool count() {
        if (counter_.take()) return true;
        error_ = counter_.error();
        return false;
    }
    bool enter() {
        if (depth_ >= kMaxDepth) {
            error_ = too_deep(t_);
            return false;
        }
        ++depth_;
        return true;
    }

    Tracker& t_;
    Counter counter_;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom_;
    std::size_t depth_ = 0;
    std::optional<NetError> error_;
};

// Runs nlohmann's SAX parser (iterative: no recursion, however deep the input)
// over the whole text: one value, blanks around it only.
template <class Handler>
Status sax_run(std::string_view text, Handler& handler, Tracker& tracker) {
    tracker.line_start = text.data();
    const char* begin = text.data();
    const char* end = begin + text.size();
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(TrackingIterator(begin, &tracker), TrackingIterator(end, &tracker), &handler);
    } catch (const nlohmann::json::exception& e) {
        // Not expected with a SAX handler; never quote the input all the same.
        return fail(NetError::from_text(sanitize_parse_error(e.what())));
    }
    if (ok) return {};
    if (auto e = handler.take_error()) return fail(std::move(*e));
    return fail(NetError::from_text("invalid JSON"));
}

template <class J>
Result<Value> convert(const J& j, std::size_t depth) {
    using nlohmann::detail::value_t;
    switch (j.type()) {
        case value_t::null:
        case value_t::discarded: return Value::null();
        case value_t::boolean: return Value::boolean(j.template get<bool>());
        case value_t::number_integer: return Value::integer(j.template get<std::int64_t>());
        case value_t::number_unsigned: return Value::unsigned_integer(j.template get<std::uint64_t>());
        case value_t::number_float: return Value::floating(j.template get<double>());
        case value_t::string: return Value::string(j.template get_ref<const std::string&>());
        case value_t::binary: {
            std::vector<Value> items;
            for (const auto b : j.get_binary()) items.push_back(Value::unsigned_integer(b));
            return Value::array(std::move(items));
        }
        case value_t::array: {
            if (depth >= kMaxDepth) return fail(NetError::from_text("recursion limit exceeded"));
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) {
                FU_TRY(Value v, convert(e, depth + 1));
                items.push_back(std::move(v));
            }
            return Value::array(std::move(items));
        }
        case value_t::object: {
            if (depth >= kMaxDepth) return fail(NetError::from_text("recursion limit exceeded"));
            std::vector<Value::Member> members;
            members.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it) {
                FU_TRY(Value v, convert(it.value(), depth + 1));
                members.push_back(Value::Member{it.key(), {}, std::move(v)});
            }
            return Value::object(std::move(members));
        }
    }
    return Value::null();
}

template <class J>
J to_tree(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return J(nullptr);
        case Value::Kind::Bool: return J(v.as_bool());
        case Value::Kind::Integer: return J(v.as_integer());
        case Value::Kind::Unsigned: return J(v.as_unsigned());
        case Value::Kind::Float: return J(v.as_double());
        case Value::Kind::String: return J(v.as_string());
        case Value::Kind::Array: {
            J out = J::array();
            for (const Value& item : v.items()) out.push_back(to_tree<J>(item));
            return out;
        }
        case Value::Kind::Object: {
            J out = J::object();
            for (const Value::Member& m : v.members()) out[m.key] = to_tree<J>(m.value);
            return out;
        }
    }
    return J(nullptr);
}

}  // namespace

// ---- Value ----

Value Value::null(Position p) {
    Value v;
    v.pos_ = p;
    return v;
}
Value Value::boolean(bool b, Position p) {
    Value v;
    v.kind_ = Kind::Bool;
    v.bool_ = b;
    v.pos_ = p;
    return v;
}
Value Value::integer(std::int64_t i, Position p) {
    Value v;
    v.kind_ = Kind::Integer;
    v.int_ = i;
    v.pos_ = p;
    return v;
}
Value Value::unsigned_integer(std::uint64_t u, Position p) {
    Value v;
    v.kind_ = Kind::Unsigned;
    v.uint_ = u;
    v.pos_ = p;
    return v;
}
Value Value::floating(double d, Position p) {
    Value v;
    v.kind_ = Kind::Float;
    v.double_ = d;
    v.pos_ = p;
    return v;
}
Value Value::string(std::string s, Position p) {
    Value v;
    v.kind_ = Kind::String;
    v.string_ = std::move(s);
    v.pos_ = p;
    return v;
}
Value Value::array(std::vector<Value> items, Position p, Position end) {
    Value v;
    v.kind_ = Kind::Array;
    v.items_ = std::move(items);
    v.pos_ = p;
    v.end_ = end;
    return v;
}
Value Value::object(std::vector<Member> members, Position p, Position end) {
    Value v;
    v.kind_ = Kind::Object;
    v.members_ = std::move(members);
    v.pos_ = p;
    v.end_ = end;
    return v;
}

Result<Value> Value::from_nlohmann(const nlohmann::json& j) { return convert(j, 0); }
Result<Value> Value::from_nlohmann(const nlohmann::ordered_json& j) { return convert(j, 0); }

bool Value::as_bool() const {
    assert(kind_ == Kind::Bool);
    return bool_;
}
std::int64_t Value::as_integer() const {
    assert(kind_ == Kind::Integer);
    return int_;
}
std::uint64_t Value::as_unsigned() const {
    assert(kind_ == Kind::Unsigned);
    return uint_;
}
double Value::as_double() const {
    switch (kind_) {
        case Kind::Integer: return static_cast<double>(int_);
        case Kind::Unsigned: return static_cast<double>(uint_);
        case Kind::Float: return double_;
        default: assert(false && "not a number"); return 0;
    }
}
const std::string& Value::as_string() const {
    assert(kind_ == Kind::String);
    return string_;
}
std::span<const Value> Value::items() const { return items_; }
std::span<const Value::Member> Value::members() const { return members_; }

const Value* Value::find(std::string_view key) const {
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

std::string Value::describe() const {
    switch (kind_) {
        case Kind::Null: return "null";
        case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
        case Kind::Integer: return fmt::format("integer `{}`", int_);
        case Kind::Unsigned: return fmt::format("integer `{}`", uint_);
        case Kind::Float: return fmt::format("floating point `{}`", format_float(double_));
        case Kind::String: return "string " + debug_quote(string_);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

nlohmann::json Value::to_nlohmann() const { return to_tree<nlohmann::json>(*this); }
nlohmann::ordered_json Value::to_ordered() const { return to_tree<nlohmann::ordered_json>(*this); }

// ---- Parsing ----

std::string too_many_text(Limits limits) { return fmt::format("more than {} values", limits.values); }

Result<Value> parse(std::string_view text, Limits limits) {
    Tracker tracker;
    Builder builder(tracker, limits);
    FU_CHECK(sax_run(text, builder, tracker));
    return builder.take_root();
}

Result<nlohmann::json> parse_json(std::string_view text, Limits limits) {
    // Positions only word a failure: the text is read without them first,
    // and again with them only when it fails (several times faster on the
    // small bodies every request carries).
    {
        Tracker unused;
        nlohmann::json out;
        TreeBuilder builder(unused, out, limits);
        bool ok = false;
        try {
            ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder);
        } catch (const nlohmann::json::exception&) {
        }
        if (ok) return out;
        // Past the limit: no second pass to build it all again.
        if (auto e = builder.take_error(); e && e->message == too_many(limits.values).message) return fail(std::move(*e));
    }
    Tracker tracker;
    nlohmann::json out;
    TreeBuilder builder(tracker, out, limits);
    FU_CHECK(sax_run(text, builder, tracker));
    return out;
}

Result<nlohmann::json> parse_json(std::span<const std::uint8_t> bytes) {
    return parse_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string to_pretty(const nlohmann::ordered_json& j) { return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }
std::string to_pretty(const nlohmann::json& j) { return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace); }
std::string to_compact(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); }
std::string to_compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// ---- Errors ----

NetError invalid_type(const Value& v, std::string_view expected) {
    return error_with_position(fmt::format("invalid type: {}, expected {}", v.describe(), expected), v.position());
}
NetError invalid_value(const Value& v, std::string_view expected) {
    return error_with_position(fmt::format("invalid value: {}, expected {}", v.describe(), expected), v.position());
}
NetError error_at(const Value& v, std::string_view message) {
    return error_with_position(std::string(message), v.position());
}

std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "nothing";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

// ---- Scalar readers ----

namespace detail {

Status read_bool(const Value& v, bool& out) {
    if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
}

Status read_signed(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name) {
    switch (v.kind()) {
        case Value::Kind::Integer:
            if (v.as_integer() < min || v.as_integer() > max) return fail(invalid_value(v, name));
            out = v.as_integer();
            return {};
        case Value::Kind::Unsigned:
            if (v.as_unsigned() > static_cast<std::uint64_t>(max)) return fail(invalid_value(v, name));
            out = static_cast<std::int64_t>(v.as_unsigned());
            return {};
        default: return fail(invalid_type(v, name));
    }
}

Status read_unsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view name) {
    switch (v.kind()) {
        case Value::Kind::Integer:
            if (v.as_integer() < 0 || static_cast<std::uint64_t>(v.as_integer()) > max)
                return fail(invalid_value(v, name));
            out = static_cast<std::uint64_t>(v.as_integer());
            return {};
        case Value::Kind::Unsigned:
            if (v.as_unsigned() > max) return fail(invalid_value(v, name));
            out = v.as_unsigned();
            return {};
        default: return fail(invalid_type(v, name));
    }
}

Status read_double(const Value& v, double& out, std::string_view name) {
    if (!v.is_number()) return fail(invalid_type(v, name));
    out = v.as_double();
    return {};
}

Status read_string(const Value& v, std::string& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = v.as_string();
    return {};
}

Status expect_kind(const Value& v, Value::Kind kind, std::string_view expected) {
    if (v.kind() != kind) return fail(invalid_type(v, expected));
    return {};
}

// ---- Writing and files ----

Result<std::string> dump_pretty_strict(const nlohmann::ordered_json& j) {
    try {
        return j.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(serialize_error(e.what()));
    }
}

NetError serialize_error(const char* what) {
    return extend_err(NetError::from_text(what), "could not serialize to pretty JSON");
}

Status write_text(const std::filesystem::path& path, Result<std::string> text, bool secret) {
    if (!text) return fail(std::move(text.error()));
    auto written = secret ? fs::write_secret_file(path, *text) : fs::write_string_to_file(path, *text);
    if (!written) {
        return fail(extend_err(std::move(written.error()), fmt::format("could not write JSON to file `{}`", path.string())));
    }
    return {};
}

NetError file_parse_error(NetError e, const std::filesystem::path& path) {
    return extend_err(extend_err(std::move(e), "could not parse JSON string"),
                      fmt::format("could not parse JSON from file `{}`", path.string()));
}

}  // namespace detail

// ---- RecordReader ----

Status RecordReader::finish() {
    const auto find = [this](std::string_view key) -> Field* {
        for (Field& f : fields_) {
            if (f.name == key) return &f;
            for (const std::string_view a : f.aliases)
                if (a == key) return &f;
        }
        return nullptr;
    };
    if (value_.is_object()) {
        for (const Value::Member& m : value_.members()) {
            Field* f = find(m.key);
            if (!f) {
                if (!deny_unknown_) continue;
                if (fields_.empty())
                    return fail(error_with_position(fmt::format("unknown field `{}`, there are no fields", m.key),
                                                    m.key_position));
                std::vector<std::string_view> names;
                for (const Field& x : fields_) names.push_back(x.name);
                return fail(error_with_position(fmt::format("unknown field `{}`, expected {}", m.key, one_of(names)),
                                                m.key_position));
            }
            if (f->seen) return fail(error_with_position(fmt::format("duplicate field `{}`", f->name), m.key_position));
            f->seen = true;
            FU_CHECK(f->read(m.value));
        }
    } else if (value_.is_array()) {
        const auto items = value_.items();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i >= fields_.size()) {
                return fail(error_with_position(
                    fmt::format("invalid length {}, expected fewer elements in array", items.size()),
                    items[i].position()));
            }
            fields_[i].seen = true;
            FU_CHECK(fields_[i].read(items[i]));
        }
        // An array that ends before a required field is too short for the record.
        for (std::size_t i = items.size(); i < fields_.size(); ++i) {
            if (!fields_[i].required) continue;
            return fail(error_with_position(fmt::format("invalid length {}, expected {} with {} element{}", i,
                                                        expecting_, fields_.size(), fields_.size() == 1 ? "" : "s"),
                                            value_.end_position()));
        }
    } else {
        return fail(invalid_type(value_, expecting_));
    }
    for (Field& f : fields_) {
        if (f.seen) continue;
        if (f.required)
            return fail(error_with_position(fmt::format("missing field `{}`", f.name), value_.end_position()));
        if (f.absent) f.absent();
    }
    return {};
}

}  // namespace fennimar_utils::json
