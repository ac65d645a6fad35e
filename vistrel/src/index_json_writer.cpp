#include "index_json_writer.hpp"

#include <cerrno>
#include <new>
#include <nlohmann/json.hpp>

namespace vistrel {

std::expected<std::string, Error> index_json_text(const IndexEntries& entries) {
    try {
        nlohmann::ordered_json images = nlohmann::ordered_json::object();
        for (const auto& [key, entry] : entries) {
            nlohmann::ordered_json record = nlohmann::ordered_json::object();
            record["filename"] = entry.filename;
            record["id"] = entry.id;
            record["alt"] = entry.alt;
            record["resolution"] = entry.resolution;
            record["url"] = entry.url;
            record["downloaded_at"] = entry.downloaded_at;
            images[key] = std::move(record);
        }
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["version"] = 1;
        file["images"] = std::move(images);
        return file.dump(2);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Error{Error::Kind::Parse, error.what()});
    } catch (const std::bad_alloc&) {
        return std::unexpected(io_error(ENOMEM));
    }
}

}  // namespace vistrel
