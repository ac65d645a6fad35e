#include "listing.hpp"

#include <gumbo.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "text.hpp"

namespace vistrel {

namespace {

constexpr std::uint64_t listing_timeout_seconds = 15;

bool is_element(const GumboNode* node) {
    return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// gumbo 0.10 knows no tag constant for <picture> (its name then comes from the
// source text); gumbo 0.13 has one. Comparing names serves both.
bool is_picture(const GumboNode* node) {
    const GumboElement& element = node->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN) {
        const char* known = gumbo_normalized_tagname(element.tag);
        return known != nullptr && std::string_view(known) == "picture";
    }
    GumboStringPiece name = element.original_tag;
    if (name.data == nullptr || name.length == 0) return false;
    gumbo_tag_from_original_text(&name);
    return equals_ignoring_ascii_case(std::string_view(name.data, name.length), "picture");
}

// Type selectors name no namespace, so SVG and MathML elements of the same name match too.
bool has_tag(const GumboNode* node, GumboTag tag) {
    return node->v.element.tag == tag;
}

// The children a selector walk descends into; a template's contents belong to a
// separate fragment and are not matched, as in a browser.
const GumboVector* element_children(const GumboNode* node) {
    if (node->type == GUMBO_NODE_ELEMENT) return &node->v.element.children;
    if (node->type == GUMBO_NODE_DOCUMENT) return &node->v.document.children;
    return nullptr;
}

std::optional<std::string_view> attribute(const GumboNode* node, const char* name) {
    const GumboAttribute* attr = gumbo_get_attribute(&node->v.element.attributes, name);
    if (attr == nullptr) return std::nullopt;
    return std::string_view(attr->value);
}

bool href_counts(std::string_view href) {
    constexpr std::string_view marker = "/wallpaper/";
    const auto first = href.find(marker);
    if (first == std::string_view::npos) return false;
    std::string_view piece = href.substr(first + marker.size());
    piece = piece.substr(0, piece.find(marker));
    return piece.find('/') != std::string_view::npos;
}

std::optional<std::uint64_t> id_from_srcset(std::string_view srcset) {
    constexpr std::string_view suffix = ".webp";
    while (srcset.ends_with(suffix)) srcset.remove_suffix(suffix.size());
    if (const auto slash = srcset.rfind('/'); slash != std::string_view::npos)
        srcset.remove_prefix(slash + 1);
    return parse_unsigned(srcset, std::numeric_limits<std::uint64_t>::max());
}

// What a link needs to know about its descendants (itself excluded), in document
// order: whether a picture is among them, and the first source and img.
struct Below {
    bool picture = false;
    const GumboNode* source = nullptr;
    const GumboNode* img = nullptr;

    // Takes in a child and its own descendants; children come in document order.
    void add(const GumboNode* child, const Below& its) {
        picture = picture || is_picture(child) || its.picture;
        if (source == nullptr) source = has_tag(child, GUMBO_TAG_SOURCE) ? child : its.source;
        if (img == nullptr) img = has_tag(child, GUMBO_TAG_IMG) ? child : its.img;
    }
};

std::optional<WallpaperEntry> entry_of_link(const GumboNode* link, const Below& below) {
    if (!below.picture) return std::nullopt;
    const auto href = attribute(link, "href");
    if (!href || !href_counts(*href)) return std::nullopt;
    if (below.source == nullptr) return std::nullopt;
    const auto srcset = attribute(below.source, "srcset");
    if (!srcset) return std::nullopt;
    const auto id = id_from_srcset(*srcset);
    if (!id) return std::nullopt;
    if (below.img == nullptr) return std::nullopt;
    const auto alt = attribute(below.img, "alt");
    return WallpaperEntry{*id, alt ? std::string(trim_unicode_space(*alt)) : std::string()};
}

// Matches "a:has(picture)" and its first "source" and "img" in one walk of the
// tree, each element visited once, so that no shape of tree (links inside links
// inside links) makes the matching quadratic. Iterative, so that depth cannot
// exhaust the stack. Entries keep the document order of their links.
std::vector<WallpaperEntry> wallpaper_links(const GumboNode* document) {
    struct Frame {
        const GumboNode* node;
        const GumboVector* children;
        unsigned int next = 0;
        Below below{};
        std::size_t slot = 0;  // the link's place among the results
    };
    std::vector<std::optional<WallpaperEntry>> slots;
    std::vector<Frame> stack;
    stack.push_back(Frame{document, element_children(document)});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.children != nullptr && frame.next < frame.children->length) {
            const auto* child = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
            if (!is_element(child)) continue;
            Frame entered{child, element_children(child)};
            if (has_tag(child, GUMBO_TAG_A)) {
                entered.slot = slots.size();
                slots.emplace_back();
            }
            stack.push_back(entered);
            continue;
        }
        const Frame done = frame;
        stack.pop_back();
        if (stack.empty()) break;
        if (has_tag(done.node, GUMBO_TAG_A)) slots[done.slot] = entry_of_link(done.node, done.below);
        stack.back().below.add(done.node, done.below);
    }
    std::vector<WallpaperEntry> entries;
    for (auto& slot : slots) {
        if (slot) entries.push_back(std::move(*slot));
    }
    return entries;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string listing_url(const Site& site, std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return site.base_url + "/" + std::string(path);
}

std::expected<std::string, Error> fetch_listing_page(const Site& site, std::string_view path,
                                                     std::uint64_t max_body_bytes) {
    const std::string url = listing_url(site, path);
    auto response = curl_request(site, url, false, listing_timeout_seconds, max_body_bytes);
    if (!response) return std::unexpected(std::move(response.error()));
    if (response->status != 200) {
        return std::unexpected(
            Error{Error::Kind::Http, url + " returned HTTP " + std::to_string(response->status)});
    }
    if (const auto fault = check_utf8(response->body)) {
        return std::unexpected(
            Error{Error::Kind::Http, "failed to read response body: " + fault->describe()});
    }
    return std::move(response->body);
}

std::expected<std::vector<WallpaperEntry>, Error> parse_listing_page(std::string_view html,
                                                                     const HtmlLimits& limits) {
    auto document = HtmlDocument::parse(html, limits);
    if (!document) {
        switch (document.error()) {
            case HtmlRefusal::TooDeep:
                return std::unexpected(Error{
                    Error::Kind::Http,
                    "listing page nests elements more than " + std::to_string(limits.max_depth) + " deep"});
            case HtmlRefusal::TooLarge:
                return std::unexpected(Error{Error::Kind::Http, "listing page needs more than " +
                                                                    std::to_string(limits.max_memory >> 20) +
                                                                    " MiB to parse"});
            case HtmlRefusal::TooManyAttributes:
                return std::unexpected(
                    Error{Error::Kind::Http, "listing page has tags with too many attributes"});
            case HtmlRefusal::OutOfMemory:
                break;
        }
        return std::unexpected(io_error(ENOMEM));
    }
    return wallpaper_links(document->output().document);
}

}  // namespace vistrel
