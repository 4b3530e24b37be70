/*
 * Checks the system prompt's inputs against real files, a local store opened in a temporary folder
 * and a stubbed backend call. Coroutines are driven through run_async, so the test bodies stay
 * synchronous. Table cases add their input or name to each assertion, so a failure says which row
 * broke. The time zone is state of the whole process, so the date test has to load it again
 * whenever it changes.
 */
#include "local/runtime/prompt_inputs.hpp"

#include <gmock/gmock.h>

#include <fstream>

#include "fennimar_utils/persona/skills.hpp"
#include "local/runtime/services.hpp"
#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local {
namespace {

using nlohmann::json;
using vtn::testing::run_async;

TEST(PromptInputs, DateUnderTheZoneShowsItsOffset) {
    struct Case {
        const char* tz;
        std::time_t at;
        const char* text;
    };
    // 1735689600 is midnight UTC on 1 January 2025. Half an hour earlier, Berlin already reads
    // 00:30 on 1 January. At midnight itself St John's still reads 20:30 on 31 December, and its
    // offset also covers a negative value with minutes.
    const std::vector<Case> cases = {
        {"UTC", 0, "1970-01-01 (+00:00)"},
        {"Europe/Berlin", 1751328000, "2025-07-01 (+02:00)"},          // summer time
        {"Europe/Berlin", 1735689600 - 1800, "2025-01-01 (+01:00)"},   // still 2024 in UTC
        {"America/St_Johns", 1735689600, "2024-12-31 (-03:30)"},
        {"Asia/Kathmandu", 1735689600, "2025-01-01 (+05:45)"},
    };
    for (const auto& c : cases) {
        vtn::testing::ScopedEnv tz("TZ", c.tz);
        // Local time conversion need not notice a changed TZ by itself, so each zone is loaded
        // before date_text runs.
        tzset();
        EXPECT_EQ(prompt::date_text(c.at), c.text) << c.tz;
    }
    // The last ScopedEnv is gone by now; without this reload the C library could keep Kathmandu's
    // rules for later tests in the process.
    tzset();
}

TEST(PromptInputs, PersonaFactsAndTheCodingTest) {
    struct Case {
        const char* persona;
        const char* name;
        bool box;
        bool coding;
        bool avatar;
    };
    // A member of the wrong type counts as absent, and a blank avatar as none. An explicit false
    // for the box wins over a filled box_ids, and an empty box_ids gives no box. Coding needs both
    // the mode and the installed skill, so each is also tried without the other.
    const std::vector<Case> cases = {
        {R"({})", "Assistant", false, false, false},
        {R"({"name": 4, "avatar": "  "})", "Assistant", false, false, false},
        {R"({"name": "Ada", "avatar": "fOX"})", "Ada", false, false, true},
        {R"({"has_computer_use_box": false, "box_ids": ["b"]})", "Assistant", false, false, false},
        {R"({"box_ids": []})", "Assistant", false, false, false},
        {R"({"box_ids": ["b"]})", "Assistant", true, false, false},
        {R"({"mode": "coding", "installed_platform_skills": ["sites"]})", "Assistant", false, false, false},
        {R"({"mode": "chat", "installed_platform_skills": ["coding"]})", "Assistant", false, false, false},
        {R"({"mode": "coding", "installed_platform_skills": ["coding"]})", "Assistant", false, true, false},
    };
    for (const auto& c : cases) {
        const json persona = json::parse(c.persona);
        const auto facts = prompt::persona_facts(persona);
        EXPECT_EQ(facts.name, c.name) << c.persona;
        // No case supplies a role, so even the named persona must get the default one.
        EXPECT_EQ(facts.role, "Assistant") << c.persona;
        EXPECT_EQ(facts.has_computer_use_box, c.box) << c.persona;
        EXPECT_EQ(prompt::is_coding(persona), c.coding) << c.persona;
        EXPECT_EQ(facts.avatar_line.has_value(), c.avatar) << c.persona;
        // "fOX" has to come out in two spellings: capitalised in the sentence and lower case in
        // the picture's path.
        if (c.avatar) {
            EXPECT_THAT(*facts.avatar_line, ::testing::HasSubstr("Your Avatar is Fox,"));
            EXPECT_THAT(*facts.avatar_line, ::testing::HasSubstr("/avatars/fox.jpg"));
        }
    }
}

TEST(PromptInputs, SkillPairsFromTheCatalogueAndCustomSkillFiles) {
    vtn::testing::TempDir dir;
    auto store = *run_async(LocalStore::open(dir.path() / "local.db"));
    const auto folder = dir.path() / "ws" / "p1";
    // Puts the text on disk and records the same relative path as an artifact of p1, so folder and
    // store agree. The temporary ofstream closes at the end of its statement, so the text is
    // written out before the store names it.
    const auto write = [&](const std::string& path, const std::string& text) {
        std::filesystem::create_directories((folder / path).parent_path());
        std::ofstream(folder / path) << text;
        (void)run_async(store->put_artifact(json{{"id", "a-" + path}, {"persona_id", "p1"}, {"path", path}}));
    };
    // Of these three files only poems may count: notes has no description, and the third has one
    // but its path does not start at skills/.
    write("skills/notes/SKILL.md", "no front matter");
    write("skills/poems/SKILL.md", "---\nname: poems\ndescription: Writes poems\n---\nbody");
    write("docs/skills/x/SKILL.md", "---\ndescription: not a skill\n---\n");
    const auto catalogue = fennimar_utils::persona::skills::catalogue();
    ASSERT_FALSE(catalogue.empty());
    // Taking whichever entry comes first keeps the test independent of the catalogue's actual ids.
    const std::string first(catalogue.front().id);
    // The unknown id and the number must be skipped without losing the valid entry beside them.
    const json persona{{"id", "p1"}, {"installed_platform_skills", {first, "no-such-skill", 3}}};
    const auto pairs = run_async(skills::prompt_skill_pairs(store, dir.path() / "ws", persona));
    // Fatal on a mismatch, because the lines below index both entries. The platform skill is
    // expected ahead of the custom one.
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].first, std::string(catalogue.front().name));
    EXPECT_EQ(pairs[1], (NamePair{"poems", "Writes poems"}));
}

TEST(PromptInputs, RosterOnlyForACloudIdentityAndEmptyOnAnyFailure) {
    struct Case {
        const char* name;
        json persona;
        unsigned status;
        json body;
        std::vector<NamePair> roster;
    };
    // Cy stays with an empty role because 1 is not text, while the entry without a name is
    // dropped.
    const json contacts = json::parse(R"({"contacts": [{"name": "Bo", "role": "friend"}, {"name": "Cy", "role": 1}, {"role": "x"}]})");
    const std::vector<Case> cases = {
        {"cloud identity", json{{"id", "p1"}, {"cloud_identity", true}}, 200, contacts, {{"Bo", "friend"}, {"Cy", ""}}},
        {"no cloud identity", json{{"id", "p1"}, {"cloud_identity", "yes"}}, 200, contacts, {}},
        {"status outside 2xx", json{{"id", "p1"}, {"cloud_identity", true}}, 401, contacts, {}},
        {"contacts not an array", json{{"id", "p1"}, {"cloud_identity", true}}, 200, json{{"contacts", 1}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> asked;
        TurnServices services;
        // The coroutine reaches `asked` and `c` through this closure, so `services` must live
        // until run_async returns.
        services.cloud_get = [&](std::string path) -> boost::asio::awaitable<fennimar_utils::Result<cloud::JsonReply>> {
            asked.push_back(path);
            co_return cloud::JsonReply{static_cast<std::uint16_t>(c.status), c.body};
        };
        EXPECT_EQ(run_async(load_contact_rosters(services, c.persona)), c.roster) << c.name;
        // Without a cloud identity the backend must not be asked at all; a failed reply must not
        // lead to a second request. Indexing a const json requires the key to exist, so every row
        // carries cloud_identity.
        EXPECT_EQ(asked.size(), c.persona["cloud_identity"] == true ? 1u : 0u) << c.name;
        if (!asked.empty()) {
            EXPECT_EQ(asked[0], "/api/web/contacts/p1");
        }
    }
}

TEST(PromptInputs, MemoryIsReadOnlyInsideTheFolder) {
    vtn::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "p1");
    std::filesystem::create_directories(dir.path() / "p2");
    std::ofstream(dir.path() / "p1" / "memory.md") << "# Memory";
    std::ofstream(dir.path() / "outside.md") << "secret";
    // The link's target exists and is readable, so an empty result for p2 can only come from the
    // check on where the file really lies.
    std::filesystem::create_symlink(dir.path() / "outside.md", dir.path() / "p2" / "memory.md");
    EXPECT_EQ(read_memory(dir.path() / "p1"), "# Memory");
    EXPECT_EQ(read_memory(dir.path() / "p2"), "");
    EXPECT_EQ(read_memory(dir.path() / "p3"), "");
}

}  // namespace
}  // namespace velantrine::server::local
