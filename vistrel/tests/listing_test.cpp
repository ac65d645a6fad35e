#include "listing.hpp"

#include <gtest/gtest.h>

namespace vistrel {
void PrintTo(const WallpaperEntry& entry, std::ostream* os) { *os << "{" << entry.id << ", \"" << entry.alt << "\"}"; }

namespace {

std::string link(const std::string& href, const std::string& srcset, const std::string& img = "<img alt=\"A\">") {
    return "<a href=\"" + href + "\"><picture><source srcset=\"" + srcset + "\" type=\"image/webp\">" + img +
           "</picture></a>";
}

std::vector<WallpaperEntry> parse(const std::string& body) {
    auto entries = parse_listing_page("<!doctype html><html><body>" + body + "</body></html>");
    EXPECT_TRUE(entries.has_value());
    return entries.value_or(std::vector<WallpaperEntry>{});
}

TEST(ParseListing, DecidesPerLinkWhetherItCounts) {
    struct Case {
        std::string name;
        std::string html;
        std::vector<WallpaperEntry> expected;
    };
    const std::string good_href = "/wallpaper/some-title/2381";
    const Case cases[] = {
        {"relative href and webp srcset", link(good_href, "/static/thumbs/2381.webp"), {{2381, "A"}}},
        {"absolute href", link("https://x.org/wallpaper/t/1", "/t/5.webp"), {{5, "A"}}},
        {"href without a further slash", link("/wallpaper/123", "/t/1.webp"), {}},
        {"href without marker", link("/gallery/x/1", "/t/1.webp"), {}},
        {"piece ends at a second marker", link("/wallpaper/x/y/wallpaper/z", "/t/1.webp"), {{1, "A"}}},
        {"second marker leaves no slash", link("/wallpaper/x/wallpaper/y/z", "/t/1.webp"), {}},
        {"no href", "<a><picture><source srcset=\"/t/1.webp\"><img alt=\"A\"></picture></a>", {}},
        {"leading zeros", link(good_href, "/t/02381.webp"), {{2381, "A"}}},
        {"plus sign", link(good_href, "/t/+7.webp"), {{7, "A"}}},
        {"repeated webp suffix", link(good_href, "/t/9.webp.webp"), {{9, "A"}}},
        {"no slash in srcset", link(good_href, "77.webp"), {{77, "A"}}},
        {"jpg srcset", link(good_href, "/t/2381.jpg"), {}},
        {"width descriptor", link(good_href, "/t/2381.webp 1x"), {}},
        {"trailing slash", link(good_href, "/t/2381/"), {}},
        {"largest id", link(good_href, "/t/18446744073709551615.webp"), {{18446744073709551615ULL, "A"}}},
        {"id one too large", link(good_href, "/t/18446744073709551616.webp"), {}},
        {"no img", "<a href=\"" + good_href + "\"><picture><source srcset=\"/t/5.webp\"></picture></a>", {}},
        {"no source", "<a href=\"" + good_href + "\"><picture><img alt=\"A\"></picture></a>", {}},
        {"source without srcset", "<a href=\"" + good_href + "\"><picture><source src=\"/t/5.webp\"><img></picture></a>", {}},
        {"no picture", "<a href=\"" + good_href + "\"><div><source srcset=\"/t/5.webp\"><img alt=\"A\"></div></a>", {}},
        {"img without alt", link(good_href, "/t/3.webp", "<img src=x>"), {{3, ""}}},
        {"alt of blanks", link(good_href, "/t/3.webp", "<img alt=\"   \">"), {{3, ""}}},
        {"alt trimmed and unescaped", link(good_href, "/t/3.webp", "<img alt=\"\n  Caf&eacute; &amp; &quot;Bar&quot;\xC2\xA0\">"),
         {{3, "Caf\xC3\xA9 & \"Bar\""}}},
        {"upper-case tags", "<A HREF=\"" + good_href + "\"><PICTURE><SOURCE SRCSET=\"/t/8.webp\"><IMG ALT=\"B\"></PICTURE></A>",
         {{8, "B"}}},
        {"first source and img win",
         "<a href=\"" + good_href + "\"><span><source srcset=\"/t/1.webp\"><img alt=\"one\"></span><picture>"
             "<source srcset=\"/t/2.webp\"><img alt=\"two\"></picture></a>",
         {{1, "one"}}},
        {"picture nested deeper", "<a href=\"" + good_href + "\"><div><div><picture></picture></div></div>"
                                  "<source srcset=\"/t/4.webp\"><img alt=\"deep\"></a>",
         {{4, "deep"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.html), c.expected) << c.name;
}

TEST(ParseListing, KeepsDocumentOrderAndDuplicates) {
    const std::string page = link("/wallpaper/a/1", "/t/30.webp", "<img alt=\"thirty\">") + "<p>text</p>" +
                             link("/wallpaper/b/2", "/t/10.webp", "<img alt=\"ten\">") +
                             link("/wallpaper/a/1", "/t/30.webp", "<img alt=\"thirty\">");
    EXPECT_EQ(parse(page), (std::vector<WallpaperEntry>{{30, "thirty"}, {10, "ten"}, {30, "thirty"}}));
}

TEST(ParseListing, ToleratesBrokenMarkupAndEmptyPages) {
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("<a href=\"/wallpaper/x/1\"><picture><source srcset=\"/t/1.webp\"><img alt=\"A\"").size() == 1);
    const auto raw = parse_listing_page("<<<>>> \x01 </a></picture> <a");
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(raw->empty());
}

TEST(ParseListing, SurvivesVeryDeepNesting) {
    std::string deep;
    for (int i = 0; i < 3000; ++i) deep += "<div>";
    deep += link("/wallpaper/x/1", "/t/6.webp");
    EXPECT_EQ(parse(deep), (std::vector<WallpaperEntry>{{6, "A"}}));
}

}  // namespace
}  // namespace vistrel
