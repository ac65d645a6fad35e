// Hyprland's request-socket replies as `OriginalWindow::capture_from` reads
// them: the input, split at NUL bytes, is the reply to "j/devices", to
// "j/activewindow", to "j/layers" and to "j/locked", each served over a real
// socket that is closed after the reply, as Hyprland does.
//
// Besides the capture, every piece goes through `bare_none_as_null` on its
// own, against what that rewrite may and must change.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug_records.hpp"
#include "hyprland_input.hpp"
#include "reply_server.hpp"
#include "utf8.hpp"

namespace {

using nlohmann::json;
using quillet::hyprland_input::LayerSurface;

[[noreturn]] void fault() {
    __builtin_trap();
}

constexpr std::size_t kPieces = 4;

// The piece that answers `request`, in the order capture_from asks.
std::optional<std::size_t> piece_for(std::string_view request) {
    if (request == "j/devices") return 0;
    if (request == "j/activewindow") return 1;
    if (request == "j/layers") return 2;
    if (request == "j/locked") return 3;
    return std::nullopt;
}

void serve(int fd, const std::string& input) {
    char buffer[64];
    // Every request is shorter than the buffer and written at once.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    const auto index = piece_for(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!index) return;
    quillet_fuzz::send_all(fd, quillet_fuzz::split_pieces(input, kPieces)[*index]);
}

quillet_fuzz::ReplyServer& server() {
    static auto* instance = new quillet_fuzz::ReplyServer(".socket.sock", serve);
    return *instance;
}

std::optional<json> parsed(std::string_view text) {
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool is_hex_address(std::string_view address) {
    if (address.size() <= 2 || address.substr(0, 2) != "0x") return false;
    return address.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

// The rules of a capture, read here apart from hyprland_input.cpp.

// Each reply parsed once: JSON parsing under the sanitizers is most of an
// execution's time.
struct Replies {
    std::vector<std::string> pieces;
    std::optional<json> devices;  // after the bare-`none` rewrite
    std::optional<json> window;
    std::optional<json> layers;
    std::optional<json> lock;
};

Replies read_replies(const std::string& input) {
    Replies replies{quillet_fuzz::split_pieces(input, kPieces), {}, {}, {}, {}};
    replies.devices = parsed(quillet::hyprland_input::bare_none_as_null(replies.pieces[0]));
    replies.window = parsed(replies.pieces[1]);
    replies.layers = parsed(replies.pieces[2]);
    replies.lock = parsed(replies.pieces[3]);
    return replies;
}

// "keyboards" an array holding at least one object.
bool devices_acceptable(const std::optional<json>& devices) {
    if (!devices || !devices->is_object()) return false;
    const json* keyboards = member(*devices, "keyboards");
    if (keyboards == nullptr || !keyboards->is_array()) return false;
    for (const json& keyboard : *keyboards) {
        if (keyboard.is_object()) return true;
    }
    return false;
}

// The active window's address, when it is "0x" and hex digits.
std::optional<std::string> window_address(const std::optional<json>& window) {
    if (!window) return std::nullopt;
    const json* address = member(*window, "address");
    if (address == nullptr || !address->is_string() || !is_hex_address(address->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    return address->get<std::string>();
}

// The active window's "class" or "title" when it is a string, else empty.
std::string window_text(const std::optional<json>& window, const char* key) {
    if (!window) return {};
    const json* name = member(*window, key);
    return name != nullptr && name->is_string() ? name->get<std::string>() : std::string();
}

// The surfaces on levels "2" and "3" of every monitor, in the reply's
// order of monitors (the parser's, sorted by name), each level's in order.
std::optional<std::vector<LayerSurface>> top_layers(const std::optional<json>& monitors) {
    if (!monitors || !monitors->is_object()) return std::nullopt;
    std::vector<LayerSurface> found;
    for (const auto& monitor : monitors->items()) {
        const json* levels = member(monitor.value(), "levels");
        if (levels == nullptr || !levels->is_object()) return std::nullopt;
        for (const char* level : {"2", "3"}) {
            const json* surfaces = member(*levels, level);
            if (surfaces == nullptr) continue;
            if (!surfaces->is_array()) return std::nullopt;
            for (const json& surface : *surfaces) {
                const json* address = member(surface, "address");
                const json* name_space = member(surface, "namespace");
                const json* pid = member(surface, "pid");
                if (address == nullptr || !address->is_string() || name_space == nullptr ||
                    !name_space->is_string() || pid == nullptr || !pid->is_number_integer()) {
                    return std::nullopt;
                }
                found.push_back({address->get<std::string>(), name_space->get<std::string>(), pid->get<std::int64_t>()});
            }
        }
    }
    return found;
}

// Unlocked: Hyprland 0.40's "unknown request", or {"locked": false}.
bool unlocked(std::string_view piece, const std::optional<json>& answer) {
    if (piece == "unknown request") return true;
    if (!answer) return false;
    const json* locked = member(*answer, "locked");
    return locked != nullptr && locked->is_boolean() && !locked->get<bool>();
}

bool capture_expected(const Replies& r) {
    return devices_acceptable(r.devices) && window_address(r.window) && top_layers(r.layers) &&
           unlocked(r.pieces[3], r.lock);
}

// `value` written compactly as json's dump writes it, but every null as a
// bare `none`; nothing when nested too deeply to write here.
bool write_with_none(const json& value, std::string& out, std::size_t depth) {
    if (depth > 256) return false;
    switch (value.type()) {
        case json::value_t::null:
            out += "none";
            return true;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& element : value) {
                if (!first) out += ',';
                first = false;
                if (!write_with_none(element, out, depth + 1)) return false;
            }
            out += ']';
            return true;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& item : value.items()) {
                if (!first) out += ',';
                first = false;
                out += json(item.key()).dump();
                out += ':';
                if (!write_with_none(item.value(), out, depth + 1)) return false;
            }
            out += '}';
            return true;
        }
        default:
            out += value.dump();
            return true;
    }
}

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `bare_none_as_null` turns bare `none` words into `null` and nothing else:
// the text keeps its length, and every byte that differs lies in a `none`
// that became `null` and is a word of its own. Valid JSON has no bare
// `none`, so it comes back as it was, strings holding "none" or escaped
// quotes included. And a document written with `none` for every null comes
// back as the same document written with `null`.
void check_bare_none(std::string_view piece, const std::optional<json>& piece_parsed) {
    const std::string out = quillet::hyprland_input::bare_none_as_null(piece);
    if (out.size() != piece.size()) fault();
    for (std::size_t i = 0; i < piece.size();) {
        if (piece.substr(i, 4) == "none" && std::string_view(out).substr(i, 4) == "null") {
            if (i > 0 && word_char(piece[i - 1])) fault();
            if (i + 4 < piece.size() && word_char(piece[i + 4])) fault();
            i += 4;
            continue;
        }
        if (out[i] != piece[i]) fault();
        ++i;
    }
    // json's parser takes a NUL byte for the end of the text (the last piece
    // may hold some): the JSON is what comes before it.
    const std::string_view text = piece.substr(0, piece.find('\0'));
    const auto document = text.size() == piece.size() ? piece_parsed : parsed(text);
    if (!document) return;
    if (quillet::hyprland_input::bare_none_as_null(text) != text) fault();
    std::string with_none;
    if (!write_with_none(*document, with_none, 0)) return;
    if (quillet::hyprland_input::bare_none_as_null(with_none) != document->dump()) fault();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    quillet_fuzz::format_debug_records({"quillet::hyprland_input", "quillet::wayland_keyboard"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const Replies replies = read_replies(input);
    const auto& pieces = replies.pieces;
    // The devices piece was parsed after the rewrite: the same document
    // unless the rewrite changed something.
    check_bare_none(pieces[0], quillet::hyprland_input::bare_none_as_null(pieces[0]) == pieces[0]
                                   ? replies.devices
                                   : parsed(pieces[0]));
    check_bare_none(pieces[1], replies.window);
    check_bare_none(pieces[2], replies.layers);
    check_bare_none(pieces[3], replies.lock);

    auto& s = server();
    s.set_input(input);
    auto window = quillet::OriginalWindow::capture_from(s.path());
    if (!window) {
        // Replies that all pass make a capture. The server answers at once,
        // so only a stall of this machine beyond the request time-out can
        // refuse them: a refusal that holds on two more tries is a finding.
        if (!capture_expected(replies)) return 0;
        for (int attempt = 0; attempt < 2 && !window; ++attempt) {
            window = quillet::OriginalWindow::capture_from(s.path());
        }
        if (!window) fault();
    }

    // A capture: from this very process over this socket; a UTF-8 class and
    // an address of "0x" and hex digits, both as the active window's reply
    // gave them, and the title likewise; at least one keyboard; no lock; and exactly the layer
    // surfaces that were on the top and overlay levels.
    if (window->pid != ::getpid() || window->socket_path != s.path()) fault();
    if (!is_hex_address(window->address)) fault();
    if (!quillet::is_valid_utf8(window->window_class) || !quillet::is_valid_utf8(window->address)) fault();
    if (window->address != window_address(replies.window) ||
        window->window_class != window_text(replies.window, "class") ||
        window->title != window_text(replies.window, "title")) {
        fault();
    }
    if (!devices_acceptable(replies.devices)) fault();
    if (!unlocked(pieces[3], replies.lock)) fault();
    const auto layers = top_layers(replies.layers);
    if (!layers || window->layers != *layers) fault();
    return 0;
}
