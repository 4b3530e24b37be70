/*
 * Runs the ZIP tools end to end against a local store and a workspace in a temporary home.
 * Archives the tool writes are taken apart from their raw bytes, so those checks do not depend on
 * libzip reading back its own output. Archives to extract come from make_zip, and declare_size
 * alters their headers where a test needs sizes that do not match the data. The fixture's helpers
 * put files in, run a tool to completion and look at the result on disk and in the store's rows.
 */
#include "local/tools/zip_tools.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "local/db.hpp"
#include "support/run_async.hpp"
#include "support/temp_home.hpp"

namespace velantrine::server::local::tools {
namespace {

using nlohmann::json;
using vtn::testing::run_async;
namespace stdfs = std::filesystem;

// ZIP numbers are stored low byte first, so the loop begins with the highest: bytes 78 56 34 12
// give 0x12345678. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// over the upper bits.
std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The central directory's records, by entry name.
struct CentralEntry {
    // Method 0 means stored, and `external` carries the Unix mode in its upper 16 bits.
    std::uint16_t method, time, date;
    std::uint32_t external;
    std::string content;
};
// Records are found by scanning for their signature, so test contents must not contain those four
// bytes. Of two entries with the same name the later one remains.
std::map<std::string, CentralEntry> central_entries(const std::string& archive) {
    std::map<std::string, CentralEntry> out;
    for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
        // A central record has 46 fixed bytes, with the name right behind them.
        const std::size_t name_length = le16(archive, at + 28);
        const std::string name = archive.substr(at + 46, name_length);
        // Stored entries: the content follows the local header unchanged.
        const std::size_t local = le32(archive, at + 42);
        // The local header is 30 fixed bytes plus its own name and extra field. Both lengths are
        // read from it, since its extra field may differ in length from the central record's. For
        // "a.md" without an extra field the content starts at local + 34.
        const std::size_t data = local + 30 + le16(archive, local + 26) + le16(archive, local + 28);
        out[name] = {le16(archive, at + 10), le16(archive, at + 12), le16(archive, at + 14), le32(archive, at + 38),
                     archive.substr(data, le32(archive, at + 20))};
    }
    return out;
}

// An archive of the given (name, content) entries, compressed the library's
// default way.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    // zip_close drops the archive's reference to the buffer; this extra one keeps the bytes
    // readable until the zip_source_free below.
    zip_source_keep(buffer);
    for (const auto& [name, content] : entries) {
        // A name ending in a slash becomes a folder entry, and its content is ignored.
        if (name.ends_with('/')) {
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_RAW);
            continue;
        }
        // Points into `entries` without a copy; libzip reads the data at zip_close, while the
        // caller's vector is still alive.
        zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
        EXPECT_GE(zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_RAW), 0) << name;
    }
    EXPECT_EQ(zip_close(archive), 0);
    zip_stat_t stat;
    zip_source_stat(buffer, &stat);
    std::string out(stat.size, '\0');
    zip_source_open(buffer);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

// Rewrites the uncompressed size both headers declare for every entry.
std::string declare_size(std::string archive, std::uint32_t size) {
    // Low byte first: 10 is written as 0a 00 00 00.
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) archive[at + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xff);
    };
    // The size sits at offset 24 of a central record and 22 of a local header. The compressed data
    // stays untouched, so an entry still inflates to its real length whatever is declared.
    for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4))
        put(at + 24);
    for (std::size_t at = archive.find("PK\x03\x04"); at != std::string::npos; at = archive.find("PK\x03\x04", at + 4))
        put(at + 22);
    return archive;
}

struct ZipTools : ::testing::Test {
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    ZipTools() {
        auto opened = run_async(LocalStore::open(home.path() / "local.db"));
        EXPECT_TRUE(opened);
        store = *opened;
        add_zip_tools(catalogue);
    }
    // Made anew on each call; what lasts between calls is the shared store and the folders under
    // home.
    Workspace workspace() const { return Workspace(store, "p1", home.path() / "ws", home.path() / "blobs"); }
    ToolContext context() const { return ToolContext{.workspace = workspace(), .session_id = "s1"}; }
    agent::ToolOutcome call(const std::string& name, json args) {
        // The temporary Tool lives until the end of this full expression, so the handler's
        // captures stay valid while run_async drives the coroutine.
        return run_async(catalogue.makers.at(name)(context()).handler(std::move(args)));
    }
    std::string text(const std::string& name, json args) {
        // A failed call is recorded and gives an empty string, so the comparison in the test fails
        // as well instead of reading a missing value.
        auto out = call(name, std::move(args));
        EXPECT_TRUE(out) << name << ": " << out.error().message;
        return out ? out->joined_text() : "";
    }
    void write(const std::string& path, const std::string& bytes) {
        // ASSERT leaves just this helper: the test itself goes on after a failed write.
        ASSERT_TRUE(run_async(workspace().write(path, bytes, mime_for(path))));
    }
    // A missing file reads as an empty string, so absence has to be checked with exists().
    std::string file(const std::string& relative) {
        std::ifstream in(home.path() / "ws/p1" / relative, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& relative) { return stdfs::exists(home.path() / "ws/p1" / relative); }
    // A failed query and a missing row both come back as nullopt.
    std::optional<json> row(const std::string& path) {
        auto found = run_async(store->get_artifact_by_path("p1", path));
        return found && *found ? std::optional<json>(**found) : std::nullopt;
    }

    // Declared first and so destroyed last, after the store whose database lies inside it.
    vtn::testing::TempHome home;
    std::shared_ptr<LocalStore> store;
    Catalogue catalogue;
};

// Surrounds "notes" with things that must stay out of the archive: a sibling whose name starts the
// same, a like-named folder under .agent/ and a folder row that has no bytes to read.
TEST_F(ZipTools, ArchivesAFileOrATreeAsStoredEntries) {
    write("notes/a.md", "alpha");
    write("notes/sub/b.md", "beta");
    write("notes2/c.md", "gamma");
    write(".agent/notes/d.md", "hidden");
    stdfs::create_directories(home.path() / "ws/p1/notes/empty");
    ASSERT_TRUE(run_async(store->put_artifact({{"id", "d"}, {"persona_id", "p1"}, {"path", "notes/empty"}, {"is_dir", true}})));

    struct Case {
        const char* source;
        std::map<std::string, std::string> entries;
    };
    // The padded " notes// " must give the same tree as "notes": outer spaces and trailing slashes
    // do not count. Each case overwrites the same output file.
    const Case cases[] = {
        {"notes/a.md", {{"a.md", "alpha"}}},
        {"notes", {{"a.md", "alpha"}, {"sub/b.md", "beta"}}},
        {" notes// ", {{"a.md", "alpha"}, {"sub/b.md", "beta"}}},
        {"notes2/c.md", {{"c.md", "gamma"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const std::string said = text("zip_archive", {{"source", c.source}, {"destination", "out/n.zip"}});
        const std::string archive = file("out/n.zip");
        EXPECT_EQ(said, fmt::format("Wrote {} bytes to out/n.zip.", archive.size()));
        // Collected into a map and compared whole, so an extra entry fails the test just as a
        // missing one does.
        std::map<std::string, std::string> contents;
        for (const auto& [name, entry] : central_entries(archive)) {
            contents[name] = entry.content;
            EXPECT_EQ(entry.method, 0) << name;
            EXPECT_EQ(entry.time, 0) << name;
            EXPECT_EQ(entry.date, 0x21) << name;
            EXPECT_EQ(entry.external >> 16, 0100644u) << name;
        }
        EXPECT_EQ(contents, c.entries);
        EXPECT_EQ(row("out/n.zip")->value("mime", ""), "application/zip");
    }
}

TEST_F(ZipTools, RefusalsComeBeforeAnythingIsWritten) {
    write("a.md", "x");
    struct Case {
        json args;
        const char* message;
    };
    // The first five cases are refused on their arguments alone, the last two once no row matches.
    // "MEMORY.md" shows that the memory file is recognised whatever its case.
    const Case cases[] = {
        {{{"destination", "o.zip"}}, "`source` is required"},
        {{{"source", "a.md"}, {"destination", " "}}, "`destination` is required"},
        {{{"source", ".agent"}, {"destination", "o.zip"}}, "the .agent/ directory is read-only"},
        {{{"source", "a.md"}, {"destination", ".agent/o.zip"}}, "the .agent/ directory is read-only"},
        {{{"source", "a.md"}, {"destination", "MEMORY.md"}}, "memory.md is managed by the memory tool"},
        {{{"source", "nothing"}, {"destination", "o.zip"}}, "source path does not exist in the workspace"},
        // Not a path prefix: "a" does not hold "a.md".
        {{{"source", "a"}, {"destination", "o.zip"}}, "source path does not exist in the workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = call("zip_archive", c.args);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message, c.message);
    }
    EXPECT_FALSE(exists("o.zip"));
    EXPECT_FALSE(exists(".agent/o.zip"));
}

TEST_F(ZipTools, ExtractWritesOnlyEntriesThatStayInside) {
    write("in.zip", make_zip({{"a/b.txt", "ab"},
                              {"dir/", ""},
                              {"x\\y.txt", "backslash"},
                              {"/etc/passwd", "root"},
                              {"../x", "up"},
                              {"a/../../x", "up"},
                              {"..\\x", "up"},
                              {"data.unknownext", "?"},
                              {".agent/skills/x/SKILL.md", "skill"},
                              {"memory.md", "mem"}}));
    // Of the ten entries five are left out: the folder, the absolute path and the three that climb
    // above the root. Below out/x the names .agent and memory.md are ordinary, so both are among
    // the five written.
    EXPECT_EQ(text("zip_extract", {{"archive_path", "in.zip"}, {"dest_dir", "/out/x/"}}),
              "Extracted 5 file(s) into out/x.");
    EXPECT_EQ(file("out/x/a/b.txt"), "ab");
    EXPECT_EQ(file("out/x/x/y.txt"), "backslash");
    EXPECT_EQ(file("out/x/.agent/skills/x/SKILL.md"), "skill");
    EXPECT_FALSE(exists("out/x/dir"));
    EXPECT_EQ(row("out/x/data.unknownext")->value("mime", ""), mime_for("data.unknownext"));

    // At the root the platform's folder and the memory file are left out.
    EXPECT_EQ(text("zip_extract", {{"archive_path", "in.zip"}, {"dest_dir", 5}}),
              "Extracted 3 file(s) into the workspace root.");
    // The numeric dest_dir was taken as the root, where .agent/ and memory.md are refused too,
    // which brings the five files down to three.
    EXPECT_EQ(file("a/b.txt"), "ab");
    EXPECT_FALSE(exists(".agent/skills/x/SKILL.md"));
    EXPECT_FALSE(exists("memory.md"));
    // Would lie beside the persona's folder, in ws itself.
    EXPECT_FALSE(exists("../x"));

    // Folder entries create nothing, and an archive made up of them is still a success with zero
    // files.
    write("dirs.zip", make_zip({{"d/", ""}, {"d/e/", ""}}));
    EXPECT_EQ(text("zip_extract", {{"archive_path", "dirs.zip"}}), "Extracted 0 file(s) into the workspace root.");
}

TEST_F(ZipTools, ExtractFailures) {
    // "a/../b.txt" does not climb above the root, so enclosed_name lets it through and the
    // workspace write has to refuse it. It sits in the middle to show what happens to the files on
    // either side.
    write("stops.zip", make_zip({{"first.txt", "1"}, {"a/../b.txt", "2"}, {"last.txt", "3"}}));
    write("junk.zip", "not an archive");
    struct Case {
        json args;
        bool message_is_prefix;
        const char* message;
    };
    // "/.agent/" is trimmed to ".agent" before the check. For the missing file just the start of
    // the message is compared, as the rest is the read's own detail.
    const Case cases[] = {
        {json::object(), false, "`archive_path` is required"},
        {{{"archive_path", "stops.zip"}, {"dest_dir", "/.agent/"}}, false, "the .agent/ directory is read-only"},
        {{{"archive_path", "missing.zip"}}, true, "read: "},
        {{{"archive_path", "junk.zip"}}, false, "Not a zip archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = call("zip_extract", c.args);
        ASSERT_FALSE(out);
        if (c.message_is_prefix) EXPECT_TRUE(out.error().message.starts_with(c.message)) << out.error().message;
        else EXPECT_EQ(out.error().message, c.message);
    }
    // The workspace refuses the ".." that stays inside; what came before stays.
    const auto stopped = call("zip_extract", {{"archive_path", "stops.zip"}});
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(exists("first.txt"));
    EXPECT_FALSE(exists("b.txt"));
    EXPECT_FALSE(exists("last.txt"));
}

TEST_F(ZipTools, ExtractStopsPastTheLimit) {
    const std::uint32_t gib = 1u << 30;
    // Calls zip_extract_tool directly, because the catalogue's maker passes no limit of its own.
    // Each call replaces t.zip.
    const auto extract = [&](const std::string& archive, std::uint64_t limit) {
        write("t.zip", archive);
        return run_async(zip_extract_tool(context(), limit).handler({{"archive_path", "t.zip"}, {"dest_dir", "t"}}));
    };
    const std::string one = make_zip({{"one.bin", "x"}});
    // Declared sizes count before anything is inflated.
    const auto declared = extract(declare_size(one, gib + 1), kExtractLimit);
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().message, "the archive unpacks to more than 1073741824 bytes");
    // A declared total equal to the limit passes, since only more than the limit is refused; one
    // byte more failed above.
    EXPECT_TRUE(extract(declare_size(one, gib), kExtractLimit));
    // Two entries whose declared sizes only together pass the limit.
    const auto two = extract(make_zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}), 1000);
    ASSERT_FALSE(two);
    // "a" would fit alone with 600 of 1000 bytes, but "b" brings the total to 1200. Nothing of "a"
    // is on disk, because writing starts only after the whole archive has been unpacked.
    EXPECT_FALSE(exists("t/a"));
    // Inflated bytes count whatever the headers declare.
    const std::string bomb = declare_size(make_zip({{"bomb", std::string(1001, 'z')}}), 10);
    // The declared 10 bytes pass the first check; the 1001 inflated ones fail the second.
    const auto inflated = extract(bomb, 1000);
    ASSERT_FALSE(inflated);
    EXPECT_EQ(inflated.error().message, "the archive unpacks to more than 1000 bytes");
    // The same boundary for inflated bytes: 1000 against a limit of 1000 passes, and the content
    // arrives whole.
    const auto exact = extract(make_zip({{"exact", std::string(1000, 'z')}}), 1000);
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(file("t/exact"), std::string(1000, 'z'));
}

}  // namespace
}  // namespace velantrine::server::local::tools
