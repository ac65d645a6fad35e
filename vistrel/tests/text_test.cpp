#include "text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "download.hpp"
#include "rfc3339.hpp"

namespace vistrel {
namespace {

TEST(Utf8, AcceptsWellFormedText) {
    for (const char* text :
         {"", "plain", "Caf\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x8C\x85", "\xF4\x8F\xBF\xBF"}) {
        EXPECT_TRUE(is_utf8(text)) << text;
    }
}

TEST(Utf8, DescribesTheFaultLikeTheReaderReportsIt) {
    struct Case {
        std::string bytes;
        std::string description;
    };
    const Case cases[] = {
        {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
        {"x\xE2\x28\xA1", "invalid utf-8 sequence of 1 bytes from index 1"},
        {"x\xE2\x82\x28", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xF0\x9F\x8C\x28", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"ok\xF0", "incomplete utf-8 byte sequence from index 2"},
    };
    for (const Case& c : cases) {
        const auto fault = check_utf8(c.bytes);
        ASSERT_TRUE(fault.has_value()) << c.description;
        EXPECT_EQ(fault->describe(), c.description);
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_space(" \t\r\n x y \r\n"), "x y");
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x83"
                                 "a"
                                 "\xC2\xA0"),
              "a");  // em space, no-break space
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"
                                 "a"),
              "\xE2\x80\x8B"
              "a");  // zero width space is not White_Space
    EXPECT_EQ(trim_unicode_space("   "), "");
}

TEST(ParseResolution, ReadsWidthByHeight) {
    struct Case {
        const char* text;
        std::optional<Resolution> expected;
    };
    const Case cases[] = {
        {"1920x1080", Resolution{1920, 1080}},
        {"+1920x1080", Resolution{1920, 1080}},
        {"+1920x+1080", Resolution{1920, 1080}},
        {"0x0", Resolution{0, 0}},
        {"4294967295x1", Resolution{4294967295U, 1}},
        {"1920X1080", std::nullopt},
        {"1920x", std::nullopt},
        {"x1080", std::nullopt},
        {"1920x1080x0", std::nullopt},
        {"1920 x 1080", std::nullopt},
        {" 1920x1080", std::nullopt},
        {"-1x5", std::nullopt},
        {"4294967296x1", std::nullopt},
        {"++1x1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_resolution(c.text), c.expected) << c.text;
}

TEST(SanitizeFilename, KeepsLettersAndDigitsAndMapsTheRest) {
    struct Case {
        const char* text;
        const char* stem;
    };
    const Case cases[] = {
        {"  Sunset over the sea!  ", "Sunset-over-the-sea_"},
        {"Night -- City", "Night-City"},
        {"Caf\xC3\xA9 au lait", "Caf\xC3\xA9-au-lait"},
        {"!!!", "___"},
        {"---", "untitled"},
        {"   ", "untitled"},
        {"", "untitled"},
        {"a/b\\c..d", "a_b_c__d"},
        {"\xE2\x85\xA2 \xC2\xBD \xD9\xA3",
         "\xE2\x85\xA2-\xC2\xBD-\xD9\xA3"},  // letter number, other number, Arabic-Indic digit
        {"tab\there\xE2\x80\x83"
         "em",
         "tab-here-em"},
        {"-edge-", "edge"},
        {"Mixed_Case", "Mixed_Case"},
        {"\xF0\x9F\x8C\x85 dawn", "_-dawn"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_filename(c.text), c.stem) << c.text;
}

TEST(ContentType, MapsAcceptedMediaTypesExactly) {
    struct Case {
        const char* value;
        std::optional<std::string_view> extension;
    };
    const Case cases[] = {
        {"image/jpeg", ".jpg"},       {"image/png", ".png"},        {"image/webp", ".webp"},
        {"image/avif", ".avif"},      {"image/webp; q=1", ".webp"}, {" image/png ;charset=x", ".png"},
        {"IMAGE/JPEG", std::nullopt}, {"image/jpg", std::nullopt},  {"text/html", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(extension_for_content_type(c.value), c.extension) << c.value;
}

TEST(Timestamp, UsesTheShortestExactFraction) {
    const std::time_t at = 1748766605;  // 2025-06-01T08:30:05Z
    EXPECT_EQ(format_timestamp(at, 0), "2025-06-01T08:30:05+00:00");
    EXPECT_EQ(format_timestamp(at, 123000000), "2025-06-01T08:30:05.123+00:00");
    EXPECT_EQ(format_timestamp(at, 120000000), "2025-06-01T08:30:05.120+00:00");
    EXPECT_EQ(format_timestamp(at, 123456000), "2025-06-01T08:30:05.123456+00:00");
    EXPECT_EQ(format_timestamp(at, 123456789), "2025-06-01T08:30:05.123456789+00:00");
    EXPECT_EQ(format_timestamp(at, 1), "2025-06-01T08:30:05.000000001+00:00");
}

}  // namespace
}  // namespace vistrel
