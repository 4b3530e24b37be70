/*
 * Pins the box and media tool tables to fixed expectations: registry positions, text lengths,
 * required lists, declared types and the serialized form. The later tests turn agent arguments
 * into the arguments sent to a box and check which inputs the reader refuses. Most table checks
 * look a tool up by name in a map of pointers into the tables, so a renamed tool makes `at` throw
 * and fails the test. The mapping cases go through the real argument reader first, so aliases and
 * defaults are tested together with the mappings.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "local/tools/box_catalogue.hpp"
#include "local/tools/media_catalogue.hpp"
#include "local/tools/tool_helpers.hpp"
#include "local/tools/tool_list.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;

// Expands inclusive ranges into one flat list: {49, 51} gives 49, 50, 51. The ranges must be
// listed in table order, because the i-th number is later matched with the i-th definition.
std::vector<std::size_t> positions(std::initializer_list<std::pair<std::size_t, std::size_t>> ranges) {
    std::vector<std::size_t> out;
    for (const auto& [first, last] : ranges)
        for (std::size_t i = first; i <= last; ++i) out.push_back(i);
    return out;
}

// The map keeps pointers into the tables, so it relies on both accessors returning storage that
// outlives the call. Box rows are added second and would replace a media tool of the same name.
std::map<std::string, const Definition*> by_name() {
    std::map<std::string, const Definition*> out;
    for (const auto& definition : media_tool_definitions()) out[definition.name] = &definition;
    for (const auto& definition : box_tool_definitions()) out[definition.tool.name] = &definition.tool;
    return out;
}

TEST(BoxMediaCatalogue, StandAtTheirRegistryPositions) {
    const auto rows = registry_rows();
    // These ranges add up to 20 media tools (6 + 3 + 3 + 6 + 2), and the box ranges below to 32
    // (26 + 4 + 2). A tool added to either table needs its range changed here too.
    const auto media = positions({{17, 22}, {49, 51}, {56, 58}, {79, 84}, {100, 101}});
    // Fatal on purpose: the loop indexes the table by position, and a shorter table would be read
    // past its end.
    ASSERT_EQ(media_tool_definitions().size(), media.size());
    // Positions count from 1 while `rows` counts from 0, hence the - 1; the failure message prints
    // the 1-based position.
    for (std::size_t i = 0; i < media.size(); ++i)
        EXPECT_EQ(rows[media[i] - 1].name, media_tool_definitions()[i].name) << media[i];
    const auto box = positions({{23, 48}, {52, 55}, {59, 60}});
    ASSERT_EQ(box_tool_definitions().size(), box.size());
    for (std::size_t i = 0; i < box.size(); ++i)
        EXPECT_EQ(rows[box[i] - 1].name, box_tool_definitions()[i].tool.name) << box[i];
}

TEST(BoxMediaCatalogue, StatedTextLengths) {
    const auto tools = by_name();
    // The definitions are const, and the const operator[] of nlohmann::json requires the key to
    // exist, so only properties that the tool declares may be named here.
    const auto description = [&](const char* tool, const char* property) {
        return tools.at(tool)->parameters["properties"][property]["description"].get<std::string>();
    };
    const std::pair<std::string, std::size_t> cases[] = {
        {tools.at("studio_vectors_video")->description, 512},
        {tools.at("studio_vectors_gif")->description, 401},
        {tools.at("box_key")->description, 90},
        {description("box_key", "keys"), 84},
        {description("studio_generate_image", "references"), 102},
        {description("studio_generate_image", "resolution"), 43},
        {description("studio_generate_image", "aspect_ratio"), 44},
        {description("studio_generate_video", "resolution"), 37},
        {description("studio_generate_video", "aspect_ratio"), 36},
        {description("studio_generate_music", "vocal_language"), 54},
        {description("studio_generate_music", "key_scale"), 42},
        {description("studio_generate_music", "time_signature"), 35},
    };
    // size() counts UTF-8 bytes, not characters, so a character outside ASCII in a description
    // adds two or more to its length.
    for (const auto& [text, length] : cases) EXPECT_EQ(text.size(), length) << text;
}

TEST(BoxMediaCatalogue, RequiredListsKeepTheirOrder) {
    const auto tools = by_name();
    // A braced list of plain strings becomes a JSON array, and arrays compare element by element,
    // so a swapped order fails. A tool with nothing required must still carry an empty array; a
    // missing or null member would not equal json::array().
    const std::pair<const char*, json> cases[] = {
        {"studio_vectors_frame", {"path", "frames"}},
        {"studio_get_job", {"job_id", "kind"}},
        {"studio_video_audio", {"video_path", "tracks"}},
        {"box_click", {"box", "x", "y"}},
        {"box_drag", {"box", "from_x", "from_y", "to_x", "to_y"}},
        {"box_file_edit", {"box", "path", "old_string", "new_string"}},
        {"box_file_mv", {"box", "source", "destination"}},
        {"box_scp", {"box", "direction", "box_path"}},
        {"box_list", json::array()},
        {"studio_list_music_models", json::array()},
    };
    for (const auto& [name, required] : cases) EXPECT_EQ(tools.at(name)->parameters["required"], required) << name;
    // Array properties carry a second required list for their items. json{"audio_path"} is an
    // array of one string, not the string itself.
    EXPECT_EQ(tools.at("studio_video_audio")->parameters["properties"]["tracks"]["items"]["required"],
              json{"audio_path"});
    EXPECT_EQ(tools.at("studio_generate_video")->parameters["properties"]["audio_references"]["items"]["required"],
              json{"path"});
}

TEST(BoxMediaCatalogue, StartAndEndKeepTheirDeclaredTypes) {
    const auto tools = by_name();
    // Takes a JSON pointer so that the same helper reaches top-level properties and those nested
    // under array items. at() throws on a path that does not exist.
    const auto type = [&](const char* tool, const json::json_pointer& at) {
        return tools.at(tool)->parameters.at(at)["type"].get<std::string>();
    };
    // The same names differ in type between tools: the first two take times as strings, the others
    // as numbers. Making them uniform would change what a model is told to send.
    EXPECT_EQ(type("studio_convert_video_to_audio", json::json_pointer("/properties/start")), "string");
    EXPECT_EQ(type("video_watch", json::json_pointer("/properties/end")), "string");
    EXPECT_EQ(type("studio_extract_video", json::json_pointer("/properties/start")), "number");
    EXPECT_EQ(type("studio_video_stitch", json::json_pointer("/properties/segments/items/properties/end")), "number");
    EXPECT_EQ(type("studio_vectors_gif", json::json_pointer("/properties/start")), "number");
    EXPECT_EQ(type("studio_video_audio", json::json_pointer("/properties/tracks/items/properties/start")), "number");
}

TEST(BoxMediaCatalogue, SentWithSortedKeys) {
    const auto tools = by_name();
    // The handler stays empty because only the serialized definition is looked at; nothing calls
    // the tool.
    const agent::Tool tool{"box_file_grep", tools.at("box_file_grep")->description,
                           tools.at("box_file_grep")->parameters, {}};
    // nlohmann::json keeps object keys sorted, so "box" comes before "path" and "required" before
    // "type" however the table was written. The required array is not sorted and keeps its own
    // order.
    const std::string sent = tool.to_openai().dump();
    EXPECT_NE(sent.find(R"("properties":{"box":{"type":"string"},"path":{"description":)"), std::string::npos) << sent;
    EXPECT_NE(sent.find(R"("required":["box","pattern"],"type":"object")"), std::string::npos) << sent;
}

// gtest's ASSERT macros need a function returning void, so a failed read is reported with EXPECT
// and default arguments are returned, which lets the remaining cases run.
BoxFileArgs read(const json& arguments) {
    auto got = read_args<BoxFileArgs>(arguments);
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? *got : BoxFileArgs{};
}

TEST(BoxMappings, ArgumentsOfEachAction) {
    std::map<std::string, const BoxDefinition*> tools;
    for (const auto& definition : box_tool_definitions()) tools[definition.tool.name] = &definition;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* tool;
        const char* action;
        json arguments;
        json sent;
    };
    // Coordinates are cut toward zero (10.9 to 10, -3.7 to -3), clamped to the 64-bit range (1e30
    // to kMax) and 0 when absent. "héllo" is six UTF-8 bytes, encoded as aMOpbGxv. A blank glob
    // root is left out, but " /r " is sent untrimmed. For grep the place comes from `path` and
    // goes out as `root`; a `root` in the arguments is ignored.
    const Case cases[] = {
        {"box_drag", "drag", {{"from_x", 10.9}, {"to_x", -3.7}, {"to_y", 1e30}, {"from_y", -1e30}},
         {{"from_x", 10}, {"from_y", kMin}, {"to_x", -3}, {"to_y", kMax}}},
        {"box_drag", "drag", {{"box", "b"}}, {{"from_x", 0}, {"from_y", 0}, {"to_x", 0}, {"to_y", 0}}},
        {"box_record", "record_start", json::object(), {{"duration_seconds", 600}}},
        {"box_record", "record_start", {{"duration_seconds", 30}}, {{"duration_seconds", 30}}},
        {"box_file_write", "fs_write", {{"path", "/t/a"}, {"content", ""}}, {{"path", "/t/a"}, {"content_base64", ""}}},
        {"box_file_write", "fs_write", {{"path", "a"}, {"content", "héllo"}},
         {{"path", "a"}, {"content_base64", "aMOpbGxv"}}},
        {"box_file_list", "fs_list", {{"path", "/t"}, {"pattern", "*"}}, {{"path", "/t"}}},
        {"box_file_mkdir", "fs_mkdir", {{"path", "d"}}, {{"path", "d"}}},
        {"box_file_delete", "fs_delete", json::object(), {{"path", ""}}},
        {"box_file_mv", "fs_move", {{"source", "a"}, {"destination", "b"}}, {{"from", "a"}, {"to", "b"}}},
        {"box_file_mv", "fs_move", {{"from", "a"}, {"to", "b"}}, {{"from", "a"}, {"to", "b"}}},
        {"box_file_cp", "fs_copy", {{"source", "a"}, {"to", "b"}}, {{"from", "a"}, {"to", "b"}}},
        {"box_file_cpdir", "fs_copy", {{"source", "a"}, {"to", "b"}}, {{"from", "a"}, {"to", "b"}}},
        {"box_file_edit", "fs_edit", {{"path", "f"}, {"old_string", "o"}, {"new_string", "n"}, {"content", "c"}},
         {{"path", "f"}, {"old_string", "o"}, {"new_string", "n"}}},
        {"box_file_glob", "fs_glob", {{"pattern", "*.md"}, {"root", " \t"}}, {{"pattern", "*.md"}}},
        {"box_file_glob", "fs_glob", {{"pattern", "*.md"}, {"root", " /r "}}, {{"pattern", "*.md"}, {"root", " /r "}}},
        {"box_file_grep", "fs_grep", {{"pattern", "x"}, {"path", "   "}, {"root", "/r"}}, {{"pattern", "x"}}},
        {"box_file_grep", "fs_grep", {{"pattern", "x"}, {"path", " /tmp "}}, {{"pattern", "x"}, {"root", " /tmp "}}},
    };
    std::size_t mapped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
        const auto* definition = tools.at(c.tool);
        EXPECT_EQ(definition->tool.handler, "box_action");
        EXPECT_EQ(definition->action, c.action);
        // Fatal because the next line calls through this pointer.
        ASSERT_NE(definition->mapping, nullptr);
        EXPECT_EQ(definition->mapping(read(c.arguments)), c.sent);
    }
    // The cases above name 12 different tools, so with this count every mapped row has at least
    // one case; mapping a further tool fails here until the number is raised.
    for (const auto& definition : box_tool_definitions()) mapped += definition.mapping != nullptr;
    EXPECT_EQ(mapped, 12u);
    EXPECT_EQ(tools.at("box_file_cp")->mapping, tools.at("box_file_cpdir")->mapping);
    // Reading a file has its own handler because its answer depends on the content type, not on a
    // fixed sentence.
    EXPECT_EQ(tools.at("box_file_read")->tool.handler, "box_fs_read");
}

TEST(BoxFileArgsReading, AliasesNullsAndTypes) {
    EXPECT_EQ(read({{"box_id", "b1"}}).box, "b1");
    // Null counts as absent for these optional fields, while `path` and `download` below refuse
    // it.
    EXPECT_EQ(read({{"prompt", nullptr}, {"duration_seconds", nullptr}}).duration_seconds, std::nullopt);
    // The inner parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(read({{"download", true}, {"arguments", {{"k", 1}}}}).arguments, (json{{"k", 1}}));
    // A field and its alias given together are refused even though each is valid alone, and the
    // message names the field, not the alias. A number of the right type but out of range (-1) is
    // an invalid value, while "1" for a number is an invalid type.
    const std::pair<json, std::string> failing[] = {
        {{{"box", "a"}, {"box_id", "b"}}, "duplicate field `box`"},
        {{{"source", "a"}, {"from", "b"}}, "duplicate field `from`"},
        {{{"destination", "a"}, {"to", "b"}}, "duplicate field `to`"},
        {{{"path", nullptr}}, "invalid type"},
        {{{"download", nullptr}}, "invalid type"},
        {{{"duration_seconds", -1}}, "invalid value"},
        {{{"from_x", "1"}}, "invalid type"},
    };
    for (const auto& [arguments, start] : failing) {
        auto got = read_args<BoxFileArgs>(arguments);
        // Fatal because error() may only be read when there is no value.
        ASSERT_FALSE(got) << arguments.dump();
        EXPECT_EQ(got.error().kind, agent::FailureKind::InvalidArguments);
        // Only the start is compared, so the details after it may change freely.
        EXPECT_TRUE(got.error().message.starts_with(start)) << got.error().message;
    }
}

}  // namespace
}  // namespace velantrine::server::local::tools
