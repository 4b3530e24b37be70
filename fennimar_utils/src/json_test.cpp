/*
 * Exercises JSON reading and writing through small sample records whose readers describe their
 * fields to a RecordReader and return the status of finish(). Text goes through parse, parse_json
 * or parse_record, while read_record takes values that nlohmann has already parsed, so its errors
 * carry no line and column. Expected messages are compared as whole strings in most tests, so a
 * change of wording, field order or column counting shows up here. The later tests go through real
 * files in temporary directories, covering layout, permissions, chained errors and writers killed
 * halfway.
 */
#include "fennimar_utils/json.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/deep_json.hpp"
#include "support/temp_home.hpp"

// Test records live in their own namespace: their readers are found by ADL.
namespace rec {
using fennimar_utils::Status;
namespace json = fennimar_utils::json;

// Serves as the nested record and, having both a reader and a writer, as the one for file round
// trips. The 16-bit port gives the range check a small bound: 65535 is accepted and 70000 is
// refused as u16.
struct Inner {
    std::uint16_t port = 0;
    std::string host;
};
// The order of these calls is also the order of the array form, so `[2,"b"]` reads as port 2 and
// host "b".
Status read_json(const json::Value& v, Inner& x) {
    json::RecordReader r(v, "struct Inner");
    r.required("port", x.port);
    r.required("host", x.host);
    return r.finish();
}
// Takes ordered_json so that keys are written in the order assigned here. A plain nlohmann::json
// would sort them and put host before port, which the exact-format test would reject.
void to_json(nlohmann::ordered_json& j, const Inner& x) {
    j = nlohmann::ordered_json::object();
    j["port"] = x.port;
    j["host"] = x.host;
}

enum class Mode { Fast, Safe };

// Mixes the supported field kinds in one record. The member initializers matter: they are the
// values left when a defaulted or custom field is absent, such as "base" for network.
struct Settings {
    std::string network = "base";
    std::optional<std::string> cold_wallet;
    std::uint64_t gas_limit = 0;
    bool auto_connect = true;
    std::vector<std::string> models;
    std::map<std::string, std::int32_t> weights;
    std::optional<Inner> inner;
    nlohmann::json extra;
    Mode mode = Mode::Fast;
};
// Nine fields are declared, and that count and order are visible in the errors and the array form:
// `["main","0xabc",7]` fills network, cold_wallet and gas_limit. Adding or moving a call here
// changes the "9 elements" message and the positional cases.
Status read_json(const json::Value& v, Settings& s) {
    json::RecordReader r(v, "struct Settings");
    r.defaulted("network", s.network);
    // An optional field takes null as absent, while a defaulted one may be left out but rejects
    // null unless its own type can hold it, as extra does.
    r.optional("cold_wallet", s.cold_wallet);
    r.required("gas_limit", s.gas_limit);
    r.defaulted("auto_connect", s.auto_connect);
    r.defaulted("models", s.models);
    r.defaulted("weights", s.weights);
    r.optional("inner", s.inner);
    r.defaulted("extra", s.extra);
    // The enum goes through a callback because its spellings must be listed. With
    // Presence::Optional a missing key leaves Mode::Fast in place; a string outside the list gives
    // the "unknown variant" error naming both choices.
    r.custom("mode", json::Presence::Optional, [&s](const json::Value& m) {
        return json::read_enum(m, s.mode, {{"fast", Mode::Fast}, {"safe", Mode::Safe}});
    });
    return r.finish();
}

struct Strict {
    int a = 0;
    int b = 0;
};
// The fallback 7 is passed to the reader and differs on purpose from the member's initial 0, so a
// test can tell which one was applied. Denying unknown fields turns a stray key into an error
// instead of skipping it.
Status read_json(const json::Value& v, Strict& s) {
    json::RecordReader r(v, "struct Strict");
    r.required("a", s.a).defaulted("b", s.b, 7).deny_unknown_fields();
    return r.finish();
}
struct Aliased {
    std::string box;
    std::optional<std::string> to;
};
// Each alias belongs to the field declared just before it in the chain. Both spellings fill the
// same field, so giving both counts as a duplicate, reported under the main name.
Status read_json(const json::Value& v, Aliased& s) {
    json::RecordReader r(v, "struct Aliased");
    r.required("box", s.box).alias("box_id").optional("to", s.to).alias("destination");
    return r.finish();
}

// A single field is enough to check the singular "1 element" in the length error.
struct One {
    int id = 0;
};
Status read_json(const json::Value& v, One& s) {
    json::RecordReader r(v, "struct One");
    r.required("id", s.id);
    return r.finish();
}
}  // namespace rec

namespace fennimar_utils::json {
namespace {

namespace stdfs = std::filesystem;
using rec::Settings;
using vtn::testing::TempDir;

// Gives a fixed marker on success, so a table case that unexpectedly parses shows up as a plain
// string mismatch and error() is not read from a successful result.
std::string error_of(std::string_view text) {
    const auto r = parse_record<Settings>(text);
    if (r) return "<ok>";
    return *r.error().message;
}

// The name is used only to label a failed comparison; input and error are the actual test data.
struct ErrorCase {
    const char* name;
    const char* input;
    const char* error;
};

TEST(JsonReadTest, ErrorTable) {
    // Columns count from 1 and point at the last character read when the error is raised: the end
    // of a scalar or repeated key, the opening bracket of a wrong container, or the closing one
    // for a missing field. In `{"gas_limit":"5"}` the string ends at column 16. For a short array
    // the length is the index of the missing required field, not the element count: `["main"]`
    // reports 2 because cold_wallet at index 1 may be absent and gas_limit at index 2 may not.
    const ErrorCase cases[] = {
        {"duplicate known key", R"({"gas_limit": 5, "gas_limit": 6})", "duplicate field `gas_limit` at line 1 column 28"},
        {"missing required", "{}", "missing field `gas_limit` at line 1 column 2"},
        {"null for defaulted", R"({"gas_limit":1,"network":null})", "invalid type: null, expected a string at line 1 column 29"},
        {"string for u64", R"({"gas_limit":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 16"},
        {"negative for u64", R"({"gas_limit":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 15"},
        {"fraction for u64", R"({"gas_limit":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
        {"whole float for u64", R"({"gas_limit":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 16"},
        {"too large for u64", R"({"gas_limit":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
        {"too large for i32 in a map", R"({"gas_limit":1,"weights":{"a":2147483648}})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 40"},
        {"integer for bool", R"({"gas_limit":1,"auto_connect":1})", "invalid type: integer `1`, expected a boolean at line 1 column 31"},
        {"map for sequence", R"({"gas_limit":1,"models":{}})", "invalid type: map, expected a sequence at line 1 column 25"},
        {"sequence for map", R"({"gas_limit":1,"weights":[]})", "invalid type: sequence, expected a map at line 1 column 26"},
        {"wrong element", R"({"gas_limit":1,"models":["a",true]})", "invalid type: boolean `true`, expected a string at line 1 column 33"},
        {"nested range", R"({"gas_limit":1,"inner":{"port":70000,"host":"h"}})",
         "invalid value: integer `70000`, expected u16 at line 1 column 36"},
        {"nested missing", R"({"gas_limit":1,"inner":{"port":1}})", "missing field `host` at line 1 column 33"},
        {"nested wrong kind", R"({"gas_limit":1,"inner":"x"})", "invalid type: string \"x\", expected struct Inner at line 1 column 26"},
        {"record from string", R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {"record from null", "null", "invalid type: null, expected struct Settings at line 1 column 4"},
        {"first error in input order", R"({"auto_connect":1,"gas_limit":"x"})",
         "invalid type: integer `1`, expected a boolean at line 1 column 17"},
        {"type error before a later duplicate", R"({"gas_limit":1,"network":2,"gas_limit":1})",
         "invalid type: integer `2`, expected a string at line 1 column 26"},
        {"positions over lines", "{\n  \"gas_limit\": true\n}", "invalid type: boolean `true`, expected u64 at line 2 column 19"},
        {"positional missing required", R"(["main"])",
         "invalid length 2, expected struct Settings with 9 elements at line 1 column 8"},
        {"positional too many", R"(["m",null,1,true,[],{},null,null,"fast",0])",
         "invalid length 10, expected fewer elements in array at line 1 column 41"},
        {"positional null for defaulted", R"([null,null,1])", "invalid type: null, expected a string at line 1 column 5"},
        {"unknown variant", R"({"gas_limit":1,"mode":"slow"})", "unknown variant `slow`, expected `fast` or `safe` at line 1 column 28"},
        {"escaped string described", R"({"gas_limit":"a\"b\n"})",
         "invalid type: string \"a\\\"b\\n\", expected u64 at line 1 column 21"},
    };
    // EXPECT keeps going after a mismatch, so one run lists every failing case by name.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.name;
}

// Checks that aliases share one slot with the main name, that key matching is case-sensitive, and
// that arrays may stop early only where the remaining fields can be absent. `{"Box":"b"}` fails as
// a missing `box` because the unknown key itself is ignored.
TEST(JsonReadTest, AliasesAndShortArrays) {
    struct Case {
        const char* input;
        const char* want;  // "box|to" on success, else the error
    };
    const Case cases[] = {
        {R"({"box_id":"b","destination":"d"})", "b|d"},
        {R"({"box":"b","to":null})", "b|-"},
        {R"({"box":"b","box_id":"c"})", "duplicate field `box` at line 1 column 19"},
        {R"({"destination":"d","to":"e","box":"b"})", "duplicate field `to` at line 1 column 23"},
        {R"({"Box":"b"})", "missing field `box` at line 1 column 11"},
        {R"(["b","d"])", "b|d"},
        {R"([])", "invalid length 0, expected struct Aliased with 2 elements at line 1 column 2"},
        {R"(["b","d",1])", "invalid length 3, expected fewer elements in array at line 1 column 10"},
    };
    for (const auto& c : cases) {
        const auto r = parse_record<rec::Aliased>(c.input);
        // Folds success and failure into one string so both fit the same table. A "-" marks an
        // absent `to`, which keeps `b|-` distinct from an empty string.
        const std::string got = r ? r->box + "|" + r->to.value_or("-") : *r.error().message;
        EXPECT_EQ(got, c.want) << c.input;
    }
    const auto one = parse_record<rec::One>("[]");
    ASSERT_FALSE(one);
    EXPECT_EQ(*one.error().message, "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

TEST(JsonReadTest, AcceptedForms) {
    // Only the required field is given, so every other value checked below must come from the
    // member initializers.
    const auto minimal = parse_record<Settings>(R"({"gas_limit": 5})");
    // ASSERT leaves the test here on failure, before the result is dereferenced below.
    ASSERT_TRUE(minimal) << minimal.error().to_string();
    EXPECT_EQ(minimal->network, "base");
    EXPECT_EQ(minimal->gas_limit, 5u);
    EXPECT_TRUE(minimal->auto_connect);
    EXPECT_FALSE(minimal->cold_wallet);

    // Null and absent are the same for optional fields; unknown keys (even
    // repeated, even deeply nested) are ignored.
    const auto full = parse_record<Settings>(R"({
      "zz": 1, "zz": {"deep": [[[{"a": null}]]]},
      "network": "sol", "cold_wallet": null, "gas_limit": 18446744073709551615,
      "auto_connect": false, "models": ["a", "b"], "weights": {"x": -2147483648, "y": 1, "x": 3},
      "inner": {"host": "h", "port": 65535}, "extra": {"any": [1, "two", null]}, "mode": "safe"})");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->network, "sol");
    EXPECT_FALSE(full->cold_wallet);
    // This is 2^64 - 1, the largest u64. One more would be parsed as a floating point number and
    // refused, as the error table shows.
    EXPECT_EQ(full->gas_limit, 18446744073709551615u);
    EXPECT_FALSE(full->auto_connect);
    EXPECT_EQ(full->models, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(full->weights, (std::map<std::string, std::int32_t>{{"x", 3}, {"y", 1}}));  // last wins in maps
    ASSERT_TRUE(full->inner);
    EXPECT_EQ(full->inner->port, 65535);
    // Compares parsed values rather than text, so spacing in the input has no influence.
    EXPECT_EQ(full->extra, nlohmann::json::parse(R"({"any": [1, "two", null]})"));
    EXPECT_EQ(full->mode, rec::Mode::Safe);

    // Positional form: fields in declaration order, missing trailing ones absent.
    const auto pos = parse_record<Settings>(R"(["main", "0xabc", 7])");
    ASSERT_TRUE(pos) << pos.error().to_string();
    EXPECT_EQ(pos->network, "main");
    EXPECT_EQ(pos->cold_wallet, "0xabc");
    EXPECT_EQ(pos->gas_limit, 7u);
    // The array ended after three elements, so this true is the default and not something read.
    EXPECT_TRUE(pos->auto_connect);

    // A record type is not required at the top level, and each element picks its own form: the
    // first is an object, the second a positional array.
    const auto list = parse_record<std::vector<rec::Inner>>(R"([{"port":1,"host":"a"},[2,"b"]])");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[1].host, "b");
}

TEST(JsonReadTest, DefaultsAndUnknownFieldPolicy) {
    // The key b is absent, so 7 must come from the reader's fallback rather than from the member's
    // 0.
    EXPECT_EQ(parse_record<rec::Strict>(R"({"a":1})")->b, 7);
    EXPECT_EQ(*parse_record<rec::Strict>(R"({"a":1,"c":2})").error().message,
              "unknown field `c`, expected `a` or `b` at line 1 column 10");
    // The value is one above the i32 maximum of 2147483647. It is still an integer, so the message
    // says "invalid value" and not "invalid type".
    EXPECT_EQ(*parse_record<rec::Strict>(R"({"a":2147483648})").error().message,
              "invalid value: integer `2147483648`, expected i32 at line 1 column 15");
}

// Both fields below are wrong, but only the first one met is reported. Here that follows the
// container's key order, not the order the reader declares or the order written in the
// initializer.
TEST(JsonReadTest, ParsedValuesReportInKeyOrderWithoutPositions) {
    // nlohmann::json holds its keys sorted: "auto_connect" < "gas_limit".
    nlohmann::json j = {{"gas_limit", "x"}, {"auto_connect", 1}};
    EXPECT_EQ(*read_record<Settings>(j).error().message, "invalid type: integer `1`, expected a boolean");
    EXPECT_EQ(*read_record<Settings>(nlohmann::json::object()).error().message, "missing field `gas_limit`");
    // A null inside an already parsed value is treated as absent for an optional field, just as in
    // text.
    const auto ok = read_record<Settings>(nlohmann::json{{"gas_limit", 3}, {"cold_wallet", nullptr}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->gas_limit, 3u);
    // The ordered flavour of the nlohmann type is accepted by the same function.
    nlohmann::ordered_json o = {{"gas_limit", -4}};
    EXPECT_EQ(*read_record<Settings>(o).error().message, "invalid value: integer `-4`, expected u64");
}

TEST(JsonParseTest, DepthLimit) {
    // Builds n arrays inside each other: n = 2 gives `[[]]`. The nth opening bracket therefore
    // sits at column n.
    const auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    const auto deep = parse(nested(kMaxDepth + 1));
    ASSERT_FALSE(deep);
    // Column 129 is the bracket that goes one level too deep, which pins kMaxDepth to 128.
    EXPECT_EQ(*deep.error().message, "recursion limit exceeded at line 1 column 129");

    // An already-parsed value gets the same limit.
    nlohmann::json j = nlohmann::json::array();
    // The starting empty array is already one level, so kMaxDepth wraps produce kMaxDepth + 1
    // levels, the smallest depth that must fail.
    for (std::size_t i = 0; i < kMaxDepth; ++i) j = nlohmann::json::array({j});
    EXPECT_EQ(*Value::from_nlohmann(j).error().message, "recursion limit exceeded");

    // Every entry point, at the limit and far beyond it: refused without recursing.
    for (const std::size_t depth : vtn::testing::kDepths) {
        SCOPED_TRACE(depth);
        const bool allowed = depth <= kMaxDepth;
        const std::string text = vtn::testing::object_of_depth(R"("gas_limit": 7)", depth);
        // A view into text, not a copy, so text has to outlive it. It feeds the byte overload the
        // same document as the string one.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // The first bracket is level 2, so level kMaxDepth + 1 opens kMaxDepth - 1 columns after it.
        const std::string too_deep =
            "recursion limit exceeded at line 1 column " + std::to_string(text.find('[') + 1 + kMaxDepth - 1);
        // With a limit of 128 and the first bracket at column c, the expected error column is c +
        // 127: find() counts from 0, hence the + 1, and level 129 opens 127 columns after level 2.
        const auto value = parse(text);
        const auto tree = parse_json(text);
        const auto from_bytes = parse_json(bytes);
        const auto record = parse_record<rec::Settings>(text);
        EXPECT_EQ(value.has_value(), allowed);
        EXPECT_EQ(tree.has_value(), allowed);
        EXPECT_EQ(from_bytes.has_value(), allowed);
        EXPECT_EQ(record.has_value(), allowed);
        if (allowed) {
            EXPECT_EQ(record->gas_limit, 7u);
            EXPECT_EQ(*tree, *from_bytes);
            EXPECT_EQ(tree->at("gas_limit"), 7);
            // The checks below read error(), which applies only to the refused depths.
            continue;
        }
        EXPECT_EQ(*value.error().message, too_deep);
        EXPECT_EQ(*tree.error().message, too_deep);
        EXPECT_EQ(*from_bytes.error().message, too_deep);
        EXPECT_EQ(*record.error().message, too_deep);
    }
}

// A values limit counts every value built (scalars, arrays, objects, the
// root): a document with exactly as many parses through every entry point,
// one more is refused where it passes the limit, building no further.
TEST(JsonParseTest, ValuesLimit) {
    // The seven are the root object, 7, the tags array, its three items "a", {} and [], and
    // "base". Keys are not counted.
    const std::string text = R"({"gas_limit": 7, "tags": ["a", {}, []], "network": "base"})";  // 7 values
    // Covers the exact fit, one too few, and a limit that the root alone uses up. The explicit
    // std::size_t gives the list elements one type matching Limits.
    for (const std::size_t limit : {std::size_t{7}, std::size_t{6}, std::size_t{1}}) {
        SCOPED_TRACE(limit);
        const Limits limits{.values = limit};
        const auto value = parse(text, limits);
        const auto tree = parse_json(text, limits);
        const auto record = parse_record<rec::Settings>(text, limits);
        if (limit == 7) {
            ASSERT_TRUE(value && tree && record);
            EXPECT_EQ(tree->at("tags").size(), 3u);
            EXPECT_EQ(record->gas_limit, 7u);
            continue;
        }
        // This message names the limit but no line or column, unlike the depth error.
        const std::string says = "more than " + std::to_string(limit) + " values";
        ASSERT_FALSE(value);
        ASSERT_FALSE(tree);
        ASSERT_FALSE(record);
        EXPECT_EQ(*value.error().message, says);
        EXPECT_EQ(*tree.error().message, says);
        EXPECT_EQ(*record.error().message, says);
    }
    // With no limit named, a document of a million tiny items parses as before.
    std::string many = "[";
    for (int i = 0; i < 1'000'000; ++i) many += "{},";
    // Overwrites the last comma, so two items would turn from `[{},{},` into `[{},{}]`. Without it
    // the text would end in a comma with the array still open.
    many.back() = ']';
    EXPECT_EQ(parse_json(many)->size(), 1'000'000u);
}

// Parse errors may end up in logs, so they must not carry document content. Each input is broken
// in a different way while holding the marker word `hunter2`.
TEST(JsonParseTest, SyntaxErrorsNeverQuoteTheInput) {
    const char* inputs[] = {
        R"({"passphrase": "hunter2)",          // unterminated string
        R"({"passphrase": hunter2})",           // invalid literal
        "{\"passphrase\": \"hunter2\x01\"}",    // control character
        "{\"passphrase\": \"hunter2\xff\"}",    // invalid UTF-8
        R"({"passphrase": "hunter2"} hunter2)", // trailing text
        R"({"passphrase": "hunter2",})",        // trailing comma
        R"([1e99999, "hunter2"])",              // number overflow
        R"({"hunter2": 1 "x": 2})",
    };
    for (const char* in : inputs) {
        const auto r = parse(in);
        ASSERT_FALSE(r) << in;
        const std::string& m = *r.error().message;
        EXPECT_EQ(m.find("hunter2"), std::string::npos) << m;
        // nlohmann's own syntax messages include a "last read" clause that echoes the offending
        // token; its absence shows that the clause is cut out before the message is returned.
        EXPECT_EQ(m.find("last read"), std::string::npos) << m;
        EXPECT_EQ(m.find("99999"), std::string::npos) << m;
    }
    EXPECT_EQ(*parse(R"({"a": tru})").error().message,
              "[json.exception.parse_error.101] parse error at line 1, column 10: syntax error while parsing value - "
              "invalid literal");
    EXPECT_EQ(*parse(R"({"a": 1,})").error().message,
              "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing object key - "
              "unexpected '}'; expected string literal");
    // An overflowing number gets its own wording with a position, because the library's message
    // would quote the digits. Column 8 is the last digit of `1e99999`.
    EXPECT_EQ(*parse(R"([1e99999])").error().message, "number out of range at line 1 column 8");
    // Input with no value at all is an error, not null or an empty result.
    EXPECT_FALSE(parse(""));
    EXPECT_FALSE(parse("  "));
}

TEST(JsonParseTest, ValuesKeepOrderDuplicatesAndPositions) {
    const auto v = parse("{\"b\": 1, \"a\": [true, -2, 2.5], \"b\": \"x\"}");
    ASSERT_TRUE(v);
    // Three members for two distinct keys: the Value type keeps both "b" entries, and find() picks
    // the later one.
    ASSERT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->members()[0].key, "b");
    EXPECT_EQ(v->members()[1].key, "a");
    EXPECT_EQ(v->find("b")->as_string(), "x");  // last wins
    // A position marks the last character of a value: `-2` occupies columns 22 and 23. The end
    // position of the root is likewise its closing brace at column 40.
    EXPECT_EQ(v->members()[1].value.items()[1].position(), (Position{1, 23}));
    EXPECT_EQ(v->end_position(), (Position{1, 40}));
    // The nlohmann tree cannot hold a key twice, so the duplicate collapses here and the later
    // value remains.
    EXPECT_EQ(parse_json("{\"b\": 1, \"b\": 2}")->at("b"), 2);
    EXPECT_EQ(v->members()[1].value.items()[2].describe(), "floating point `2.5`");
    EXPECT_EQ(Value::floating(1e20).describe(), "floating point `1e20`");
    EXPECT_EQ(Value::string("\t\x01").describe(), "string \"\\t\\u{1}\"");
}

TEST(JsonWriteTest, PrettyFormatIsExact) {
    TempDir d;
    // The test does not create "sub", so a successful write also shows that missing parent
    // directories are made.
    const auto p = d.path() / "sub" / "inner.json";
    ASSERT_TRUE(write_json_to_file(p, rec::Inner{8080, "h"}));
    // Declaration order (port before host), two spaces, no final newline.
    EXPECT_EQ(*fs::read_file_to_string(p), "{\n  \"port\": 8080,\n  \"host\": \"h\"\n}");
    EXPECT_EQ(read_json_from_file<rec::Inner>(p)->port, 8080);

    // Values built by handlers (nlohmann::json) keep their sorted keys.
    ASSERT_TRUE(write_json_to_file(p, nlohmann::json{{"z", 1}, {"a", {1, 2}}, {"e", nlohmann::json::object()}}));
    EXPECT_EQ(*fs::read_file_to_string(p), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"z\": 1\n}");

    EXPECT_EQ(to_compact(nlohmann::ordered_json{{"z", 1}, {"a", nullptr}}), R"({"z":1,"a":null})");
    // An empty optional is written as an explicit null instead of dropping its key.
    std::optional<int> none;
    EXPECT_EQ(to_compact(nlohmann::ordered_json{{"o", none}, {"p", std::optional<int>(3)}}), R"({"o":null,"p":3})");
    // The compact writer replaces an invalid byte with U+FFFD, whose UTF-8 form is EF BF BD.
    // Writing a file is stricter: the same kind of string makes write_json_to_file fail.
    EXPECT_EQ(to_compact(nlohmann::json("bad\xff")), "\"bad\xef\xbf\xbd\"");
}

TEST(JsonWriteTest, SecretJsonIs0600) {
    TempDir d;
    const auto p = d.path() / "key.json";
    ASSERT_TRUE(write_secret_json_to_file(p, rec::Inner{1, "k"}));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions: read and
    // write for the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each layer puts its own clause in front and joins it with " || ", so a message reads from the
// outermost action to the root cause.
TEST(JsonFileTest, FailureMessagesChainThePartsClauses) {
    TempDir d;
    const auto missing = d.path() / "missing.json";
    const auto a = read_json_from_file<rec::Inner>(missing);
    // A file that cannot be read passes on the reader's message unchanged, without a JSON clause
    // in front.
    EXPECT_EQ(*a.error().message, *fs::read_file_to_string(missing).error().message);

    const auto bad = d.path() / "bad.json";
    ASSERT_TRUE(fs::write_string_to_file(bad, "{\"port\": 1,"));
    const auto b = read_json_from_file<rec::Inner>(bad);
    // Only the beginning is compared because the tail is the library's own syntax text.
    EXPECT_TRUE(b.error().message->starts_with("could not parse JSON from file `" + bad.string() +
                                               "` || could not parse JSON string || [json.exception.parse_error.101]"))
        << *b.error().message;

    ASSERT_TRUE(fs::write_string_to_file(bad, "{\"port\": 1}"));
    EXPECT_EQ(*read_json_from_file<rec::Inner>(bad).error().message,
              "could not parse JSON from file `" + bad.string() +
                  "` || could not parse JSON string || missing field `host` at line 1 column 11");

    // A directory already occupying the target path makes the write fail. The system's reason at
    // the end of the message is left unchecked.
    stdfs::create_directory(d.path() / "dir");
    const auto w = write_json_to_file(d.path() / "dir", rec::Inner{});
    const std::string dir = (d.path() / "dir").string();
    EXPECT_TRUE(w.error().message->starts_with("could not write JSON to file `" + dir + "` || could not write file `" +
                                               dir + "` || "))
        << *w.error().message;

    // The byte 0xff is not valid UTF-8, so nlohmann refuses to serialize the string with its type
    // error 316.
    const auto s = write_json_to_file(d.path() / "x.json", rec::Inner{1, "bad\xff"});
    EXPECT_TRUE(s.error().message->starts_with("could not serialize to pretty JSON || [json.exception.type_error.316]"))
        << *s.error().message;
    // Serialization must finish before the target is touched, so a value that cannot be serialized
    // leaves no file behind.
    EXPECT_FALSE(fs::file_exists(d.path() / "x.json"));
}

// A writer killed at a random moment never leaves a file that does not parse.
TEST(JsonFileTest, KilledWriterLeavesAWholeFile) {
    TempDir d;
    const auto p = d.path() / "state.json";
    // A large record keeps each write busy for longer, which raises the chance that the kill lands
    // in the middle of one.
    const std::vector<std::string> large(20000, "some text to make the record large");
    const std::vector<std::string> small{"small"};
    // Puts a whole file in place before the first fork, so even a child killed before its first
    // write leaves something to read.
    ASSERT_TRUE(write_json_to_file(p, small));
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The deadline far exceeds the longest wait in the parent (190 ms), so the child
            // should still be writing when killed. It also stops the child eventually if the
            // parent dies first.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                // Alternates large and small, starting with large, so a leftover tail or a cut-off
                // file would match neither. _exit ends the child without running exit handlers or
                // flushing stdio buffers copied from the parent; code 2 marks a failed write.
                if (!write_json_to_file(p, i % 2 ? small : large)) ::_exit(2);
            }
            ::_exit(0);
        }
        // The waits are 30, 70, 110, 150 and 190 ms, so the kill falls at a different point of the
        // writing loop in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 40 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaps the child and makes sure it is gone before the file is read, so no write can still
        // be running during the check.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that exited by itself, with 0 or 2, was not interrupted and the round would
        // prove nothing about a killed writer.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own: " << status;
        const auto got = read_json_from_file<std::vector<std::string>>(p);
        ASSERT_TRUE(got) << got.error().to_string();
        // Either complete version is acceptable, since the kill may fall before or after a
        // replacement. Only the element count is printed, as the large record would flood the
        // output.
        EXPECT_TRUE(*got == small || *got == large) << got->size();
    }
}

// The same at the file layer, where nothing but the write itself runs in the
// loop (an in-place writer fails this one nearly every round).
TEST(JsonFileTest, KilledRawWriterLeavesAWholeFile) {
    TempDir d;
    const auto p = d.path() / "state.json";
    // Serialized once before the loop, so the child spends its time writing and the kill is far
    // more likely to hit a write than a conversion.
    const std::string large = to_pretty(nlohmann::json(std::vector<std::string>(200000, "some text to make it large")));
    const std::string small = "[\n  \"small\"\n]";
    ASSERT_TRUE(fs::write_string_to_file(p, small));
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
                // As above, the first pass writes the large text, and a failed write ends the
                // child with code 2, which the parent's signal check then reports.
                if (!fs::write_string_to_file(p, i % 2 ? small : large)) ::_exit(2);
            }
            ::_exit(0);
        }
        // Waits of 20, 45, 70, 95 and 120 ms spread the kills over different stages of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 25 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer stopped on its own: " << status;
        const auto text = fs::read_file_to_string(p);
        ASSERT_TRUE(text);
        // Compares the raw bytes with both versions, which catches truncation as well as a mix of
        // the two. The size printed on failure hints at how far the write got.
        EXPECT_TRUE(*text == small || *text == large) << "round " << round << ": " << text->size() << " bytes";
        EXPECT_TRUE(parse(*text));
    }
}

}  // namespace
}  // namespace fennimar_utils::json
