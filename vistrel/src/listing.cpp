#include "listing.hpp"

#include <gumbo.h>

#include <limits>
#include <memory>
#include <optional>

#include "text.hpp"

namespace vistrel {

namespace {

constexpr std::uint64_t listing_timeout_seconds = 15;

struct OutputDeleter {
    void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};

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

// gumbo knows no tag constant for <picture>, so its name comes from the source text.
bool is_picture(const GumboNode* node) {
    const GumboElement& element = node->v.element;
    if (element.tag != GUMBO_TAG_UNKNOWN) return false;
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

// Calls visit for each element below root in document order (root excluded) until
// visit returns true; returns whether it did. Iterative so that deep nesting cannot
// exhaust the stack.
template <typename Visit>
bool for_each_descendant(const GumboNode* root, Visit&& visit) {
    struct Frame {
        const GumboVector* children;
        unsigned int next;
    };
    std::vector<Frame> stack;
    if (const GumboVector* children = element_children(root)) stack.push_back({children, 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.children->length) {
            stack.pop_back();
            continue;
        }
        const auto* node = static_cast<const GumboNode*>(frame.children->data[frame.next++]);
        if (!is_element(node)) continue;
        if (visit(node)) return true;
        if (const GumboVector* children = element_children(node)) stack.push_back({children, 0});
    }
    return false;
}

const GumboNode* first_descendant(const GumboNode* root, GumboTag tag) {
    const GumboNode* found = nullptr;
    for_each_descendant(root, [&](const GumboNode* node) {
        if (!has_tag(node, tag)) return false;
        found = node;
        return true;
    });
    return found;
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

std::optional<WallpaperEntry> entry_of_link(const GumboNode* link) {
    const auto href = attribute(link, "href");
    if (!href || !href_counts(*href)) return std::nullopt;
    const GumboNode* source = first_descendant(link, GUMBO_TAG_SOURCE);
    if (source == nullptr) return std::nullopt;
    const auto srcset = attribute(source, "srcset");
    if (!srcset) return std::nullopt;
    const auto id = id_from_srcset(*srcset);
    if (!id) return std::nullopt;
    const GumboNode* img = first_descendant(link, GUMBO_TAG_IMG);
    if (img == nullptr) return std::nullopt;
    const auto alt = attribute(img, "alt");
    return WallpaperEntry{*id, alt ? std::string(trim_unicode_space(*alt)) : std::string()};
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

std::expected<std::vector<WallpaperEntry>, Error> parse_listing_page(std::string_view html) {
    std::unique_ptr<GumboOutput, OutputDeleter> output(
        gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()));
    std::vector<WallpaperEntry> entries;
    if (!output) return entries;
    for_each_descendant(output->document, [&](const GumboNode* node) {
        if (!has_tag(node, GUMBO_TAG_A)) return false;
        if (!for_each_descendant(node, [](const GumboNode* inner) { return is_picture(inner); }))
            return false;
        if (auto entry = entry_of_link(node)) entries.push_back(std::move(*entry));
        return false;
    });
    return entries;
}

}  // namespace vistrel
