#include "index_json_writer.hpp"

#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>
#include <string_view>

namespace vistrel {

namespace {

// One JSON string, escaped by the JSON library (which refuses text that is not UTF-8).
void append_string(std::string& out, const std::string& value) {
    out += nlohmann::json(value).dump();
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
        std::string out = "{\n  \"version\": 1,\n  \"images\": {";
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
