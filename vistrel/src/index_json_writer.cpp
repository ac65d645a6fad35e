#include "index_json_writer.hpp"

#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>

#include "text.hpp"

namespace vistrel {

namespace {

// One JSON string, escaped as the JSON library escapes it: quotation mark and
// reverse solidus, the short forms of five control characters, \u00xx for the
// others, everything else as it is. Text that is not UTF-8 goes through the
// library, which refuses it with its own error.
void append_string(std::string& out, const std::string& value) {
    if (!is_utf8(value)) {
        out += nlohmann::json(value).dump();
        return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes that need no escape
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
        out.append(value, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[static_cast<unsigned char>(c) >> 4];
                out += hex[static_cast<unsigned char>(c) & 0xF];
        }
    }
    out.append(value, plain);
    out += '"';
}

void append_member(std::string& out, std::string_view indent, std::string_view key, const std::string& value,
                   bool last) {
    out += indent;
    out += '"';
    out += key;
    out += "\": ";
    append_string(out, value);
    out += last ? "\n" : ",\n";
}

}  // namespace

// The layout is written piece by piece rather than through an ordered JSON object:
// that object finds each key by a linear search, which made a save quadratic in
// the number of entries.
std::expected<std::string, Error> index_json_text(const IndexEntries& entries) {
    try {
        std::string out;
        // Room for every entry unescaped, so the text is not copied as it grows.
        std::size_t size = 64;
        for (const auto& [key, entry] : entries) {
            size += 160 + key.size() + entry.filename.size() + entry.alt.size() + entry.resolution.size() +
                    entry.url.size() + entry.downloaded_at.size();
        }
        out.reserve(size);
        out += "{\n  \"version\": 1,\n  \"images\": {";
        if (entries.empty()) {
            out += "}\n}";
            return out;
        }
        out += '\n';
        std::size_t remaining = entries.size();
        for (const auto& [key, entry] : entries) {
            out += "    ";
            append_string(out, key);
            out += ": {\n";
            append_member(out, "      ", "filename", entry.filename, false);
            out += "      \"id\": ";
            out += std::to_string(entry.id);
            out += ",\n";
            append_member(out, "      ", "alt", entry.alt, false);
            append_member(out, "      ", "resolution", entry.resolution, false);
            append_member(out, "      ", "url", entry.url, false);
            append_member(out, "      ", "downloaded_at", entry.downloaded_at, true);
            out += --remaining == 0 ? "    }\n" : "    },\n";
        }
        out += "  }\n}";
        return out;
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error{Error::Kind::Parse, error.what()});
    } catch (const std::bad_alloc&) {
        return std::unexpected(io_error(ENOMEM));
    }
}

}  // namespace vistrel
