/*
 * Asks Hyprland over its request socket which window is active, and gives no window when something
 * else may have the keyboard. A request goes through ipc, which opens a new connection and returns
 * the reply with the peer's process id; the readers turn that reply into a window, a layer list or
 * a lock state, and an unusable reply becomes an empty optional. capture works out the socket
 * path, and capture_from takes the process id from its first reply, which the later replies must
 * match. recheck repeats that capture and compares it with the stored one, while connect_keyboard
 * hands the stored id and layers to the focus getter.
 */
#include "hyprland_input.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "json_reply.hpp"
#include "environment.hpp"
#include "log.hpp"
#include "session_sockets.hpp"
#include "peer_socket.hpp"
#include "fd_io.hpp"

namespace quillet {

namespace {

using nlohmann::json;


std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::hyprland_input");
    return instance;
}

using json_reply::field;
using json_reply::parse;

// json's dump recurses once per level of nesting, so a reply nested a
// million levels deep (it fits in the 1 MiB reply limit) would overflow the
// stack of a debug record; deeper values are described, not shown.
constexpr std::size_t kMaxShownDepth = 64;

// Walks the tree with its own stack on the heap, since a recursive walk would hit the same
// overflow it is meant to prevent. A scalar counts as one level, so 7 gives 1 and [[7]] gives 3;
// an empty array or object gives 1.
std::size_t nesting_depth(const json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (node->is_structured()) {
            for (const json& child : *node) pending.emplace_back(&child, depth + 1);
        }
    }
    return deepest;
}

std::string shown(const json& value) {
    if (nesting_depth(value) > kMaxShownDepth) return "(nested too deeply to show)";
    // With the replace handler, a string that is not valid UTF-8 is printed with replacement
    // characters; the default handler would throw from inside a debug record.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Needs at least one digit after the prefix, so "0x" alone is refused. Both letter cases pass, but
// the prefix must be a lower-case "0x".
bool is_hex_address(std::string_view address) {
    if (address.size() <= 2 || !address.starts_with("0x")) return false;
    for (const char c : address.substr(2)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Passed to WaylandKeyboard::connect as its seat predicate. The match is exact and case-sensitive.
bool accepts_hyprland_seat(std::string_view name) {
    return name == "Hyprland";
}

// What a Hyprland without the request answers.
constexpr std::string_view kUnknownRequest = "unknown request";

// Anything but Delivered reads as "err" in the log, an Unverified outcome included.
const char* result_text(DeliveryOutcome outcome) {
    return outcome == DeliveryOutcome::Delivered ? "ok" : "err";
}

}  // namespace

namespace hyprland_input {

// Copies the reply character by character while tracking whether it is inside a string, so that a
// window or device called "none" is left alone. For example {"a": none, "b": "none"} becomes {"a":
// null, "b": "none"}. Both words have four letters, so the result is as long as the reply and the
// reservation is exact.
std::string bare_none_as_null(std::string_view reply) {
    std::string out;
    out.reserve(reply.size());
    bool in_string = false;
    bool escaped = false;
    const auto word_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    for (std::size_t i = 0; i < reply.size(); ++i) {
        const char c = reply[i];
        if (in_string) {
            // The character after a backslash is copied without being looked at, so an escaped
            // quote does not end the string and the second of two backslashes does not escape what
            // follows.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            out += c;
            continue;
        }
        if (c == '"') in_string = true;
        // The word must stand alone: "nonempty" or "x_none" outside a string stays as it is. Once
        // the four letters have matched, i + 4 is at most the reply's size, so testing for the end
        // first keeps the last index in range.
        if (c == 'n' && reply.substr(i, 4) == "none" && (i == 0 || !word_char(reply[i - 1])) &&
            (i + 4 == reply.size() || !word_char(reply[i + 4]))) {
            out += "null";
            // Together with the loop's own increment this steps over the four letters of the word.
            i += 3;
            continue;
        }
        out += c;
    }
    return out;
}

// The process id is read from the very connection that carries the reply, so a caller can tell
// that a reply came from the process it expects even if another one has since taken over the
// socket path.
std::optional<IpcReply> ipc(const std::string& socket_path, std::string_view request) {
    const UniqueFd fd = peer_socket::connect_unix(socket_path);
    if (!fd.valid()) return std::nullopt;
    const auto pid = peer_socket::peer_pid(fd.get());
    if (!pid) return std::nullopt;
    // The timeouts are set before the first write, so that a compositor that has stopped answering
    // cannot block the caller without end.
    if (!peer_socket::set_timeouts(fd.get(), kCompositorIpcTimeout)) return std::nullopt;
    if (!write_all(
            fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()))) {
        return std::nullopt;
    }
    auto reply = peer_socket::read_to_end(fd.get(), kReplyLimit);
    // A reply that reaches the limit may have been cut short there, so it is refused along with an
    // empty one.
    if (!reply || reply->empty() || reply->size() >= kReplyLimit) return std::nullopt;
    return IpcReply{std::move(*reply), *pid};
}

// The address must pass the hexadecimal check, because the window is later recognised by comparing
// this text. Class and title are only descriptive: when one is absent or not a string it becomes
// an empty string and the window still counts.
std::optional<ActiveWindow> active_window(const std::string& socket_path, pid_t expected_pid) {
    const auto reply = ipc(socket_path, "j/activewindow");
    if (!reply || reply->pid != expected_pid) return std::nullopt;
    const auto window = parse(reply->bytes);
    if (!window) return std::nullopt;
    const json* address = field(*window, "address");
    if (address == nullptr || !address->is_string() ||
        !is_hex_address(address->get_ref<const std::string&>())) {
        return std::nullopt;
    }
    const auto text_of = [&](const char* name) {
        const json* value = field(*window, name);
        return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
    };
    return ActiveWindow{address->get<std::string>(), text_of("class"), text_of("title")};
}

// One malformed monitor or surface discards the whole answer. A partial list would hide a surface
// that may hold the keyboard, and the callers would take the gap as proof that nothing is there.
std::optional<std::vector<LayerSurface>> keyboard_layers(const std::string& socket_path, pid_t expected_pid) {
    const auto reply = ipc(socket_path, "j/layers");
    if (!reply || reply->pid != expected_pid) return std::nullopt;
    const auto monitors = parse(reply->bytes);
    if (!monitors || !monitors->is_object()) return std::nullopt;
    std::vector<LayerSurface> found;
    for (const auto& monitor : monitors->items()) {
        const json* levels = field(monitor.value(), "levels");
        if (levels == nullptr || !levels->is_object()) return std::nullopt;
        for (const char* level : {"2", "3"}) {
            const json* surfaces = field(*levels, level);
            // A level that is not listed simply adds no surfaces, unlike a level of the wrong
            // type, which makes the answer unusable.
            if (surfaces == nullptr) continue;
            if (!surfaces->is_array()) return std::nullopt;
            for (const json& surface : *surfaces) {
                const json* address = field(surface, "address");
                const json* name_space = field(surface, "namespace");
                const json* pid = field(surface, "pid");
                if (address == nullptr || !address->is_string() || name_space == nullptr ||
                    !name_space->is_string() || pid == nullptr || !pid->is_number_integer()) {
                    return std::nullopt;
                }
                found.push_back(
                    {address->get<std::string>(), name_space->get<std::string>(), pid->get<std::int64_t>()});
            }
        }
    }
    return found;
}

std::optional<bool> session_locked(const std::string& socket_path, pid_t expected_pid) {
    const auto reply = ipc(socket_path, "j/locked");
    if (!reply || reply->pid != expected_pid) return std::nullopt;
    // Hyprland 0.40 has no "locked" request and nothing else on its socket
    // tells a lock: there the lock cannot be seen and is taken as absent.
    if (reply->bytes == kUnknownRequest) return false;
    // The unknown-request answer is plain text and not JSON, which is why it is compared before
    // this parse; otherwise it would end up as an unknown lock state.
    const auto answer = parse(reply->bytes);
    if (!answer) return std::nullopt;
    const json* locked = field(*answer, "locked");
    if (locked == nullptr || !locked->is_boolean()) return std::nullopt;
    return locked->get<bool>();
}

// The lock is asked first, and the layers only when the session is unlocked. With known {A, B}, a
// current list {A} gives no reason, while {A, C} gives one that names C: a surface that has gone
// away does not matter.
std::optional<std::string> keyboard_elsewhere(const std::string& socket_path, pid_t expected_pid,
                                              const std::vector<LayerSurface>& known) {
    const auto locked = session_locked(socket_path, expected_pid);
    if (!locked) return "the session lock state is unknown";
    if (*locked) return "the session is locked";
    const auto layers = keyboard_layers(socket_path, expected_pid);
    if (!layers) return "the layer surfaces are unknown";
    for (const LayerSurface& layer : *layers) {
        // Equality covers address, namespace and process id, so a surface that reuses a known
        // address under another process counts as new.
        if (std::find(known.begin(), known.end(), layer) == known.end()) {
            return "layer surface " + layer.address + " (" + layer.name_space + ") may hold the keyboard";
        }
    }
    return std::nullopt;
}

// The returned function owns its copies of the path and the layers, so it does not depend on the
// OriginalWindow it was made from. One check makes up to three requests: the window, then the
// lock, then the layers.
FocusGetter focus_getter(std::string socket_path, pid_t pid, std::vector<LayerSurface> known) {
    return [socket_path = std::move(socket_path), pid, known = std::move(known)]() -> std::optional<Focus> {
        const auto check = [&]() -> std::optional<Focus> {
            auto window = active_window(socket_path, pid);
            if (!window) return std::nullopt;
            if (const auto elsewhere = keyboard_elsewhere(socket_path, pid, known)) {
                logger()->debug("focus: {}", *elsewhere);
                return std::nullopt;
            }
            return Focus{std::move(window->address)};
        };
        // Hyprland 0.40 and 0.41 read a request only within 5 ms of the
        // connection: a client slowed down once gets no answer. A check
        // that found no window (or a layer that may hold the keyboard) is
        // made once more; a window, wanted or not, is an answer and is
        // never asked again.
        if (auto focus = check()) return focus;
        // The second result is final, so a call makes at most two checks and a lasting failure
        // comes back as an empty optional.
        return check();
    };
}

}  // namespace hyprland_input

std::optional<OriginalWindow> OriginalWindow::capture() {
    const auto log = logger();
    if (!is_wayland_session()) {
        log->debug("capture: not a wayland session");
        return std::nullopt;
    }
    // An unset variable just means that this is not Hyprland, so it returns without a log line; a
    // value that is set but unusable is logged below.
    if (!env_text("HYPRLAND_INSTANCE_SIGNATURE")) return std::nullopt;
    const std::optional<std::string> signature = hyprland_signature();
    if (!signature) {
        log->debug("capture: invalid HYPRLAND_INSTANCE_SIGNATURE");
        return std::nullopt;
    }
    auto path = runtime_dir_path("hypr/" + *signature + "/.socket.sock");
    if (!path) {
        // Only a relative runtime directory gets a record here; other path errors end the capture
        // without one.
        if (path.error() == RuntimeDirError::NotAbsolute) log->debug("capture: XDG_RUNTIME_DIR not absolute");
        return std::nullopt;
    }
    log->debug("capture: socket={}", *path);
    return capture_from(std::move(*path));
}

// The devices request comes first and settles which process the following three requests must be
// answered by. If Hyprland is replaced between two of them, the ids differ and the capture fails
// instead of mixing answers from two processes.
std::optional<OriginalWindow> OriginalWindow::capture_from(std::string socket_path) {
    const auto log = logger();
    const auto devices = hyprland_input::ipc(socket_path, "j/devices");
    if (!devices) return std::nullopt;
    const pid_t pid = devices->pid;
    // From 0.51 a keyboard without an active layout has its layout index
    // written as a bare `none`.
    const auto parsed = parse(hyprland_input::bare_none_as_null(devices->bytes));
    if (!parsed) return std::nullopt;
    const json* keyboards = field(*parsed, "keyboards");
    if (keyboards == nullptr || !keyboards->is_array()) return std::nullopt;
    // The virtual keyboard types through its own keymap whatever layout the
    // user's keyboards have: it only needs a keyboard to exist.
    if (std::ranges::none_of(*keyboards, [](const json& keyboard) { return keyboard.is_object(); })) {
        log->debug("capture: expected at least one keyboard, found {}", shown(*keyboards));
        return std::nullopt;
    }
    auto window = hyprland_input::active_window(socket_path, pid);
    if (!window) return std::nullopt;
    // Surfaces already there are known; a lock, or answers missing, make
    // the keyboard's holder unknowable.
    auto layers = hyprland_input::keyboard_layers(socket_path, pid);
    // The lock is asked after the window and layers have been read, so a session locked in the
    // meantime still stops the capture.
    const auto locked = hyprland_input::session_locked(socket_path, pid);
    if (!layers || !locked || *locked) {
        const char* lock = "unknown";
        if (locked) lock = *locked ? "on" : "off";
        log->debug("capture: the keyboard may be held elsewhere (layers {}, lock {})", layers ? "known" : "unknown",
                   lock);
        return std::nullopt;
    }
    log->debug("capture: active window address={} class={}", window->address, window->window_class);
    // The strings are moved out of the window here, so the record above has to come first. The
    // constructor does not take the title, which is why it is set separately.
    OriginalWindow captured(std::move(window->address), std::move(window->window_class), std::move(socket_path),
                            pid, std::move(*layers));
    captured.title = std::move(window->title);
    return captured;
}

namespace {

// A surface on the top or overlay level that was not there at capture.
bool new_layer_since(const std::vector<hyprland_input::LayerSurface>& now,
                     const std::vector<hyprland_input::LayerSurface>& known) {
    // Looks in one direction only: surfaces that were known and have closed since do not count as
    // a change.
    return std::any_of(now.begin(), now.end(), [&](const auto& layer) {
        return std::find(known.begin(), known.end(), layer) == known.end();
    });
}

}  // namespace

OriginalWindow::OriginalWindow(std::string address_, std::string window_class_, std::string socket_path_,
                               pid_t pid_, std::vector<hyprland_input::LayerSurface> layers_)
    : address(std::move(address_)),
      window_class(std::move(window_class_)),
      socket_path(std::move(socket_path_)),
      pid(pid_),
      layers(std::move(layers_)) {}

// Runs the whole capture again, so a lock or a vanished keyboard also fails here, with an empty
// message. Capturing takes the process id afresh from the socket, so a restarted Hyprland on the
// same path shows up as a different pid. Class and title are not compared, since a window may
// change them while it stays the same window.
std::expected<void, std::string> OriginalWindow::recheck() const {
    const auto again = capture_from(socket_path);
    if (!again) return std::unexpected(std::string());
    if (again->address != address || again->pid != pid) {
        return std::unexpected(std::string("target changed after picker closed"));
    }
    if (new_layer_since(again->layers, layers)) {
        return std::unexpected(std::string("a layer surface may hold the keyboard"));
    }
    return {};
}

// The layers passed on are those from the first capture, so a surface that opens after it counts
// as a possible keyboard holder.
std::optional<WaylandKeyboard> OriginalWindow::connect_keyboard(std::span<const std::uint8_t> keymap) const {
    return WaylandKeyboard::connect(pid, accepts_hyprland_seat, hyprland_input::focus_getter(socket_path, pid, layers),
                                    keymap);
}

// The chord is only used for the two paste deliveries, and an absent one is logged as an empty
// name.
void OriginalWindow::note_start(Delivery delivery, std::optional<PasteShortcut> chord) const {
    const auto log = logger();
    switch (delivery) {
        case Delivery::Type: log->debug("send_after_close: attempting injection into captured window"); return;
        case Delivery::Paste:
            log->debug("paste_after_close: attempting {} into captured window", chord ? chord->debug_name() : "");
            return;
        case Delivery::AutotypeType: log->debug("autotype_after_close: attempting autotype into captured window"); return;
        case Delivery::AutotypePaste:
            log->debug("autotype_paste_after_close: attempting {} autotype into captured window",
                       chord ? chord->debug_name() : "");
            return;
    }
}

void OriginalWindow::note_result(Delivery delivery, DeliveryOutcome outcome) const {
    logger()->debug("{}: result {}", name_of(delivery), result_text(outcome));
}

std::shared_ptr<spdlog::logger> OriginalWindow::backend_logger() const {
    return logger();
}

}  // namespace quillet
