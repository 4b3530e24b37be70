/*
 * Checks the gate with tables of input and expected JSON. The first test fixes what a single
 * record turns into, through stub_message and stub_messages; the second takes stub_message as
 * given and checks which frames apply_frame lets it touch. Records are compared whole, so a stray
 * or missing key fails a case.
 */
#include "local/history_gate.hpp"

#include <gtest/gtest.h>

namespace velantrine::server::local::gate {
namespace {

using nlohmann::json;

// The full shell expected for a tool record. The four arguments are the members carried over from
// the input; the rest is fixed, so a key added to the shell in stub_tool has to be added here too.
json tool_stub(json id, json call, json name, json created) {
    return json{{"id", id},          {"role", "tool"},          {"content", ""},          {"tool_call_id", call},
                {"tool_name", name}, {"tool_calls", nullptr},   {"input_mode", nullptr},  {"speech_artifact_id", nullptr},
                {"image_attachments", json::array()},            {"tool_metadata", nullptr}, {"reasoning", nullptr},
                {"reasoning_len", nullptr},                      {"reasoning_details", nullptr},
                {"prompt_tokens", nullptr},                      {"completion_tokens", nullptr},
                {"total_tokens", nullptr},                       {"created_at", created}};
}

TEST(HistoryGateTest, StubsByRole) {
    const json write_call{{"id", "c1"}, {"function", {{"name", "file_write"}, {"arguments", "{\"path\":\"a\"}"}}}};
    // respond is on the list of calls that keep their arguments, so this call must come back
    // untouched while write_call loses its path.
    const json respond_call{{"id", "c2"}, {"function", {{"name", "respond"}, {"arguments", "{\"text\":\"hi\"}"}}}};
    struct Case {
        const char* what;
        json in, out;
    };
    // The accented letter in the first case takes two bytes, so six bytes of reasoning must give a
    // reasoning_len of 5. Among the tool calls, c3 has no function and stays as it is, while x has
    // no arguments and gains "{}". The plain tool case carries an "extra" key to show that
    // unlisted members are dropped.
    const std::vector<Case> cases{
        {"reasoning counted in characters",
         {{"role", "assistant"}, {"id", "a"}, {"content", "x"}, {"reasoning", "caf\xC3\xA9s"}, {"reasoning_details", 1},
          {"tool_metadata", {{"k", 1}}}, {"image_attachments", {"i1", "i2"}}, {"total_tokens", 9}},
         {{"role", "assistant"}, {"id", "a"}, {"content", "x"}, {"reasoning_len", 5}, {"image_attachments", json::array()},
          {"total_tokens", 9}}},
        {"null reasoning", {{"role", "assistant"}, {"reasoning", nullptr}},
         {{"role", "assistant"}, {"reasoning_len", 0}, {"image_attachments", json::array()}}},
        {"no reasoning", {{"role", "assistant"}}, {{"role", "assistant"}, {"image_attachments", json::array()}}},
        {"tool calls",
         {{"role", "assistant"}, {"tool_calls", {write_call, respond_call, {{"id", "c3"}}, {{"function", {{"name", "x"}}}}}}},
         {{"role", "assistant"},
          {"image_attachments", json::array()},
          {"tool_calls",
           {{{"id", "c1"}, {"function", {{"name", "file_write"}, {"arguments", "{}"}}}}, respond_call, {{"id", "c3"}},
            {{"function", {{"name", "x"}, {"arguments", "{}"}}}}}}}},
        {"tool with an inline site", {{"role", "tool"}, {"content", "big"}, {"tool_metadata", {{"inline_site", nullptr}}}},
         {{"role", "tool"}, {"content", "big"}, {"tool_metadata", {{"inline_site", nullptr}}}}},
        {"tool with a file", {{"role", "tool"}, {"content", "f"}, {"tool_metadata", {{"file_attachment", 1}}}},
         {{"role", "tool"}, {"content", "f"}, {"tool_metadata", {{"file_attachment", 1}}}}},
        {"plain tool output",
         {{"role", "tool"}, {"id", "t"}, {"content", std::string(5000, 'o')}, {"tool_call_id", "c1"}, {"tool_name", "ls"},
          {"created_at", 77}, {"tool_metadata", {{"other", 1}}}, {"extra", true}},
         tool_stub("t", "c1", "ls", 77)},
        {"bare tool record", {{"role", "tool"}}, tool_stub(nullptr, nullptr, nullptr, 0)},
        {"user", {{"role", "user"}, {"content", "hi"}, {"reasoning", "r"}}, {{"role", "user"}, {"content", "hi"}, {"reasoning", "r"}}},
        {"no role", {{"content", "hi"}}, {{"content", "hi"}}},
        {"not an object", "text", "text"},
    };
    // Three checks per case: the record alone, the same record in a list with details hidden, and
    // in a list with details visible, where the input must come back unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(stub_message(c.in), c.out) << c.what;
        EXPECT_EQ(stub_messages({c.in}, false), std::vector<json>{c.out}) << c.what;
        EXPECT_EQ(stub_messages({c.in}, true), std::vector<json>{c.in}) << c.what;
    }
}

TEST(HistoryGateTest, FramesStubbedOnlyForHistoryAndDeltaWithoutDetails) {
    const json assistant{{"role", "assistant"}, {"reasoning", "r"}};
    // The expected stub comes from the code under test, so these cases speak for the choice of
    // frames and not for the stub's content.
    const json stubbed = stub_message(assistant);
    struct Case {
        json frame;
        bool details;
        json out;
    };
    // The last four must come back unchanged: details visible, a type other than the two, messages
    // that is an object instead of a list, and no type at all.
    const std::vector<Case> cases{
        {{{"type", "delta"}, {"messages", {assistant}}}, false, {{"type", "delta"}, {"messages", {stubbed}}}},
        {{{"type", "history"}, {"messages", {assistant}}}, false, {{"type", "history"}, {"messages", {stubbed}}}},
        {{{"type", "delta"}, {"messages", {assistant}}}, true, {{"type", "delta"}, {"messages", {assistant}}}},
        {{{"type", "state"}, {"messages", {assistant}}}, false, {{"type", "state"}, {"messages", {assistant}}}},
        {{{"type", "delta"}, {"messages", assistant}}, false, {{"type", "delta"}, {"messages", assistant}}},
        {{{"messages", {assistant}}}, false, {{"messages", {assistant}}}},
    };
    // The cases have no label, so the dumped frame names the one that failed.
    for (const auto& c : cases) EXPECT_EQ(apply_frame(c.frame, c.details), c.out) << c.frame.dump();
}

}  // namespace
}  // namespace velantrine::server::local::gate
