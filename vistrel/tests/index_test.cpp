#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "index_json_reader.hpp"
#include "support.hpp"
#include "wallpaper_index.hpp"

namespace vistrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

IndexEntry sample_entry(std::uint64_t id) {
    return IndexEntry{"Sunset-" + std::to_string(id) + ".jpg",
                      id,
                      "Sunset",
                      "3840x2160",
                      "http://x/static/wallpapers/3840x2160/" + std::to_string(id) + ".jpg",
                      "2025-06-01T08:30:05.123456789+00:00"};
}

const std::string one_entry_file = R"({
  "version": 1,
  "images": {
    "2381": {
      "filename": "Sunset-over-the-sea_-2381.jpg",
      "id": 2381,
      "alt": "Sunset over the sea!",
      "resolution": "3840x2160",
      "url": "https://example.org/static/wallpapers/3840x2160/2381.jpg",
      "downloaded_at": "2025-06-01T08:30:05.123456789+00:00"
    }
  }
})";

TEST(IndexLoad, MissingFileOrDirectoryGivesAnEmptyIndexSilently) {
    TempDir dir;
    for (const auto& path :
         {dir.path() / ".wallpaper-index.json", dir.path() / "no" / "such" / ".wallpaper-index.json"}) {
        std::ostringstream err;
        const WallpaperIndex index = load(path, err);
        EXPECT_TRUE(index.entries.empty());
        EXPECT_EQ(index.file_path, path);
        EXPECT_EQ(err.str(), "");
    }
}

TEST(IndexLoad, UnreadableOrNotUtf8GivesAnEmptyIndexSilently) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "as-dir");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    write_file(dir.path() / "latin1", "{\"version\": 1, \"images\": {}, \"x\": \"caf\xE9\"}");
    for (const char* name : {"as-dir", "latin1", "fifo"}) {
        std::ostringstream err;
        EXPECT_TRUE(load(dir.path() / name, err).entries.empty());
        EXPECT_EQ(err.str(), "") << name;
    }
}

TEST(IndexLoad, ReadsTheExampleFile) {
    TempDir dir;
    write_file(dir.path() / ".wallpaper-index.json", one_entry_file);
    std::ostringstream err;
    const WallpaperIndex index = load(dir.path() / ".wallpaper-index.json", err);
    EXPECT_EQ(err.str(), "");
    ASSERT_TRUE(index.contains(2381));
    EXPECT_FALSE(index.contains(238));
    const IndexEntry* entry = index.find(2381);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(*entry, (IndexEntry{"Sunset-over-the-sea_-2381.jpg", 2381, "Sunset over the sea!", "3840x2160",
                                  "https://example.org/static/wallpapers/3840x2160/2381.jpg",
                                  "2025-06-01T08:30:05.123456789+00:00"}));
}

TEST(IndexLoad, FaultsNameTheirCauseAndPosition) {
    struct Case {
        std::string text;
        std::string warning;
    };
    const std::string corrupt = "Warning: corrupt index file (";
    const std::string fresh = "); starting fresh";
    std::string missing_url = one_entry_file;
    const auto url_line = missing_url.find("      \"url\"");
    missing_url.erase(url_line, missing_url.find('\n', url_line) + 1 - url_line);
    const Case cases[] = {
        {R"({"version": 1})", corrupt + "missing field `images` at line 1 column 14" + fresh},
        {"{\n  \"images\": {}\n}", corrupt + "missing field `version` at line 3 column 1" + fresh},
        {missing_url, corrupt + "missing field `url` at line 10 column 5" + fresh},
        {R"({"version": 1, "images": {}, "version": 1})",
         corrupt + "duplicate field `version` at line 1 column 38" + fresh},
        {R"({"version": 1, "images": {"5": {"filename": "a", "id": 5, "id": 5}}})",
         corrupt + "duplicate field `id` at line 1 column 62" + fresh},
        {R"({"version": 1, "images": {"5": {"filename": "a", "id": "5", "alt": "", "resolution": "", "url": "", "downloaded_at": ""}}})",
         corrupt + "invalid type: string \"5\", expected u64 at line 1 column 58" + fresh},
        {R"({"version": -1, "images": {}})",
         corrupt + "invalid value: integer `-1`, expected u32 at line 1 column 14" + fresh},
        {R"({"version": 4294967296, "images": {}})",
         corrupt + "invalid value: integer `4294967296`, expected u32 at line 1 column 22" + fresh},
        {R"({"version": 1.0, "images": {}})",
         corrupt + "invalid type: floating point `1.0`, expected u32 at line 1 column 15" + fresh},
        {R"({"version": 1, "images": []})",
         corrupt + "invalid type: sequence, expected a map at line 1 column 26" + fresh},
        {"[]", corrupt + "invalid type: sequence, expected struct IndexFile at line 1 column 1" + fresh},
        {R"({"version": 1, "images": {}} x)", corrupt + "trailing characters at line 1 column 30" + fresh},
        {R"({"version": 1, "images": {}} {})", corrupt + "trailing characters at line 1 column 30" + fresh},
        {"", corrupt + "unexpected end of input at line 1 column 0" + fresh},
        {"{\"version\": 1, \"images\": {\"5\": {\"filename\": \"a", corrupt + "unexpected end of input at line 1 column 46" + fresh},
        {"{\"version\": 2, \"images\": {}}",
         "Warning: index version 2 does not match expected version 1; re-creating index"},
        // The shape is checked before the version.
        {R"({"version": 2, "images": {"1": {"id": 1}}})",
         corrupt + "missing field `filename` at line 1 column 40" + fresh},
    };
    TempDir dir;
    for (const Case& c : cases) {
        write_file(dir.path() / "index.json", c.text);
        std::ostringstream err;
        EXPECT_TRUE(load(dir.path() / "index.json", err).entries.empty()) << c.text;
        EXPECT_EQ(err.str(), c.warning + "\n") << c.text;
    }
}

TEST(IndexLoad, IgnoresUnknownKeysAndLetsTheLaterImageWin) {
    const IndexParse parsed = parse_index_text(R"({
      "comment": {"nested": [1, {"deep": null}], "more": true},
      "version": 1,
      "images": {
        "7": {"filename": "first.jpg", "id": 7, "alt": "", "resolution": "1x1", "url": "u", "downloaded_at": "t"},
        "0002381": {"filename": "padded.jpg", "id": 2381, "alt": "", "resolution": "1x1", "url": "u", "downloaded_at": "t"},
        "9": {"filename": "other-id.jpg", "id": 1, "alt": "", "resolution": "1x1", "url": "u", "downloaded_at": "t"},
        "7": {"extra": [[]], "filename": "second.jpg", "id": 7, "alt": "", "resolution": "1x1", "url": "u", "downloaded_at": "t"}
      },
      "trailing": "x"
    })");
    ASSERT_FALSE(parsed.warning.has_value()) << *parsed.warning;
    WallpaperIndex index;
    index.entries = parsed.entries;
    EXPECT_EQ(index.find(7)->filename, "second.jpg");
    // Keys are compared as text, never with the entry's own id.
    EXPECT_FALSE(index.contains(2381));
    EXPECT_TRUE(index.contains(9));
    EXPECT_FALSE(index.contains(1));
}

TEST(IndexSave, WritesTheExactLayoutWithoutFinalLineFeed) {
    TempDir dir;
    WallpaperIndex index;
    index.file_path = dir.path() / ".wallpaper-index.json";
    index.insert(IndexEntry{"Caf\xC3\xA9-7.png", 7, "Caf\xC3\xA9 \"q\" \\ / \b\f\n\r\t\x01\x1f\x7f",
                            "1920x1080", "http://h/static/wallpapers/1920x1080/7.jpg",
                            "2025-06-01T08:30:05+00:00"});
    std::ostringstream err;
    ASSERT_TRUE(index.save(err).has_value());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read_file(index.file_path),
              "{\n"
              "  \"version\": 1,\n"
              "  \"images\": {\n"
              "    \"7\": {\n"
              "      \"filename\": \"Caf\xC3\xA9-7.png\",\n"
              "      \"id\": 7,\n"
              "      \"alt\": \"Caf\xC3\xA9 \\\"q\\\" \\\\ / \\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\n"
              "      \"resolution\": \"1920x1080\",\n"
              "      \"url\": \"http://h/static/wallpapers/1920x1080/7.jpg\",\n"
              "      \"downloaded_at\": \"2025-06-01T08:30:05+00:00\"\n"
              "    }\n"
              "  }\n"
              "}");
    // Only the index itself is left: no temporary file.
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{".wallpaper-index.json"});

    WallpaperIndex empty;
    empty.file_path = index.file_path;
    ASSERT_TRUE(empty.save(err).has_value());
    EXPECT_EQ(read_file(index.file_path), "{\n  \"version\": 1,\n  \"images\": {}\n}");
}

TEST(IndexSave, SeparatesManyEntriesInTheMapsOrder) {
    WallpaperIndex index;
    for (const std::uint64_t id : {5U, 17U, 2381U, 40000U}) index.insert(sample_entry(id));
    index.insert(IndexEntry{"Quote-9.png", 9, "say \"hi\"\n", "1x1", "u", "t"});
    std::string expected = "{\n  \"version\": 1,\n  \"images\": {\n";
    std::size_t written = 0;
    for (const auto& [key, entry] : index.entries) {
        const std::string alt = entry.id == 9 ? "say \\\"hi\\\"\\n" : entry.alt;
        expected += "    \"" + key + "\": {\n      \"filename\": \"" + entry.filename +
                    "\",\n      \"id\": " + std::to_string(entry.id) + ",\n      \"alt\": \"" + alt +
                    "\",\n      \"resolution\": \"" + entry.resolution + "\",\n      \"url\": \"" +
                    entry.url + "\",\n      \"downloaded_at\": \"" + entry.downloaded_at + "\"\n    }" +
                    (++written == index.entries.size() ? "\n" : ",\n");
    }
    expected += "  }\n}";
    const auto text = index.to_json();
    ASSERT_TRUE(text.has_value()) << text.error().display();
    EXPECT_EQ(*text, expected);
    // What was written reads back as the same entries.
    EXPECT_EQ(parse_index_text(*text).entries, index.entries);
}

TEST(IndexSave, TextThatIsNotUtf8IsAJsonWriterFailure) {
    TempDir dir;
    WallpaperIndex index;
    index.file_path = dir.path() / ".wallpaper-index.json";
    index.insert(IndexEntry{"caf\xE9.jpg", 1, "", "1x1", "u", "t"});
    const auto saved = index.save(std::cerr);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, Error::Kind::Parse);
    // The JSON writer's own description, which names the byte and where it is.
    EXPECT_TRUE(saved.error().display().starts_with("parse error: ")) << saved.error().display();
    EXPECT_NE(saved.error().display().find("invalid UTF-8 byte at index 4"), std::string::npos)
        << saved.error().display();
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

TEST(IndexSave, RoundTripsAndReplacesAnEntryUnderTheSameKey) {
    TempDir dir;
    const auto path = dir.path() / ".wallpaper-index.json";
    write_file(
        path,
        R"({"version": 1, "unknown": 5, "images": {"1": {"filename": "old.jpg", "id": 99, "alt": "", "resolution": "1x1", "url": "u", "downloaded_at": "t", "x": 1}}})");
    std::ostringstream err;
    WallpaperIndex index = load(path, err);
    index.insert(sample_entry(1));
    index.insert(sample_entry(2));
    ASSERT_TRUE(index.save(err).has_value());
    const std::string saved = read_file(path);
    EXPECT_EQ(saved.find("unknown"), std::string::npos);
    EXPECT_EQ(saved.find("\"x\""), std::string::npos);
    const WallpaperIndex again = load(path, err);
    EXPECT_EQ(err.str(), "");
    ASSERT_EQ(again.entries.size(), 2U);
    EXPECT_EQ(*again.find(1), sample_entry(1));
    EXPECT_EQ(*again.find(2), sample_entry(2));
}

TEST(IndexSave, KeepsAFileThatCouldNotBeLoadedAsBackup) {
    TempDir dir;
    const auto path = dir.path() / ".wallpaper-index.json";
    const auto backup = dir.path() / ".wallpaper-index.json.bak";
    write_file(backup, "an older backup");
    for (const std::string& bad :
         {std::string("{\"version\": 1, \"imag"), std::string("{\"version\": 2, \"images\": {}}"),
          std::string("\xFF\xFE")}) {
        write_file(path, bad);
        std::ostringstream load_err;
        WallpaperIndex index = load(path, load_err);
        index.insert(sample_entry(5));
        std::ostringstream save_err;
        ASSERT_TRUE(index.save(save_err).has_value());
        EXPECT_EQ(save_err.str(),
                  "Warning: the index file that could not be read was kept as " + backup.string() + "\n");
        EXPECT_EQ(read_file(backup), bad);
        std::ostringstream reload_err;
        EXPECT_TRUE(load(path, reload_err).contains(5));
        EXPECT_EQ(reload_err.str(), "");
    }
    // A good index is replaced without a backup.
    WallpaperIndex index = load(path, std::cerr);
    write_file(backup, "kept");
    std::ostringstream err;
    ASSERT_TRUE(index.save(err).has_value());
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read_file(backup), "kept");
}

TEST(IndexSave, KeepsTheFilesPermissions) {
    TempDir dir;
    const auto path = dir.path() / ".wallpaper-index.json";
    WallpaperIndex index;
    index.file_path = path;
    ASSERT_TRUE(index.save(std::cerr).has_value());
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    index.insert(sample_entry(3));
    ASSERT_TRUE(index.save(std::cerr).has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600U);
}

TEST(IndexSave, FailureIsAnIoErrorWithTheSystemText) {
    TempDir dir;
    WallpaperIndex index;
    index.file_path = dir.path() / "missing" / ".wallpaper-index.json";
    const auto saved = index.save(std::cerr);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().display(), "I/O error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vistrel
