#pragma once

// An HTML5 document parsed by gumbo within bounds that keep the parse linear in
// the page size: gumbo records no parse errors (it would copy its whole stack of
// open elements into each one), a page whose elements nest too deeply is refused
// while gumbo builds it (every token walks that stack, so depth makes a parse
// quadratic), and so is a page whose tags carry more attributes than gumbo can
// check in time linear in the page (it compares each attribute of a tag with the
// earlier ones, work that grows with the square of their number).

#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

namespace vistrel {

struct HtmlLimits {
    // Deepest stack of open elements allowed. gumbo grows that stack in steps of
    // 10, 20, 40, ..., 320, 640 entries and a page is refused when it needs a step
    // above this number, so values of that series are exact bounds.
    std::size_t max_depth = 320;
    // Most memory gumbo may hold at once. A real gallery page of 2 MB takes about
    // 35 MiB; a page of nothing but tiny elements takes some 60 times its size.
    std::size_t max_memory = std::size_t{256} << 20;
    // Attribute comparisons allowed for the whole page: the sum over its tags of
    // the square of each tag's attribute count may not exceed this many per byte
    // of the page plus a fixed allowance. Tags of real pages have a few dozen
    // attributes at most; script text that reads like a long tag costs a few
    // million comparisons, well inside the allowance.
    std::uint64_t attribute_work_per_byte = 16;
    std::uint64_t attribute_work_allowance = std::uint64_t{1} << 24;
};

enum class HtmlRefusal {
    TooDeep,            // the stack of open elements outgrew max_depth
    TooLarge,           // the document outgrew max_memory
    TooManyAttributes,  // the attribute comparisons outgrew their allowance
    OutOfMemory,
};

class GumboArena;

// Owns the document and every byte gumbo allocated for it.
class HtmlDocument {
public:
    [[nodiscard]] static std::expected<HtmlDocument, HtmlRefusal> parse(std::string_view html,
                                                                        const HtmlLimits& limits);

    HtmlDocument(HtmlDocument&&) noexcept;
    HtmlDocument& operator=(HtmlDocument&&) noexcept;
    HtmlDocument(const HtmlDocument&) = delete;
    HtmlDocument& operator=(const HtmlDocument&) = delete;
    ~HtmlDocument();

    [[nodiscard]] const GumboOutput& output() const { return *output_; }

private:
    HtmlDocument(std::unique_ptr<GumboArena> arena, GumboOutput* output);

    std::unique_ptr<GumboArena> arena_;
    GumboOutput* output_;
};

// An upper bound of gumbo's attribute comparisons for the text: the sum of the
// squares of the attribute counts of its tags, where a tag may start at every "<"
// or "</" followed by a letter whatever the context (gumbo's tags start at some
// of these places, and never two of its tags end at the same byte). Counting
// stops as soon as the sum exceeds stop_above.
[[nodiscard]] std::uint64_t attribute_work(std::string_view html, std::uint64_t stop_above);

}  // namespace vistrel
