/*
 * Checks how the text of a gallery page becomes a list of wallpaper ids and alt texts, or an error
 * when the page costs too much to parse. Small helpers assemble HTML, which goes mostly through
 * parse_listing_page, and the entries or the error text are compared with what is expected. The
 * first tests settle which links count and what is read from them; the later ones press on nesting
 * depth, memory and attributes, partly under a tight HtmlLimits and partly under the defaults. The
 * tests share no state.
 */
#include "listing.hpp"

#include <gtest/gtest.h>

#include "html_document.hpp"

namespace vistrel {
// Lets GoogleTest show an entry readably when a comparison fails. It stands outside the unnamed
// namespace because GoogleTest finds it by argument-dependent lookup, which does not look in
// there.
void PrintTo(const WallpaperEntry& entry, std::ostream* os) {
    *os << "{" << entry.id << ", \"" << entry.alt << "\"}";
}

namespace {

// Pastes its arguments in without escaping, so a case can pass broken or unusual markup. The whole
// img tag is replaceable, which allows one without an alt.
std::string link(const std::string& href, const std::string& srcset,
                 const std::string& img = "<img alt=\"A\">") {
    return "<a href=\"" + href + "\"><picture><source srcset=\"" + srcset + "\" type=\"image/webp\">" + img +
           "</picture></a>";
}

// Parses a fragment inside a complete page under the default limits. ASSERT cannot be used in a
// function that returns a value, so a failure is recorded with EXPECT and value_or then gives an
// empty list instead of reading a result that is not there.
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
    // The href only decides whether a link counts; the id comes from the srcset, so
    // "/wallpaper/t/1" with "/t/5.webp" gives 5. What follows the first marker, up to a second
    // one, must still hold a slash: "x/y" passes, "x" and "123" do not. The largest id is the
    // largest 64-bit unsigned value, and one more drops the link instead of wrapping round. A
    // picture must be somewhere inside the link, but source and img are taken from the whole link,
    // even from outside that picture.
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
        {"source without srcset",
         "<a href=\"" + good_href + "\"><picture><source src=\"/t/5.webp\"><img></picture></a>",
         {}},
        {"no picture",
         "<a href=\"" + good_href + "\"><div><source srcset=\"/t/5.webp\"><img alt=\"A\"></div></a>",
         {}},
        {"img without alt", link(good_href, "/t/3.webp", "<img src=x>"), {{3, ""}}},
        {"alt of blanks", link(good_href, "/t/3.webp", "<img alt=\"   \">"), {{3, ""}}},
        {"alt trimmed and unescaped",
         link(good_href, "/t/3.webp", "<img alt=\"\n  Caf&eacute; &amp; &quot;Bar&quot;\xC2\xA0\">"),
         {{3, "Caf\xC3\xA9 & \"Bar\""}}},
        {"upper-case tags",
         "<A HREF=\"" + good_href + "\"><PICTURE><SOURCE SRCSET=\"/t/8.webp\"><IMG ALT=\"B\"></PICTURE></A>",
         {{8, "B"}}},
        {"first source and img win",
         "<a href=\"" + good_href +
             "\"><span><source srcset=\"/t/1.webp\"><img alt=\"one\"></span><picture>"
             "<source srcset=\"/t/2.webp\"><img alt=\"two\"></picture></a>",
         {{1, "one"}}},
        {"picture nested deeper",
         "<a href=\"" + good_href +
             "\"><div><div><picture></picture></div></div>"
             "<source srcset=\"/t/4.webp\"><img alt=\"deep\"></a>",
         {{4, "deep"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.html), c.expected) << c.name;
}

TEST(ParseListing, KeepsDocumentOrderAndDuplicates) {
    // The ids run 30, 10, 30, so sorting the entries or dropping the repeated one would fail the
    // comparison.
    const std::string page = link("/wallpaper/a/1", "/t/30.webp", "<img alt=\"thirty\">") + "<p>text</p>" +
                             link("/wallpaper/b/2", "/t/10.webp", "<img alt=\"ten\">") +
                             link("/wallpaper/a/1", "/t/30.webp", "<img alt=\"thirty\">");
    EXPECT_EQ(parse(page), (std::vector<WallpaperEntry>{{30, "thirty"}, {10, "ten"}, {30, "thirty"}}));
}

TEST(ParseListing, ToleratesBrokenMarkupAndEmptyPages) {
    EXPECT_TRUE(parse("").empty());
    // The img tag is left open here. The first ">" of the closing tags that parse() appends ends
    // it, so the link still yields its entry.
    EXPECT_TRUE(
        parse("<a href=\"/wallpaper/x/1\"><picture><source srcset=\"/t/1.webp\"><img alt=\"A\"").size() == 1);
    const auto raw = parse_listing_page("<<<>>> \x01 </a></picture> <a");
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(raw->empty());
}

std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// The running number keeps the copies distinct: before " a" and an empty after give " a0 a1 a2"
// for three copies.
std::string numbered(const std::string& before, const std::string& after, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += before + std::to_string(i) + after;
    return text;
}

TEST(ParseListing, SurvivesInputsFoundByFuzzing) {
    using namespace std::string_literals;
    // Ends inside a tag name: gumbo's last allocation before it frees its stack was
    // already freed and of twice the stack's size, which the depth watch once read.
    const std::string cut_off =
        "<!DOCTYPE><e><i\xB8\xFF\x03\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF\x0F"
        "\x00\x00\x00\x00\x00\x00"s;
    // Guards the literal itself: without the s suffix the string would end at its first zero byte
    // and miss the input that matters.
    ASSERT_EQ(cut_off.size(), 42U);
    const auto entries = parse_listing_page(cut_off);
    ASSERT_TRUE(entries.has_value()) << entries.error().display();
    EXPECT_TRUE(entries->empty());
}

TEST(ParseListing, NestingIsBoundedExactly) {
    // html, body, the divs, a, picture and (for a moment) source are open at the
    // deepest point; gumbo's stack grows from 20 to 40 entries and then to 80,
    // which the bound forbids.
    const HtmlLimits limits{.max_depth = 40};
    const std::string prefix = "<!doctype html><html><body>";
    const auto at_depth = [&](int divs) {
        return parse_listing_page(prefix + repeated("<div>", divs) + link("/wallpaper/x/1", "/t/6.webp"),
                                  limits);
    };
    // 35 divs with html, body, a, picture and source make exactly 40 open elements; one div more
    // makes 41 and must be refused.
    const auto deepest = at_depth(35);
    ASSERT_TRUE(deepest.has_value()) << deepest.error().display();
    EXPECT_EQ(*deepest, (std::vector<WallpaperEntry>{{6, "A"}}));
    const auto beyond = at_depth(36);
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), (Error{Error::Kind::Http, "listing page nests elements more than 40 deep"}));
}

TEST(ParseListing, RefusesEveryShapeOfDeepNesting) {
    // Each of these makes gumbo's parse quadratic in the page size: unclosed
    // elements, end tags that gumbo ignores, formatting elements rebuilt after
    // every closed block, nested tables, and formatting elements that differ.
    struct Case {
        std::string name;
        std::string html;
    };
    // The formatting cases number their attributes because HTML parsing keeps at most three
    // identical formatting elements for rebuilding, so equal ones would not pile up. A nested
    // table adds four levels a time, since the parser supplies the tbody. The page as a whole is
    // refused, although a valid link follows the nesting.
    const Case cases[] = {
        {"unclosed divs", repeated("<div>", 3000)},
        {"ignored end tags", repeated("<span><div></span>", 2000)},
        {"rebuilt formatting", numbered("<div><b id=", "></div>x", 2000)},
        {"misnested formatting", numbered("<b id=", "><div>x</b>", 2000)},
        {"distinct fonts", numbered("<font color=", ">", 2000)},
        {"nested tables", repeated("<table><tr><td>", 1000)},
        {"foreign content", "<svg>" + repeated("<g>", 3000) + "</svg>"},
    };
    for (const Case& c : cases) {
        const auto entries = parse_listing_page(c.html + link("/wallpaper/x/1", "/t/6.webp"));
        ASSERT_FALSE(entries.has_value()) << c.name;
        EXPECT_EQ(entries.error().display(), "HTTP error: listing page nests elements more than 320 deep")
            << c.name;
    }
    // Real pages nest a few dozen levels; three hundred still parse.
    EXPECT_EQ(parse(repeated("<div>", 300) + link("/wallpaper/x/1", "/t/6.webp")),
              (std::vector<WallpaperEntry>{{6, "A"}}));
}

TEST(ParseListing, BoundsTheMemoryOfTheDocument) {
    // Tiny elements cost gumbo some 60 times their size in memory.
    const std::string page = repeated("<br>", 30000) + link("/wallpaper/x/1", "/t/6.webp");
    const auto within = parse_listing_page(page, HtmlLimits{.max_memory = std::size_t{16} << 20});
    ASSERT_TRUE(within.has_value()) << within.error().display();
    EXPECT_EQ(*within, (std::vector<WallpaperEntry>{{6, "A"}}));
    const auto beyond = parse_listing_page(page, HtmlLimits{.max_memory = std::size_t{2} << 20});
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error(), (Error{Error::Kind::Http, "listing page needs more than 2 MiB to parse"}));
}

TEST(ParseListing, RecordsNoParseErrors) {
    // Every token here is a parse error; recording them copied gumbo's whole stack
    // into each, gigabytes for a page of 150 KB.
    const std::string page = repeated("<table><tr><td>", 60) + repeated("</p></li><br y=1 y=2></x>", 100);
    const auto document = HtmlDocument::parse(page, HtmlLimits{});
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->output().errors.length, 0U);
}

TEST(ParseListing, BoundsAttributeWorkOverEveryPossibleTag) {
    struct Case {
        std::string html;
        std::uint64_t work;
    };
    // Each tag costs the square of its attribute count, and the costs add up: "<a b><c d e>" gives
    // 1 + 4 = 5, and the nested title case 1 + 16 = 17. End tags and tags cut off by the end of
    // the text count too. Quoted values hide blanks and ">", while a "<" not followed by a letter
    // or a slash starts no tag.
    const Case cases[] = {
        {"<a b c d>", 9},
        {"<a b=\"x y z\" c>", 4},
        {"<a b='>' c d>", 9},
        {"</a b c>", 4},
        {"<a b=c d=e>", 4},
        {"<a/b/c>", 4},
        {"<a b=\"1\"c=\"2\">", 4},
        {"<a b c", 4},
        {"text a<b c d> more", 4},
        {"<a b><c d e>", 5},
        // A tag inside another's value counts on its own, as in a script.
        {"<a title=\"<b w x y z>\">", 17},
        {"<1 a b c>", 0},
        {"< a b c>", 0},
        {"<!-- a b c -->", 0},
        {"<a b = c>", 1},
        {"<<a b c>", 4},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(attribute_work(c.html, 1000), c.work) << c.html;
    // Counting stops at the first tag that passes the bound.
    EXPECT_EQ(attribute_work(repeated("<a w x y z>", 100), 20), 32U);
}

TEST(ParseListing, RefusesTagsWithTooManyAttributes) {
    const std::string wallpaper = link("/wallpaper/x/1", "/t/6.webp");
    // Ten attributes cost 100 units and forty cost 1600, while the page grows by little more than
    // a hundred bytes, so only the second page passes the bound.
    const HtmlLimits small{.attribute_work_per_byte = 1, .attribute_work_allowance = 100};
    EXPECT_EQ(parse_listing_page("<div" + numbered(" a", "", 10) + ">" + wallpaper, small),
              (std::vector<WallpaperEntry>{{6, "A"}}));
    const auto refused = parse_listing_page("<div" + numbered(" a", "", 40) + ">" + wallpaper, small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (Error{Error::Kind::Http, "listing page has tags with too many attributes"}));

    // Script text that reads like a tag of thousands of attributes is allowed for;
    // twenty real tags of that size are not.
    const std::string script = "<script>if (a<b" + repeated(" x", 4000) + ") {}</script>";
    EXPECT_EQ(parse(script + wallpaper), (std::vector<WallpaperEntry>{{6, "A"}}));
    const auto crafted =
        parse_listing_page(repeated("<div" + numbered(" a", "", 4000) + ">", 20) + wallpaper);
    ASSERT_FALSE(crafted.has_value());
    EXPECT_EQ(crafted.error().display(), "HTTP error: listing page has tags with too many attributes");
}

}  // namespace
}  // namespace vistrel
