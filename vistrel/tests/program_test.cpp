// Black-box runs of the program (the test build that takes the site's base URL
// from the environment) against a local server.
#include <gtest/gtest.h>

#include <regex>

#include "http_server.hpp"
#include "project_version.hpp"
#include "support.hpp"

namespace vistrel {
namespace {

using test::HttpServer;
using test::Reply;
using test::RunResult;

// One figure of the fake gallery. alt_html goes into the page as it stands, so it must already be
// escaped for a double-quoted attribute.
struct Listed {
    std::string id;
    std::string alt_html;
};

// Each id appears in the link, the webp thumbnail and the jpg thumbnail. An empty list still gives
// a well-formed page, one without wallpapers.
std::string listing_page(const std::vector<Listed>& entries) {
    std::string html = "<!DOCTYPE html><html><head><title>Gallery</title></head><body><main>";
    for (const Listed& entry : entries) {
        html += "<figure><a href=\"/wallpaper/title/" + entry.id + "\"><picture><source srcset=\"/thumbs/" +
                entry.id + ".webp\" type=\"image/webp\"><img src=\"/thumbs/" + entry.id + ".jpg\" alt=\"" +
                entry.alt_html + "\"></picture></a></figure>";
    }
    return html + "</main></body></html>";
}

// GoogleTest builds a new fixture for each test, so each has its own server, request log and
// directory. The order of the members matters: out is built from dir, and index_path from out. The
// usual course of a test is to register routes, perhaps write an index, call run() and then
// compare exit status, both output streams, the requests and the files.
class Program : public ::testing::Test {
protected:
    HttpServer server;
    test::TempDir dir;
    // Only a path at this point. The program creates the directory when it downloads; a test that
    // needs an index beforehand must create it first.
    std::filesystem::path out = dir.path() / "walls";
    std::filesystem::path index_path = out / ".wallpaper-index.json";

    // Takes the arguments by value because it puts the program's path in front of them. The
    // setpriv command goes in after that and so ends up before the program, which it then starts
    // as the other user. That mode needs the tests themselves to run with the right to change
    // user.
    RunResult run(std::vector<std::string> args, bool terminal = false, bool unprivileged = false) {
        args.insert(args.begin(), VISTREL_SITE_FROM_ENV);
        if (unprivileged) {
            // Tests run as root, who may read anything: permissions only bite for another user.
            args.insert(args.begin(),
                        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        test::RunOptions options;
        // Points the program at this fixture's server, so that the test needs no outside network.
        options.env["VISTREL_TEST_SITE_BASE_URL"] = server.base_url();
        options.stderr_on_terminal = terminal;
        return test::run_program(args, options);
    }

    // The default path is the one that the argument "gallery/roads" leads to.
    void serve_page(const std::vector<Listed>& entries, const std::string& path = "/gallery/roads") {
        server.route(path, Reply{200, {"Content-Type: text/html; charset=utf-8"}, listing_page(entries)});
    }

    // Serves one size of one image. The URL ends in .jpg whatever the type, so a downloaded name
    // ending in .png or .webp shows that the extension comes from the Content-Type. The same route
    // answers both the HEAD probe and the GET.
    void serve_image(const std::string& id, const std::string& size, const std::string& type,
                     std::string body) {
        server.route("/static/wallpapers/" + size + "/" + id + ".jpg",
                     Reply{200, {"Content-Type: " + type}, std::move(body)});
    }

    std::string url(const std::string& id, const std::string& size) const {
        return server.base_url() + "/static/wallpapers/" + size + "/" + id + ".jpg";
    }

    // Reduces each request to its method and target, such as "HEAD
    // /static/wallpapers/1920x1080/9.jpg", so that a whole exchange can be compared in order.
    std::vector<std::string> request_log() const {
        std::vector<std::string> log;
        for (const auto& request : server.requests()) log.push_back(request.method + " " + request.target);
        return log;
    }
};

TEST_F(Program, DownloadsRecordsAndPrintsTheFileName) {
    // The blanks around the alt text must be gone from the messages, the file name and the index.
    serve_page({{"2381", "  Sunset over the sea!  "}});
    server.route("/static/wallpapers/7680x4320/2381.jpg", Reply{404, {}, ""});
    serve_image("2381", "5120x2880", "image/jpeg", "JPEG BYTES");

    // The slashes around the path are dropped: the log below shows a request for /gallery/roads.
    const RunResult result = run({"/gallery/roads/", "-o", out.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    // Standard output carries nothing but the file name, so a script can use it directly; messages
    // go to standard error. In the name, blanks become "-", the "!" becomes "_", and the id is
    // appended.
    EXPECT_EQ(result.out, "Sunset-over-the-sea_-2381.jpg\n");
    EXPECT_EQ(result.err,
              "Selected: ID=2381, \"Sunset over the sea!\" (not yet downloaded)\n"
              "Resolution: 5120x2880 \xE2\x80\x94 " +
                  url("2381", "5120x2880") +
                  "\n"
                  "Downloaded: Sunset-over-the-sea_-2381.jpg\n");
    // Sizes are probed from the largest down with HEAD, and the first one found is fetched with
    // GET. The 404 for 7680x4320 moves the search on to 5120x2880.
    EXPECT_EQ(request_log(),
              (std::vector<std::string>{"GET /gallery/roads", "HEAD /static/wallpapers/7680x4320/2381.jpg",
                                        "HEAD /static/wallpapers/5120x2880/2381.jpg",
                                        "GET /static/wallpapers/5120x2880/2381.jpg"}));
    EXPECT_EQ(test::read_file(out / "Sunset-over-the-sea_-2381.jpg"), "JPEG BYTES");
    // The full listing also shows that no temporary file stays behind.
    EXPECT_EQ(test::list_dir(out),
              (std::vector<std::string>{".wallpaper-index.json", "Sunset-over-the-sea_-2381.jpg"}));

    const std::string index = test::read_file(index_path);
    // A pattern is needed only because the time of the download is not known beforehand; its
    // fraction may be absent or have 3, 6 or 9 digits. The dots of the URL are escaped so that
    // they match nothing but dots.
    const std::regex layout(
        "\\{\n"
        "  \"version\": 1,\n"
        "  \"images\": \\{\n"
        "    \"2381\": \\{\n"
        "      \"filename\": \"Sunset-over-the-sea_-2381.jpg\",\n"
        "      \"id\": 2381,\n"
        "      \"alt\": \"Sunset over the sea!\",\n"
        "      \"resolution\": \"5120x2880\",\n"
        "      \"url\": \"" +
        std::regex_replace(url("2381", "5120x2880"), std::regex("[.]"), "\\.") +
        "\",\n"
        "      \"downloaded_at\": \"20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"
        "(\\.([0-9]{3}|[0-9]{6}|[0-9]{9}))?\\+00:00\"\n"
        "    \\}\n"
        "  \\}\n"
        "\\}");
    // regex_match must cover the entire text, so an extra field or a line feed at the end would
    // fail.
    EXPECT_TRUE(std::regex_match(index, layout)) << index;

    // Everything on the page is recorded now: the recorded name comes back, with
    // nothing fetched but the page and nothing written.
    server.clear_requests();
    const RunResult again = run({"gallery/roads", "--output", out.string()});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "Sunset-over-the-sea_-2381.jpg\n");
    EXPECT_EQ(again.err, "All images downloaded; selected existing: Sunset-over-the-sea_-2381.jpg\n");
    EXPECT_EQ(request_log(), std::vector<std::string>{"GET /gallery/roads"});
    // The index must be the same byte for byte, the download time included.
    EXPECT_EQ(test::read_file(index_path), index);
}

TEST_F(Program, RecordsNewEntriesBesideOldOnesWithEscapedText) {
    // Id 1 is already in the index written below, which leaves 2 as the only candidate and makes
    // the choice predictable. Its alt text holds a tab, quotes, a backslash and an accented
    // letter, each of which the file name and the JSON treat differently.
    serve_page({{"1", "old"}, {"2", "Tab\there &quot;quoted&quot; back\\slash caf&eacute;"}});
    std::filesystem::create_directories(out);
    test::write_file(
        index_path,
        R"({"version": 1, "images": {"1": {"filename": "old-1.png", "id": 1, "alt": "old",)"
        R"( "resolution": "1000x563", "url": "u", "downloaded_at": "2025-01-01T00:00:00+00:00"}}})");
    serve_image("2", "7680x4320", "image/png", "PNG");
    const RunResult result = run({"gallery/roads", "-o", out.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    // The tab and the blanks become "-", the quotes and the backslash become "_", and the accented
    // letter stays as UTF-8.
    const std::string name = "Tab-here-_quoted_-back_slash-caf\xC3\xA9-2.png";
    EXPECT_EQ(result.out, name + "\n");
    const std::string index = test::read_file(index_path);
    // In the index the tab, the quotes and the backslash appear as JSON escapes, while the
    // accented letter is written as plain UTF-8.
    EXPECT_NE(index.find("\"alt\": \"Tab\\there \\\"quoted\\\" back\\\\slash caf\xC3\xA9\""),
              std::string::npos)
        << index;
    // The old entry was written on one line and comes back indented, so the whole index is laid
    // out anew while the entry's data is kept.
    EXPECT_NE(index.find("      \"filename\": \"old-1.png\",\n"), std::string::npos) << index;
    EXPECT_NE(index.find("\"filename\": \"" + name + "\""), std::string::npos);
    EXPECT_FALSE(index.ends_with("\n"));
}

// Runs through failures at successive stages: an empty gallery, a page that cannot be fetched,
// decoded or parsed, an image of a type that is not accepted, and a cap that leaves no size.
// Messages printed before the failure stay on standard error.
TEST_F(Program, FailuresEndWithStatusOneAndNoOutput) {
    serve_page({});
    serve_page({{"5", "x"}}, "/bad-type");
    serve_image("5", "7680x4320", "text/html", "<html>");
    // Three valid bytes come before 0xE9. In UTF-8 that byte must be followed by a continuation
    // byte, and a blank is none, hence the error at index 3.
    server.route("/latin1", Reply{200, {}, "caf\xE9 au lait"});
    // A listing that never ends meets the program's own limit of 32 MiB.
    server.route("/endless", Reply{200, {}, std::string(65536, ' '), Reply::Behaviour::Endless});
    std::string deep;
    for (int i = 0; i < 5000; ++i) deep += "<div>";
    server.route("/deep", Reply{200, {"Content-Type: text/html"}, deep + listing_page({{"5", "x"}})});
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string o = out.string();
    // In the last two cases an image has been selected before the error, so the "Selected" line
    // comes first. With the cap 0x0 there is no "Resolution" line, because the search for a size
    // is what fails.
    const Case cases[] = {
        {{"gallery/roads", "-o", o},
         "Error: all images downloaded: all 0 images on the page have already been downloaded\n"},
        {{"missing", "-o", o}, "Error: HTTP error: " + server.base_url() + "/missing returned HTTP 404\n"},
        {{"latin1", "-o", o},
         "Error: HTTP error: failed to read response body: invalid utf-8 sequence of 1 bytes from index 3\n"},
        {{"endless", "-o", o},
         "Error: HTTP error: " + server.base_url() +
             "/endless: response body exceeds the limit of 33554432 bytes\n"},
        {{"deep", "-o", o}, "Error: HTTP error: listing page nests elements more than 320 deep\n"},
        {{"bad-type", "-o", o},
         "Selected: ID=5, \"x\" (not yet downloaded)\nResolution: 7680x4320 \xE2\x80\x94 " +
             url("5", "7680x4320") + "\nError: parse error: unsupported Content-Type: text/html\n"},
        {{"bad-type", "-o", o, "-r", "0x0"},
         "Selected: ID=5, \"x\" (not yet downloaded)\nError: no resolution available: resolution cap (0, 0) "
         "is smaller "
         "than the smallest known resolution\n"},
    };
    for (const Case& c : cases) {
        const RunResult result = run(c.args);
        EXPECT_EQ(result.status, 1) << c.args[0];
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
    // Nothing was downloaded, so nothing was created.
    EXPECT_FALSE(std::filesystem::exists(out) && !test::list_dir(out).empty());
}

// The resolution is checked before the network is used. A bad value ends with status 1, unlike the
// status 2 of command-line errors; "-1x5" too must be taken as the option's value, although it
// begins with a dash.
TEST_F(Program, MalformedResolutionFailsBeforeAnyRequest) {
    for (const std::string& bad :
         std::vector<std::string>{"1920X1080", " 1920x1080", "1920x1080x1", "1920x", "-1x5"}) {
        const RunResult result = run({"gallery/roads", "-o", out.string(), "--resolution", bad});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: parse error: invalid resolution format '" + bad +
                                  "'; expected WxH (e.g. 1920x1080)\n");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Program, CapSkipsLargerSizesAndAcceptsThePlusSign) {
    // No larger size is registered, and the log below shows that none is asked for: the first
    // probe is for 1920x1080, so a size equal to the cap is allowed.
    serve_page({{"9", "Nine"}});
    // The parameter after the semicolon must not keep the type from being recognised as webp.
    serve_image("9", "1920x1080", "image/webp; q=1", "WEBP");
    const RunResult result = run({"gallery/roads", "-o", out.string(), "-r", "+1920x+1080"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Nine-9.webp\n");
    EXPECT_EQ(request_log(),
              (std::vector<std::string>{"GET /gallery/roads", "HEAD /static/wallpapers/1920x1080/9.jpg",
                                        "GET /static/wallpapers/1920x1080/9.jpg"}));
}

TEST_F(Program, AllRecordedSucceedsEvenWithAnImpossibleCap) {
    // Id 3 is listed twice, and both ids are recorded in the index below, so nothing new is left
    // to choose.
    serve_page({{"3", "a"}, {"4", "b"}, {"3", "a"}});
    std::filesystem::create_directories(out);
    test::write_file(
        index_path,
        R"({"version": 1, "images": {)"
        R"("3": {"filename": "gone-3.jpg", "id": 3, "alt": "a", "resolution": "1x1", "url": "u", "downloaded_at": "t"},)"
        R"("4": {"filename": "b-4.jpg", "id": 4, "alt": "b", "resolution": "1x1", "url": "u", "downloaded_at": "t"}}})");
    // The same cap is an error when an image has to be downloaded. Here it does not matter,
    // because no size is looked for once every image is recorded.
    const RunResult result = run({"gallery/roads", "-o", out.string(), "-r", "0x0"});
    EXPECT_EQ(result.status, 0);
    // The index is trusted: gone-3.jpg does not exist.
    EXPECT_TRUE(result.out == "gone-3.jpg\n" || result.out == "b-4.jpg\n") << result.out;
    // Building the expected text from standard output makes sure that both streams name the same
    // file, whichever of the two was picked.
    EXPECT_EQ(result.err, "All images downloaded; selected existing: " + result.out);
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(Program, CorruptOrForeignIndexStartsFreshAndIsKeptAsBackup) {
    serve_page({{"6", "Six"}});
    serve_image("6", "7680x4320", "image/avif", "AVIF");
    std::filesystem::create_directories(out);
    struct Case {
        std::string content;
        std::string warning;
    };
    // The first text is valid JSON without images; its closing brace is the 14th character, which
    // is the column in the warning. The second already records id 6 under another version, so
    // selecting 6 as not yet downloaded shows that its entries are not used.
    const Case cases[] = {
        {"{\"version\": 1}",
         "Warning: corrupt index file (missing field `images` at line 1 column 14); starting fresh\n"},
        {R"({"version": 2, "images": {"6": {"filename": "f", "id": 6, "alt": "", "resolution": "", "url": "", "downloaded_at": ""}}})",
         "Warning: index version 2 does not match expected version 1; re-creating index\n"},
    };
    for (const Case& c : cases) {
        // Both cases use the same directory. The second run therefore meets the image, index and
        // backup of the first, and must replace the backup with its own.
        test::write_file(index_path, c.content);
        const RunResult result = run({"gallery/roads", "-o", out.string()});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "Six-6.avif\n");
        EXPECT_EQ(result.err, c.warning +
                                  "Selected: ID=6, \"Six\" (not yet downloaded)\n"
                                  "Resolution: 7680x4320 \xE2\x80\x94 " +
                                  url("6", "7680x4320") +
                                  "\n"
                                  "Downloaded: Six-6.avif\n"
                                  "Warning: the index file that could not be read was kept as " +
                                  index_path.string() + ".bak\n");
        // The backup must hold the old text unchanged, while the index itself is new and records
        // the image.
        EXPECT_EQ(test::read_file(index_path.string() + ".bak"), c.content);
        EXPECT_NE(test::read_file(index_path).find("\"6\": {"), std::string::npos);
    }
}

// The image is stored before the index is written. When the second step fails, the image stays on
// disk, but the status is 1 and no name is printed, so a caller does not take the run for a
// success.
TEST_F(Program, IndexThatCannotBeSavedFailsAfterTheDownload) {
    serve_page({{"8", "Eight"}});
    serve_image("8", "7680x4320", "image/jpeg", "JPEG");
    std::filesystem::create_directories(index_path);  // a directory where the file belongs
    const RunResult result = run({"gallery/roads", "-o", out.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(
        result.err.ends_with("Downloaded: Eight-8.jpg\nError: I/O error: Is a directory (os error 21)\n"))
        << result.err;
    // Neither a backup nor a temporary file may remain beside the image.
    EXPECT_EQ(test::list_dir(out), (std::vector<std::string>{".wallpaper-index.json", "Eight-8.jpg"}));
}

TEST_F(Program, UnreadableIndexIsIgnoredSilentlyAndUnwritableDirectoryFails) {
    serve_page({{"4", "Four"}});
    serve_image("4", "7680x4320", "image/jpeg", "JPEG");
    // The other user must be able to pass through the temporary directory to reach anything below
    // it.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
    std::filesystem::create_directories(out);  // root's, 0755: the user cannot write into it
    // This entry would make the program report Four-4.jpg as already downloaded. The "not yet
    // downloaded" message below therefore shows that the index was not read.
    test::write_file(index_path,
                     R"({"version": 1, "images": {"4": {"filename": "Four-4.jpg", "id": 4, "alt": "Four",)"
                     R"( "resolution": "1x1", "url": "u", "downloaded_at": "t"}}})");
    // Leaves the file to its owner alone. This comes after the writing and before the run, which
    // goes on as another user.
    std::filesystem::permissions(index_path,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const RunResult result = run({"gallery/roads", "-o", out.string()}, false, true);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    // The unreadable index counts as empty, without a word.
    EXPECT_EQ(result.err,
              "Selected: ID=4, \"Four\" (not yet downloaded)\n"
              "Resolution: 7680x4320 \xE2\x80\x94 " +
                  url("4", "7680x4320") +
                  "\n"
                  "Error: I/O error: Permission denied (os error 13)\n");
    EXPECT_EQ(test::list_dir(out), std::vector<std::string>{".wallpaper-index.json"});
}

// Covers missing, repeated, unknown and surplus arguments. The short and long forms count as one
// option, so "-r" with "--resolution" is a repetition. The last path holds the byte 0xFF, which
// cannot occur in UTF-8.
TEST_F(Program, CommandLineErrorsEndWithStatusTwoAndAUsageLine) {
    const std::string o = out.string();
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"gallery/roads"},
        {"-o", o},
        {"gallery/roads", "-o"},
        {"gallery/roads", "-o", o, "-o", o},
        {"gallery/roads", "-o", o, "-r", "1x1", "--resolution", "2x2"},
        {"gallery/roads", "-o", o, "--bogus"},
        {"gallery/roads", "-o", o, "extra"},
        {"gallery/\xFF", "-o", o},
    };
    for (const auto& args : cases) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 2) << ::testing::PrintToString(args);
        EXPECT_EQ(result.out, "");
        // The line feed before "Usage" requires that at least one line, the error itself, comes
        // first.
        EXPECT_NE(result.err.find("\nUsage: vistrel_site_from_env [OPTIONS] PATH --output OUTPUT\n"),
                  std::string::npos)
            << result.err;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Program, AcceptsTheUsualOptionForms) {
    serve_page({{"1", "One"}});
    serve_image("1", "1920x1080", "image/png", "PNG");
    // Values may follow "=", be joined to the short option or stand alone, and the path may come
    // before or after the options. Each form has its own output directory; with a shared one, the
    // second run would find the image recorded and download nothing.
    const std::vector<std::vector<std::string>> forms = {
        {"gallery/roads", "--output=" + out.string() + "/a", "--resolution=1920x1080"},
        {"-o" + out.string() + "/b", "-r1920x1080", "gallery/roads"},
        {"-o", out.string() + "/c", "gallery/roads", "-r", "1920x1080"},
    };
    for (const auto& args : forms) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(args) << result.err;
        EXPECT_EQ(result.out, "One-1.png\n");
    }
    // The three directories show that each form passed its value on intact, and that a missing
    // parent directory is created as well.
    EXPECT_EQ(test::list_dir(out), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Program, HelpGoesToStandardOutput) {
    // Help needs neither the path nor the output directory, and it also wins over a complete
    // command line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"x", "-o", "y", "-h"}}) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        // The pieces are looked for one by one, so the spacing between them is free. Each piece
        // must be unbroken, though: a description wrapped over two lines would not be found.
        for (const char* text :
             {"Fetch and list wallpapers from 127.0.0.1\n", "Usage: vistrel_site_from_env", "PATH",
              "Path segment on 127.0.0.1 (e.g. \"editorial-selections/endless-roads\")", "-o,--output OUTPUT",
              "Output directory for downloaded images and the index file", "-r,--resolution RESOLUTION",
              "Maximum resolution in WxH format (e.g. \"1920x1080\"). If omitted, the tool probes from the "
              "highest "
              "available downward",
              "-h,--help", "--version"}) {
            EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Program, VersionGoesToStandardOutput) {
    const std::string expected = "vistrel " + std::string(project_version) + "\n";
    // The first two forms lack arguments that are otherwise required and would end with status 2
    // without the option.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"},
                                                 {"gallery/roads", "--version"},
                                                 {"gallery/roads", "-o", out.string(), "--version"}}) {
        const RunResult result = run(args);
        EXPECT_EQ(result.status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(server.requests().empty());
}

// The other tests run without a terminal and compare standard error exactly, which covers the
// absence of progress there. This one checks that progress appears on a terminal and is wiped
// before the final message.
TEST_F(Program, ShowsProgressOnlyOnATerminalAndErasesIt) {
    serve_page({{"12", "Big"}});
    // 3 MiB, a body large enough for a progress display in MiB.
    serve_image("12", "7680x4320", "image/jpeg", std::string(3 << 20, 'x'));
    const RunResult result = run({"gallery/roads", "-o", out.string()}, true);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Big-12.jpg\n");
    // The terminal turns each line feed into CR LF.
    const std::string err = std::regex_replace(result.err, std::regex("\r\n"), "\n");
    // A carriage return and the erase sequence come before each drawing, so a new one replaces the
    // last on the same line.
    EXPECT_NE(err.find("\r\x1b[KDownloading "), std::string::npos) << err;
    EXPECT_NE(err.find(" MiB"), std::string::npos) << err;
    EXPECT_NE(err.find("\r\x1b[KDownloaded: Big-12.jpg\n"), std::string::npos) << err;
    // Removes each drawing up to the next carriage return, then the erase sequences left over.
    // What remains must be the same messages as without a terminal.
    std::string lines = std::regex_replace(err, std::regex("\r\x1b\\[KDownloading [^\r]*"), "");
    lines = std::regex_replace(lines, std::regex("\r\x1b\\[K"), "");
    EXPECT_EQ(lines,
              "Selected: ID=12, \"Big\" (not yet downloaded)\n"
              "Resolution: 7680x4320 \xE2\x80\x94 " +
                  url("12", "7680x4320") +
                  "\n"
                  "Downloaded: Big-12.jpg\n");
}

}  // namespace
}  // namespace vistrel
