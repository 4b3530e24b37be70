/*
 * Checks how a model's JSON record becomes a list of downloads, and which records are refused. The
 * table tests pass documents straight to plan_from_record with fixed hub origins, so they need no
 * server; accepted plans are flattened by describe into one string per artifact and compared with
 * literals. Refusals are compared by their full message. The last test takes the longer route
 * through materialize_downloads, which first fetches the record from a local fake backend, and so
 * also covers HTTP status, malformed JSON and connection failures.
 */
#include "provider/provisioning/declarations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "provider/provisioning/fixture_test.hpp"

namespace velantrine::server::provider::provisioning {
namespace {

using nlohmann::json;

// Written without a trailing "/": the expected URLs show the separator and, for ModelScope, the
// "/models/" prefix being added while planning.
const HubOrigins kHubs{.huggingface = "https://hf.example", .modelscope = "https://ms.example"};

// One artifact as "url|kind|size|min|sha": kind is "file:NAME", "archive:N" or "torrent".
std::string describe(const DownloadSpec& d) {
    // The branch is picked per alternative at compile time. The last one takes whatever is neither
    // File nor Archive, so a further alternative would compile and print as "torrent" until it
    // gets a branch here.
    std::string kind = std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, DownloadTarget::File>) return "file:" + k.name;
            else if constexpr (std::is_same_v<K, DownloadTarget::Archive>) return "archive:" + std::to_string(k.strip);
            else return "torrent";
        },
        d.target.kind);
    // An absent size or digest prints as "-", which keeps it apart from a declared 0. min_bytes is
    // a plain number and is printed as it stands: a file of 1001 bytes with digest "ab" ends in
    // "|1001|500|ab".
    return d.url + "|" + kind + "|" + (d.size_bytes ? std::to_string(*d.size_bytes) : "-") + "|" +
           std::to_string(d.min_bytes) + "|" + d.sha256.value_or("-");
}

std::vector<std::string> describe(const std::vector<DownloadSpec>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(describe(d));
    return out;
}

TEST(Plan, ResolvesSourcesQuantizationsAndAdapters) {
    struct Case {
        const char* name;
        std::optional<std::string> quantization;
        json document;
        std::vector<std::string> variant;
        std::vector<std::string> base = {};
        std::optional<std::string> checkpoint = std::nullopt;
    };
    // The declared size of 1001 also sets the smallest acceptable length, half of it rounded down:
    // 1001 / 2 = 500. Sources without a size get 1 in the rows below. The "/" after the revision
    // must vanish, giving "resolve/main/a/b.gguf" with single slashes.
    const json hf_a = {{"source", "huggingface"}, {"repo", "org/a"}, {"revision", "main/"},
                       {"files", {{{"path", "a/b.gguf"}, {"size_bytes", 1001}, {"sha256", "ab"}}}}};
    // nlohmann::json reads a brace list as an object when every element is a two-element list
    // starting with a string, and as an array otherwise. The extra brace pairs around a single
    // source or file are what keep "weights" and "files" arrays; dropping one changes the shape of
    // the document.
    const std::vector<Case> cases = {
        {"hub file with a revision ending in '/'", std::nullopt, {{"weights", {hf_a}}, {"active_checkpoint", "ck1"}},
         {"https://hf.example/org/a/resolve/main/a/b.gguf|file:a/b.gguf|1001|500|ab"}, {}, "ck1"},
        {"modelscope path and a leading '/' doubles the slash", std::nullopt,
         {{"weights",
           {{{"source", "modelscope"}, {"repo", "r"}, {"revision", "v1"}, {"files", {{{"path", "/x.bin"}, {"dest", "x.bin"}}}}}}}},
         {"https://ms.example/models/r/resolve/v1//x.bin|file:x.bin|-|1|-"}},
        {"file url without files is named after its last segment", std::nullopt,
         {{"weights", {{{"source", "url"}, {"url", "https://h/dl/model.gguf?download=true"}}}}},
         {"https://h/dl/model.gguf?download=true|file:model.gguf?download=true|-|1|-"}},
        {"directory url with a relative and an absolute file", std::nullopt,
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/dir/"},
             {"files", {{{"path", "/x.bin"}, {"dest", "x.bin"}}, {{"path", "https://cdn/y.bin"}, {"dest", "y.bin"}}}}}}}},
         {"https://h/dir/x.bin|file:x.bin|-|1|-", "https://cdn/y.bin|file:y.bin|-|1|-"}},
        {"strip makes an archive even with a dest", std::nullopt,
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/w.tar"}, {"files", {{{"path", "w.tar"}, {"dest", "d"}, {"strip", 1}}}}}}}},
         {"https://h/w.tar|archive:1|-|1|-"}},
        {"magnet behaves as torrent; uri first", std::nullopt,
         {{"weights", {{{"source", "magnet"}, {"uri", "magnet:?xt=1"}, {"url", "https://h/t.torrent"}}}}},
         {"magnet:?xt=1|torrent|-|1|-"}},
        {"the first quantization is chosen; Q8 is skipped", std::nullopt,
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/q4.gguf"}, {"quantization", "Q4"}},
            {{"source", "url"}, {"url", "https://h/q8.gguf"}, {"quantization", "Q8"}}}}},
         {"https://h/q4.gguf|file:q4.gguf|-|1|-"}},
        {"requested Q8: an unquantized source is used, a broken Q4 one not even checked", "Q8",
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/all.gguf"}}, {{"source", "url"}, {"quantization", "Q4"}}}}},
         {"https://h/all.gguf|file:all.gguf|-|1|-"}},
        {"nothing requested and one source unquantized: only unquantized ones", std::nullopt,
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/a.gguf"}}, {{"source", "url"}, {"url", "https://h/q4"}, {"quantization", "Q4"}}}}},
         {"https://h/a.gguf|file:a.gguf|-|1|-"}},
        {"the empty quantization matches empty and absent", "",
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/a"}, {"quantization", ""}}, {{"source", "url"}, {"url", "https://h/b"}},
            {{"source", "url"}, {"url", "https://h/c"}, {"quantization", "Q4"}}}}},
         {"https://h/a|file:a|-|1|-", "https://h/b|file:b|-|1|-"}},
        {"an adapter goes to variant, the rest to base", std::nullopt,
         {{"weights",
           {{{"source", "url"}, {"url", "https://h/lora.gguf"}, {"role", "adapter"}},
            {{"source", "url"}, {"url", "https://h/base.gguf"}, {"role", "Adapter"}}}},
          {"active_checkpoint", 5}},
         {"https://h/lora.gguf|file:lora.gguf|-|1|-"},
         {"https://h/base.gguf|file:base.gguf|-|1|-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_from_record("org/m", c.quantization, c.document, kHubs);
        ASSERT_TRUE(plan) << plan.error().to_string();
        EXPECT_EQ(describe(plan->variant), c.variant);
        EXPECT_EQ(describe(plan->base), c.base);
        EXPECT_EQ(plan->has_adapter, !c.base.empty());
        // The adapter row gives the number 5 as checkpoint and expects none: a value that is not a
        // string is dropped without failing the plan. The same row shows that roles compare by
        // case, as "Adapter" lands in base.
        EXPECT_EQ(plan->active_checkpoint, c.checkpoint);
    }
}

// Pins the exact wording of refusals, including how a missing quantization prints as None and a
// given one as Some("Q4"). Two different causes share the "declares no weights" message: no source
// at all, and a hub source that is valid but lists no files.
TEST(Plan, DeclarationErrors) {
    struct Case {
        std::optional<std::string> quantization;
        json document;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::nullopt, json::object(), "model 'org/m' declares no weights for quantization None"},
        {"Q4", json::array(), "model 'org/m' declares no weights for quantization Some(\"Q4\")"},
        {std::nullopt, {{"weights", nullptr}}, "parsing weights of 'org/m': invalid type: null, expected a sequence"},
        {std::nullopt, {{"weights", {json::array()}}},
         "parsing weights of 'org/m': invalid length 0, expected struct WeightDeclaration with 8 elements"},
        {std::nullopt, {{"weights", {{{"repo", "r"}}}}}, "parsing weights of 'org/m': missing field `source`"},
        {std::nullopt, {{"weights", {{{"source", "url"}, {"files", {{{"path", "p"}, {"size_bytes", -1}}}}}}}},
         "parsing weights of 'org/m': invalid value: integer `-1`, expected u64"},
        {std::nullopt, {{"weights", {{"url", nullptr, nullptr, nullptr, "https://h/x"}}}}, ""},  // positional form
        {std::nullopt, {{"weights", {{{"source", "huggingface"}, {"repo", "r"}}}}},
         "weight source for 'org/m' is missing repo/revision (registry sources must pin a revision)"},
        {std::nullopt, {{"weights", {{{"source", "huggingface"}, {"repo", "r"}, {"revision", "v"}}}}},
         "model 'org/m' declares no weights for quantization None"},
        {std::nullopt, {{"weights", {{{"source", "url"}, {"url", ""}}}}}, "url weight source for 'org/m' is missing url"},
        {std::nullopt, {{"weights", {{{"source", "url"}, {"url", "https://h/d/"}}}}},
         "url weight source for 'org/m' is a directory ('https://h/d/') but declares no files"},
        {std::nullopt, {{"weights", {{{"source", "url"}, {"url", "https://h/f"}, {"files", {{{"path", "a"}}, {{"path", "b"}}}}}}}},
         "file URL weight source for 'org/m' must declare exactly one file"},
        {std::nullopt, {{"weights", {{{"source", "torrent"}, {"uri", ""}, {"url", "https://h/t"}}}}},
         "torrent weight source for 'org/m' is missing uri/url"},
        {std::nullopt, {{"weights", {{{"source", "HuggingFace"}}}}}, "unknown weight source 'HuggingFace' for 'org/m'"},
    };
    for (const Case& c : cases) {
        auto plan = plan_from_record("org/m", c.quantization, c.document, kHubs);
        // The accepted row gives a source as an array, field by field, with only five of the eight
        // elements; the missing tail is allowed, whereas the empty array in another row is refused
        // for its length.
        if (c.error.empty()) {
            EXPECT_TRUE(plan) << c.document.dump();
            continue;
        }
        ASSERT_FALSE(plan) << c.document.dump();
        EXPECT_EQ(plan.error().message, c.error) << c.document.dump();
    }
}

// Names from the backend become paths: anything that could leave the
// weights directory is refused at planning.
TEST(Plan, FileNamesMustStayInside) {
    // The refused forms include a parent step at the front or further in, an absolute path, an
    // empty or "." component and a backslash. Checking only the start would let "ok/../../x"
    // through.
    for (const char* name : {"../x.gguf", "/abs.gguf", "a//b", "a/./b", "a\\b", "", "ok/../../x"}) {
        const json doc = {{"weights", {{{"source", "url"}, {"url", "https://h/f"}, {"files", {{{"path", "p"}, {"dest", name}}}}}}}};
        auto plan = plan_from_record("org/m", std::nullopt, doc, kHubs);
        ASSERT_FALSE(plan) << name;
        EXPECT_EQ(plan.error().message,
                  fmt::format("weight file name '{}' for 'org/m' must be a relative path inside the weights directory",
                              name));
    }
    EXPECT_TRUE(check_relative_name("dir/a.gguf"));
    // The explicit length keeps the NUL and the "b" in the name; from the bare literal the string
    // would end at the NUL and be "a", a plain relative name.
    EXPECT_FALSE(check_relative_name(std::string("a\0b", 3)));
}

TEST(Plan, FetchesTheBackendRecord) {
    testing::Loop loop;
    vtn::testing::FakeHttpServer backend;
    backend.on("GET", "/api/models/org/ok", [](const testing::Request&) {
        return testing::Response::json_text(200, R"({"weights":[{"source":"url","url":"https://h/m.gguf"}]})");
    });
    backend.on("GET", "/api/models/org/gone", [](const testing::Request&) { return testing::Response::empty(404); });
    backend.on("GET", "/api/models/org/html", [](const testing::Request&) {
        return testing::Response::text(200, "<html>");
    });
    const auto run = [&](std::string base, std::string id) {
        engine::BackendAccess access{.http = loop.client, .base_url = std::move(base)};
        return loop.run(materialize_downloads(access, kHubs, std::move(id), std::nullopt));
    };
    // Two extra slashes after the base URL must be trimmed, or the request would miss the route
    // registered above.
    auto ok = run(backend.base_url() + "//", "org/ok");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(describe(ok->variant), std::vector<std::string>{"https://h/m.gguf|file:m.gguf|-|1|-"});
    EXPECT_EQ(run(backend.base_url(), "org/gone").error().message,
              "model 'org/gone' is not declared by the public API (HTTP 404 Not Found)");
    // Only the start is compared here and below, since the rest comes from the JSON parser or the
    // transport and its wording is not fixed by this code.
    EXPECT_TRUE(run(backend.base_url(), "org/html").error().message->starts_with("parsing model 'org/html': "));
    EXPECT_TRUE(run("http://127.0.0.1:1", "org/x").error().message->starts_with("fetching model 'org/x': "));
}

}  // namespace
}  // namespace velantrine::server::provider::provisioning
