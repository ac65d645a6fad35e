#include "utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quillet {
namespace {

struct ValidityCase {
    std::string bytes;
    bool valid;
};

class Utf8Validity : public ::testing::TestWithParam<ValidityCase> {};

TEST_P(Utf8Validity, IsStrict) { EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Validity,
    ::testing::Values(ValidityCase{"", true}, ValidityCase{"plain/ascii", true},
                      ValidityCase{"\xc3\xa9", true},              // é
                      ValidityCase{"\xe2\x82\xac", true},          // €
                      ValidityCase{"\xf0\x9f\x94\x91", true},      // 🔑
                      ValidityCase{"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
                      ValidityCase{"\xef\xbf\xbf", true},          // U+FFFF
                      ValidityCase{"\xff", false}, ValidityCase{"\x80", false},
                      ValidityCase{"\xc3", false},                 // cut short
                      ValidityCase{"\xe2\x82", false}, ValidityCase{"\xf0\x9f\x94", false},
                      ValidityCase{"\xc0\xaf", false},             // overlong "/"
                      ValidityCase{"\xc1\xbf", false}, ValidityCase{"\xe0\x80\xaf", false},
                      ValidityCase{"\xf0\x80\x80\xaf", false},
                      ValidityCase{"\xed\xa0\x80", false},         // surrogate U+D800
                      ValidityCase{"\xed\x9f\xbf", true},          // U+D7FF
                      ValidityCase{"\xf4\x90\x80\x80", false},     // above U+10FFFF
                      ValidityCase{"\xf5\x80\x80\x80", false}, ValidityCase{"\xc3\x28", false},
                      ValidityCase{"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91z", true}));

TEST(Utf8Decode, WalksCodePoints) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91/";
    std::size_t pos = 0;
    EXPECT_EQ(decode_utf8(text, pos), U'a');
    EXPECT_EQ(pos, 1U);
    EXPECT_EQ(decode_utf8(text, pos), U'\u00e9');
    EXPECT_EQ(pos, 3U);
    EXPECT_EQ(decode_utf8(text, pos), U'\u20ac');
    EXPECT_EQ(pos, 6U);
    EXPECT_EQ(decode_utf8(text, pos), U'\U0001F511');
    EXPECT_EQ(pos, 10U);
    EXPECT_EQ(decode_utf8(text, pos), U'/');
    EXPECT_EQ(pos, text.size());
}

// The White_Space property, checked over the whole code space against the
// list in Unicode's PropList.txt.
TEST(WhiteSpace, HasExactlyTheTwentyFiveCodePoints) {
    const std::u32string expected =
        U"\u0009\u000a\u000b\u000c\u000d\u0020\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
        U"\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    ASSERT_EQ(expected.size(), 25U);
    std::u32string found;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (is_unicode_white_space(c)) found.push_back(c);
    }
    EXPECT_EQ(found, expected);
    // Look-alikes without the property.
    for (char32_t c : {U'\u200b', U'\u180e', U'\ufeff', U'\u001c', U'\u001f', U'\u2060'}) {
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
    }
}

}  // namespace
}  // namespace quillet
