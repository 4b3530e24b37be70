#include "local/tools/tool_helpers.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include <fmt/format.h>

#include "support/fake_backend.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

TEST(ToolHelpers, StringArgTrimsAndNamesWhatIsMissing) {
    const json args = json::parse(R"({"a": "  a b  ", "blank": "   ", "n": 3})");
    EXPECT_EQ(string_arg(args, "a"), "a b");
    for (const char* name : {"blank", "n", "missing"}) {
        const auto failed = string_arg(args, name);
        ASSERT_FALSE(failed) << name;
        EXPECT_EQ(failed.error(), (agent::ToolFailure{agent::FailureKind::InvalidArguments,
                                                      fmt::format("`{}` is required", name)}));
    }
    EXPECT_EQ(schema(json::object(), {"b", "a"}).dump(), R"({"properties":{},"required":["b","a"],"type":"object"})");
}

TEST(ToolHelpers, ResultsWithMetadataOrAnImage) {
    EXPECT_EQ(tool_output_with_metadata("hello", json{{"files", json::array()}}).joined_text(),
              R"({"files":[],"text":"hello"})");
    EXPECT_EQ(tool_output_with_metadata("hello", json{{"text", "old"}}).joined_text(), R"({"text":"hello"})");
    EXPECT_EQ(tool_output_with_metadata("hello", json::array({1})).joined_text(), "[1]");
    EXPECT_EQ(tool_output_with_metadata("hello", std::nullopt).joined_text(), "hello");

    struct Case {
        std::string bytes;
        const char* mime;
        std::optional<agent::MediaType> type;
    };
    const std::vector<Case> cases = {
        {"\x89PNG\r\n\x1a\nrest", "image/jpeg", agent::MediaType::Png},
        {"\xFF\xD8\xFFrest", "image/png", agent::MediaType::Jpeg},
        {"GIF89a..", "", agent::MediaType::Gif},
        {"RIFF1234WEBPVP8", "", agent::MediaType::Webp},
        {"????", "image/webp", agent::MediaType::Webp},
        {"????", "image/bmp", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = tool_output_with_image("t", c.mime, c.bytes, json{{"k", 1}});
        ASSERT_NE(result.first_image(), nullptr);
        EXPECT_EQ(result.first_image()->media_type, c.type) << c.mime;
        EXPECT_EQ(*result.structured(), (json{{"k", 1}}));
    }
}

TEST(ToolHelpers, EncodesQueryPaths) {
    EXPECT_EQ(encode_query_path("a b/c-d.e_f~é"), "a%20b/c-d.e_f%7E%C3%A9");
    EXPECT_EQ(encode_query_path(""), "");
}

TEST(ToolHelpers, TimeZoneNameFromTheEnvironmentFileOrLink) {
    vtn::testing::TempDir dir;
    const auto file = dir.path() / "timezone";
    const auto link = dir.path() / "localtime";
    {
        vtn::testing::ScopedEnv tz("TZ", " :Europe/Paris ");
        EXPECT_EQ(local_timezone_name(file, link), "Europe/Paris");
    }
    vtn::testing::ScopedEnv tz("TZ", nullptr);
    EXPECT_EQ(local_timezone_name(file, link), "UTC");
    std::filesystem::create_symlink("/usr/share/zoneinfo/Europe/Berlin", link);
    EXPECT_EQ(local_timezone_name(file, link), "Europe/Berlin");
    std::ofstream(file) << "  Asia/Tokyo\n";
    EXPECT_EQ(local_timezone_name(file, link), "Asia/Tokyo");
}

TEST(ToolHelpers, ModelQueriesReadTheCloudListAndFallBack) {
    vtn::testing::FakeBackend backend;
    backend.use_as_backend();
    backend.set_chat_models(json::parse(R"([
        {"id": "zero", "context_length": 0}, {"id": "small", "context_length": 8192, "input_modalities": ["text"]},
        {"id": "small", "context_length": 99}, {"id": "seeing", "input_modalities": ["text", "image"]},
        {"id": "blind", "input_modalities": []}, {"id": "odd", "context_length": 1.5}])"));
    const ModelList list = &cloud_model_list;
    struct Case {
        const char* model;
        std::uint64_t context;
        bool image;
    };
    for (const auto& c : std::vector<Case>{{"zero", 131072, true},
                                           {"small", 8192, false},
                                           {"seeing", 131072, true},
                                           {"blind", 131072, false},
                                           {"odd", 131072, true},
                                           {"missing", 131072, true}}) {
        EXPECT_EQ(run_async(model_context_length(list, c.model)), c.context) << c.model;
        EXPECT_EQ(run_async(model_supports_image(list, c.model)), c.image) << c.model;
    }
    // Asked without credentials: the list needs none.
    for (const auto& request : backend.requests()) {
        EXPECT_FALSE(request.header("Cookie")) << request.target;
        EXPECT_FALSE(request.header("Authorization")) << request.target;
    }

    backend.reply("GET", "/api/models", 200, "not json");
    EXPECT_EQ(run_async(model_context_length(list, "small")), 131072u);
    EXPECT_TRUE(run_async(model_supports_image(list, "blind")));
    vtn::testing::ScopedEnv unreachable("VELANTRINE_BACKEND_URL", "http://127.0.0.1:1");
    EXPECT_EQ(run_async(model_context_length(list, "small")), 131072u);
    EXPECT_TRUE(run_async(model_supports_image(list, "blind")));
    EXPECT_EQ(base_url(), "http://127.0.0.1:9300");
}

}  // namespace
}  // namespace velantrine::server::local::tools
