#include "http.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <sstream>

#include "download.hpp"
#include "http_server.hpp"
#include "listing.hpp"
#include "support.hpp"

namespace vistrel {
namespace {

using test::HttpServer;
using test::Reply;

// A body limit that the small bodies of these tests never reach.
constexpr std::uint64_t any_body = std::uint64_t{1} << 20;

TEST(HeaderLine, RecognisesContentTypeInAnyCaseOnly) {
    struct Case {
        std::string line;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"Content-Type: image/png\r\n", "image/png"},
        {"CONTENT-TYPE: image/png\r\n", "image/png"},
        {"content-type:image/png\r\n", "image/png"},
        {"Content-Type: \t text/html; charset=utf-8 \r\n", "text/html; charset=utf-8"},
        {"Content-Type : image/png\r\n", std::nullopt},
        {"X-Content-Type: image/png\r\n", std::nullopt},
        {"Content-Length: 5\r\n", std::nullopt},
        {"HTTP/1.1 200 OK\r\n", std::nullopt},
        {"\r\n", std::nullopt},
        {"Content-Type: caf\xE9\r\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(content_type_of_header_line(c.line), c.value) << c.line;
}

TEST(HostOf, TakesTheHostWithoutPortOrPath) {
    EXPECT_EQ(host_of("https://wallpapers.example.org"), "wallpapers.example.org");
    EXPECT_EQ(host_of("http://127.0.0.1:8080"), "127.0.0.1");
    EXPECT_EQ(host_of("http://user@[::1]:80/x"), "[::1]");
}

class Http : public ::testing::Test {
protected:
    HttpServer server;
    Site site{server.base_url()};
};

TEST_F(Http, GetSendsTheFixedHeadersAndReturnsBodyAndType) {
    server.route("/page", Reply{200, {"Content-Type:  text/html; charset=utf-8  "}, "<html>ok</html>"});
    const auto response = curl_request(site, server.base_url() + "/page", false, 5, any_body);
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->status, 200U);
    EXPECT_EQ(response->body, "<html>ok</html>");
    EXPECT_EQ(response->content_type, "text/html; charset=utf-8");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    const test::Request& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"),
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
              "Safari/537.36");
    EXPECT_EQ(request.header("Accept"), "*/*");
    EXPECT_EQ(request.header("Accept-Language"), "en-US,en;q=0.9");
    EXPECT_EQ(request.header("Referer"), server.base_url() + "/");
    EXPECT_FALSE(request.has_header("Accept-Encoding"));
    EXPECT_FALSE(request.has_header("Cookie"));
}

TEST_F(Http, ErrorStatusIsAResponseAndHeadHasNoBody) {
    server.route("/gone", Reply{404, {"Content-Type: text/plain"}, "missing"});
    server.route("/img", Reply{200, {"Content-Type: image/png"}, "PNGDATA", Reply::Behaviour::Answer, true});
    const auto missing = curl_request(site, server.base_url() + "/gone", false, 5, any_body);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404U);
    EXPECT_EQ(missing->body, "missing");

    const auto head = curl_request(site, server.base_url() + "/img", true, 5, any_body);
    ASSERT_TRUE(head.has_value()) << head.error().display();
    EXPECT_EQ(head->status, 200U);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->content_type, "image/png");
    EXPECT_EQ(server.requests().back().method, "HEAD");
}

TEST_F(Http, RedirectKeepsAnEarlierContentTypeUnlessTheFinalOneHasItsOwn) {
    server.route("/typed-redirect", Reply{302, {"Location: /untyped", "Content-Type: image/webp"}, ""});
    server.route("/untyped", Reply{200, {}, "body"});
    server.route("/both-redirect", Reply{301, {"Location: /typed", "Content-Type: image/webp"}, ""});
    server.route("/typed", Reply{200, {"Content-Type: image/png"}, "body"});

    const auto carried = curl_request(site, server.base_url() + "/typed-redirect", false, 5, any_body);
    ASSERT_TRUE(carried.has_value());
    EXPECT_EQ(carried->status, 200U);
    EXPECT_EQ(carried->body, "body");
    EXPECT_EQ(carried->content_type, "image/webp");

    const auto replaced = curl_request(site, server.base_url() + "/both-redirect", false, 5, any_body);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->content_type, "image/png");
}

TEST_F(Http, ServerThatNeverAnswersTimesOutWithCode28) {
    server.route("/silent", Reply{200, {}, "", Reply::Behaviour::NeverAnswer});
    const std::string url = server.base_url() + "/silent";
    const auto response = curl_request(site, url, true, 1, any_body);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, Error::Kind::Http);
    // libcurl's own text for the code, whatever its release words it as.
    EXPECT_TRUE(response.error().detail.starts_with(url + ": [28] " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + " ("))
        << response.error().detail;
    EXPECT_TRUE(response.error().detail.ends_with(")"));
}

TEST_F(Http, BodyBeyondTheLimitIsRefusedWhileItArrives) {
    server.route("/thousand", Reply{200, {"Content-Type: text/html"}, std::string(1000, 'x')});
    server.route("/endless", Reply{200, {}, std::string(4096, 'y'), Reply::Behaviour::Endless});
    const std::string thousand = server.base_url() + "/thousand";
    const std::string endless = server.base_url() + "/endless";

    const auto exact = curl_request(site, thousand, false, 5, 1000);
    ASSERT_TRUE(exact.has_value()) << exact.error().display();
    EXPECT_EQ(exact->body, std::string(1000, 'x'));

    struct Case {
        std::string url;
        std::uint64_t limit;
    };
    // One byte over an announced length, and a body without length that never
    // ends: the second would run into the time limit if it were only judged at the end.
    const Case cases[] = {{thousand, 999}, {endless, 64 * 1024}, {endless, 0}};
    for (const Case& c : cases) {
        const auto response = curl_request(site, c.url, false, 5, c.limit);
        ASSERT_FALSE(response.has_value()) << c.url << " " << c.limit;
        EXPECT_EQ(response.error().display(), "HTTP error: " + c.url +
                                                  ": response body exceeds the limit of " +
                                                  std::to_string(c.limit) + " bytes");
    }
}

TEST(HttpFailure, RefusedConnectionNamesUrlCodeAndMessage) {
    std::string url;
    {
        HttpServer closed;  // a port that was just free and is closed again
        url = closed.base_url() + "/x";
    }
    const auto response = curl_request(Site{"http://127.0.0.1"}, url, false, 5, any_body);
    ASSERT_FALSE(response.has_value());
    const std::string expected =
        "HTTP error: " + url + ": [7] " + curl_easy_strerror(CURLE_COULDNT_CONNECT) + " (";
    EXPECT_TRUE(response.error().display().starts_with(expected)) << response.error().display();
    EXPECT_TRUE(response.error().display().ends_with(")")) << response.error().display();
}

TEST_F(Http, ListingUrlTrimsSlashesAndFetchesUtf8Text) {
    EXPECT_EQ(listing_url(site, "/editorial-selections/endless-roads/"),
              server.base_url() + "/editorial-selections/endless-roads");
    EXPECT_EQ(listing_url(site, "editorial-selections/endless-roads"),
              server.base_url() + "/editorial-selections/endless-roads");
    EXPECT_EQ(listing_url(site, ""), server.base_url() + "/");
    EXPECT_EQ(listing_url(site, "///"), server.base_url() + "/");

    server.route("/", Reply{200, {"Content-Type: text/html"}, "root \xE2\x80\x94 page"});
    const auto page = fetch_listing_page(site, "//");
    ASSERT_TRUE(page.has_value()) << page.error().display();
    EXPECT_EQ(*page, "root \xE2\x80\x94 page");
    EXPECT_EQ(server.requests().back().target, "/");
}

TEST_F(Http, ListingFailuresAreHttpErrors) {
    server.route("/missing", Reply{404, {}, "nope"});
    server.route("/latin1", Reply{200, {"Content-Type: text/html; charset=iso-8859-1"}, "caf\xE9 au lait"});
    server.route("/cut", Reply{200, {}, "dash \xE2\x80"});
    struct Case {
        std::string path;
        std::string display;
    };
    const Case cases[] = {
        {"/missing/", "HTTP error: " + server.base_url() + "/missing returned HTTP 404"},
        {"latin1",
         "HTTP error: failed to read response body: invalid utf-8 sequence of 1 bytes from index 3"},
        {"cut", "HTTP error: failed to read response body: incomplete utf-8 byte sequence from index 5"},
    };
    for (const Case& c : cases) {
        const auto page = fetch_listing_page(site, c.path);
        ASSERT_FALSE(page.has_value()) << c.path;
        EXPECT_EQ(page.error().display(), c.display);
    }
}

TEST_F(Http, ListingBodyBeyondTheLimitIsAnHttpError) {
    server.route("/small", Reply{200, {"Content-Type: text/html"}, std::string(4096, 'p')});
    server.route("/endless",
                 Reply{200, {"Content-Type: text/html"}, "<p>more</p>", Reply::Behaviour::Endless});
    const auto fits = fetch_listing_page(site, "small", 4096);
    ASSERT_TRUE(fits.has_value()) << fits.error().display();
    EXPECT_EQ(fits->size(), 4096U);
    for (const std::string path : {"small", "endless"}) {
        const auto page = fetch_listing_page(site, path, 4095);
        ASSERT_FALSE(page.has_value()) << path;
        EXPECT_EQ(page.error().display(), "HTTP error: " + server.base_url() + "/" + path +
                                              ": response body exceeds the limit of 4095 bytes");
    }
}

TEST_F(Http, ProbeSkipsMissingSizesAndWarnsOnFailedRequests) {
    const std::string prefix = server.base_url() + "/static/wallpapers/";
    server.route("HEAD /static/wallpapers/7680x4320/42.jpg", Reply{404, {}, ""});
    server.route("HEAD /static/wallpapers/5120x2880/42.jpg", Reply{200, {"Content-Type: image/jpeg"}, ""});
    std::ostringstream err;
    auto probed = probe_resolution(site, 42, std::nullopt, err);
    ASSERT_TRUE(probed.has_value()) << probed.error().display();
    EXPECT_EQ(*probed, (ProbedImage{"5120x2880", prefix + "5120x2880/42.jpg"}));
    EXPECT_EQ(err.str(), "");

    // A request that fails is reported and the next size is tried.
    server.route("HEAD /static/wallpapers/7680x4320/42.jpg",
                 Reply{200, {}, "", Reply::Behaviour::CloseAtOnce});
    err.str("");
    probed = probe_resolution(site, 42, std::nullopt, err);
    ASSERT_TRUE(probed.has_value());
    EXPECT_EQ(probed->resolution, "5120x2880");
    EXPECT_EQ(err.str(),
              "Warning: HEAD " + prefix + "7680x4320/42.jpg failed: HTTP error: " + prefix +
                  "7680x4320/42.jpg: [52] Server returned nothing (no headers, no data) (Empty reply from "
                  "server); trying next size\n");
}

TEST_F(Http, ProbeHonoursTheCapInOrder) {
    struct Case {
        std::optional<Resolution> cap;
        std::vector<std::string> probed;
    };
    const Case cases[] = {
        {std::nullopt, {"7680x4320", "5120x2880", "3840x2160", "1920x1080", "1000x563"}},
        {Resolution{2560, 1440}, {"1920x1080", "1000x563"}},
        {Resolution{1920, 1079}, {"1000x563"}},
        {Resolution{1000, 563}, {"1000x563"}},
    };
    for (const Case& c : cases) {
        server.clear_requests();
        std::ostringstream err;
        const auto probed = probe_resolution(site, 7, c.cap, err);
        ASSERT_FALSE(probed.has_value());
        EXPECT_EQ(probed.error().display(),
                  "no resolution available: no resolution responded for image id 7");
        std::vector<std::string> targets;
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.method, "HEAD");
            targets.push_back(request.target);
        }
        std::vector<std::string> expected;
        for (const auto& size : c.probed) expected.push_back("/static/wallpapers/" + size + "/7.jpg");
        EXPECT_EQ(targets, expected);
    }
    for (const Resolution cap : {Resolution{999, 10000}, Resolution{800, 600}, Resolution{0, 0}}) {
        server.clear_requests();
        std::ostringstream err;
        const auto probed = probe_resolution(site, 7, cap, err);
        ASSERT_FALSE(probed.has_value());
        EXPECT_EQ(probed.error().display(),
                  "no resolution available: resolution cap (" + std::to_string(cap.width) + ", " +
                      std::to_string(cap.height) + ") is smaller than the smallest known resolution");
        EXPECT_TRUE(server.requests().empty());
    }
}

class Download : public Http {
protected:
    test::TempDir dir;

    std::expected<std::string, Error> get(const std::string& target, std::string_view alt = "Sunset",
                                          std::filesystem::path out = {}) {
        return download_image(site, server.base_url() + target, out.empty() ? dir.path() : out, alt, 2381);
    }
};

TEST_F(Download, StoresTheBodyUnderTheExtensionOfTheSentType) {
    struct Case {
        std::string content_type;
        std::string name;
    };
    const Case cases[] = {
        {"image/jpeg", "Sunset-2381.jpg"},       {"image/png", "Sunset-2381.png"},
        {"image/webp", "Sunset-2381.webp"},      {"image/avif", "Sunset-2381.avif"},
        {"image/webp; q=1", "Sunset-2381.webp"},
    };
    for (const Case& c : cases) {
        const std::string body = "bytes of " + c.content_type;
        server.route("/img.jpg", Reply{200, {"Content-Type: " + c.content_type}, body});
        const auto name = get("/img.jpg");
        ASSERT_TRUE(name.has_value()) << name.error().display();
        EXPECT_EQ(*name, c.name);
        EXPECT_EQ(test::read_file(dir.path() / c.name), body);
    }
    // Only final names are left behind.
    EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"Sunset-2381.avif", "Sunset-2381.jpg",
                                                                    "Sunset-2381.png", "Sunset-2381.webp"}));
}

TEST_F(Download, RefusesMissingOrUnsupportedTypesAndErrorStatus) {
    server.route("/upper.jpg", Reply{200, {"Content-Type: IMAGE/JPEG"}, "x"});
    server.route("/jpg.jpg", Reply{200, {"Content-Type: image/jpg; a=b"}, "x"});
    server.route("/none.jpg", Reply{200, {}, "x"});
    server.route("/gone.jpg", Reply{404, {"Content-Type: image/jpeg"}, "x"});
    struct Case {
        std::string target;
        std::string display;
    };
    const Case cases[] = {
        {"/upper.jpg", "parse error: unsupported Content-Type: IMAGE/JPEG"},
        {"/jpg.jpg", "parse error: unsupported Content-Type: image/jpg; a=b"},
        {"/none.jpg", "parse error: missing Content-Type header"},
        {"/gone.jpg", "HTTP error: " + server.base_url() + "/gone.jpg returned HTTP 404"},
    };
    for (const Case& c : cases) {
        const auto name = get(c.target);
        ASSERT_FALSE(name.has_value());
        EXPECT_EQ(name.error().display(), c.display);
    }
    EXPECT_TRUE(test::list_dir(dir.path()).empty());
}

TEST_F(Download, CreatesTheDirectoryReplacesTheFileAndUsesAPrivateTemporaryName) {
    server.route("/a.jpg", Reply{200, {"Content-Type: image/png"}, "new"});
    const auto nested = dir.path() / "deep" / "er";
    std::filesystem::create_directories(nested);
    test::write_file(nested / "Sunset-2381.png", "old");
    // The name every run used to share stays untouched.
    test::write_file(nested / "Sunset-2381.tmp.png", "someone else's");
    const auto name = get("/a.jpg", "Sunset", nested);
    ASSERT_TRUE(name.has_value()) << name.error().display();
    EXPECT_EQ(test::read_file(nested / "Sunset-2381.png"), "new");
    EXPECT_EQ(test::read_file(nested / "Sunset-2381.tmp.png"), "someone else's");
    EXPECT_EQ(test::list_dir(nested), (std::vector<std::string>{"Sunset-2381.png", "Sunset-2381.tmp.png"}));

    const auto created = dir.path() / "new" / "sub";
    ASSERT_TRUE(get("/a.jpg", "  Sunset over the sea!  ", created).has_value());
    EXPECT_EQ(test::list_dir(created), std::vector<std::string>{"Sunset-over-the-sea_-2381.png"});
}

TEST_F(Download, BodyBeyondTheLimitLeavesNothingOnDisk) {
    server.route("/exact.jpg", Reply{200, {"Content-Type: image/jpeg"}, std::string(8192, 'j')});
    server.route("/endless.jpg",
                 Reply{200, {"Content-Type: image/jpeg"}, std::string(4096, 'e'), Reply::Behaviour::Endless});
    const auto out = dir.path() / "walls";
    for (const std::string target : {"/exact.jpg", "/endless.jpg"}) {
        const auto name = download_image(site, server.base_url() + target, out, "Sunset", 2381, 8191);
        ASSERT_FALSE(name.has_value()) << target;
        EXPECT_EQ(name.error().display(), "HTTP error: " + server.base_url() + target +
                                              ": response body exceeds the limit of 8191 bytes");
        EXPECT_TRUE(test::list_dir(out).empty()) << target;
    }
    const auto stored = download_image(site, server.base_url() + "/exact.jpg", out, "Sunset", 2381, 8192);
    ASSERT_TRUE(stored.has_value()) << stored.error().display();
    EXPECT_EQ(test::read_file(out / *stored), std::string(8192, 'j'));
}

TEST_F(Download, FileSystemFailuresAreIoErrors) {
    server.route("/a.jpg", Reply{200, {"Content-Type: image/jpeg"}, "x"});
    test::write_file(dir.path() / "file", "");
    auto name = get("/a.jpg", "x", dir.path() / "file" / "sub");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().display(), "I/O error: Not a directory (os error 20)");

    name = get("/a.jpg", std::string(300, 'a'));
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error().display(), "I/O error: File name too long (os error 36)");
    EXPECT_TRUE(test::list_dir(dir.path()) == std::vector<std::string>{"file"});
}

}  // namespace
}  // namespace vistrel
