/*
 * Finds the focused Sway window by asking the compositor for JSON replies, and checks it again
 * later by running the same capture a second time. `capture_from` sends its requests one after
 * another over one connection: version, seats, tree, then inputs; the first answer that is missing
 * or does not fit ends it with nullopt. The result keeps the socket path, container id and
 * compositor PID, and no descriptor. `recheck` and the getter made by `focus_getter` each open a
 * new connection and compare against that id and PID. The helpers from `parse` to `is_string` take
 * an absent value as ordinary input, so lookups can be chained without a check at each step.
 */
#include "sway_input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "environment.hpp"
#include "fd_io.hpp"
#include "json_reply.hpp"
#include "log.hpp"
#include "session_sockets.hpp"
#include "utf8.hpp"

namespace quillet {

namespace sway_input {

namespace {

using nlohmann::json;

constexpr std::string_view kMagic = "i3-ipc";
// Six bytes of magic, four of payload length and four of message type: 6 + 4 + 4 = 14, hence the
// offsets 6 and 10 in `ipc_request`.
constexpr std::size_t kHeaderSize = 14;
constexpr std::string_view kSeat = "seat0";

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::sway_input");
    return instance;
}

// The PID a "sway-ipc.UID.PID.sock" file name claims, when it has that form.
std::optional<pid_t> pid_in_socket_name(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    constexpr std::string_view kPrefix = "sway-ipc.";
    constexpr std::string_view kSuffix = ".sock";
    // The prefix has 9 characters and the suffix 5, so 14 is the shortest name in which they do
    // not overlap. "sway-ipc.sock" has 13 and passes both affix tests by sharing a dot; without
    // the size test the length computed below would wrap around.
    if (!is_valid_utf8(name) || name.size() < 14 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
        return std::nullopt;
    }
    const std::string_view middle =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const auto dot = middle.find('.');
    // Exactly one dot may remain: "1000.2345" gives the number "2345", while "1000" and "1.2.3"
    // are refused. The part before the dot is not examined.
    if (dot == std::string_view::npos || middle.find('.', dot + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view number = middle.substr(dot + 1);
    bool negative = false;
    // The sign is taken off by hand because `from_chars` does not accept a leading '+'. The digit
    // loop then refuses a second sign, as in "+-5".
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return std::nullopt;
    for (const char c : number) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    if (negative) value = -value;
    // "-5" and "0" end here, as does 2147483648, which fits the 64-bit value but not the 32-bit
    // range. Digits too many for 64 bits have already failed in `from_chars`.
    if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<pid_t>(value);
}

// Takes the optional of `ipc_request` directly, so a failed request and an unparsable reply look
// the same to the caller.
std::optional<json> parse(const std::optional<std::string>& payload) {
    if (!payload) return std::nullopt;
    return json_reply::parse(*payload);
}

using json_reply::field;

// The JSON library stores a parsed non-negative integer as unsigned, but a value may also be held
// as signed; both forms are accepted. Null, negative numbers, fractions and other types give
// nullopt.
std::optional<std::uint64_t> non_negative(const json* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    }
    return std::nullopt;
}

// `is_number_integer` is also true for unsigned values, so those are range-checked first: anything
// above the signed maximum would turn negative in the cast.
std::optional<std::int64_t> integer(const json* value) {
    if (value == nullptr || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return value->get<std::int64_t>();
}

bool is_string(const json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

// Returns an invalid descriptor on every failure, so callers need to test only `valid()`.
UniqueFd connect_ipc(const std::string& path) {
    UniqueFd fd = peer_socket::connect_unix(path);
    if (!fd.valid()) return {};
    const auto peer = peer_socket::peer_pid(fd.get());
    if (!peer) return {};
    // A name of another form claims no PID and is not compared. With "sway-ipc.1000.2345.sock", a
    // peer with PID 2400 is refused.
    if (const auto named = pid_in_socket_name(path); named && *named != *peer) {
        logger()->debug("connect_ipc: peer {} != path pid {}", *peer, *named);
        return {};
    }
    // Set before the descriptor is handed out, so that no request on it runs without a time limit.
    if (!peer_socket::set_timeouts(fd.get(), kCompositorIpcTimeout)) return {};
    return fd;
}

std::optional<std::string> ipc_request(int fd, std::uint32_t type) {
    std::array<std::uint8_t, kHeaderSize> header{};
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    const std::uint32_t empty = 0;
    // Length and type travel in the host's byte order, as i3 IPC defines them. They are copied
    // bytewise because offsets 6 and 10 are not aligned for a 32-bit access.
    std::memcpy(header.data() + 6, &empty, 4);
    std::memcpy(header.data() + 10, &type, 4);
    if (!write_all(fd, header)) return std::nullopt;

    std::array<std::uint8_t, kHeaderSize> reply{};
    if (!peer_socket::read_exact(fd, reply)) return std::nullopt;
    const auto log = logger();
    if (std::memcmp(reply.data(), kMagic.data(), kMagic.size()) != 0) {
        log->debug("read_reply: bad reply magic");
        return std::nullopt;
    }
    std::uint32_t length = 0;
    std::uint32_t reply_type = 0;
    std::memcpy(&length, reply.data() + 6, 4);
    std::memcpy(&reply_type, reply.data() + 10, 4);
    if (reply_type != type) {
        log->debug("read_reply: reply type {} != request {}", reply_type, type);
        return std::nullopt;
    }
    // Checked before the string is allocated: the field could ask for almost 4 GiB, and the limit
    // holds it to 1048575 bytes. An empty payload is refused too, since it cannot be JSON. The
    // payload then stays unread in the socket, so the connection must not be used for another
    // request after a failure.
    if (length < 1 || length > kMaxReplyLength) {
        log->debug("read_reply: bad reply length {}", length);
        return std::nullopt;
    }
    std::string payload(length, '\0');
    if (!peer_socket::read_exact(
            fd, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()))) {
        return std::nullopt;
    }
    return payload;
}

std::optional<std::uint64_t> default_seat_focus(int fd) {
    const auto seats = parse(ipc_request(fd, kGetSeats));
    if (!seats || !seats->is_array()) return std::nullopt;
    // Points into `seats`, which must stay alive and unchanged while it is used.
    const json* seat = nullptr;
    for (const json& candidate : *seats) {
        if (is_string(field(candidate, "name"), kSeat)) {
            seat = &candidate;
            break;
        }
    }
    const auto log = logger();
    if (seat == nullptr) {
        log->debug("default_seat_focus: no {}", kSeat);
        return std::nullopt;
    }
    const auto capabilities = non_negative(field(*seat, "capabilities"));
    if (!capabilities) return std::nullopt;
    if ((*capabilities & kSeatCapabilityKeyboard) == 0) {
        log->debug("default_seat_focus: {} lacks keyboard capability", kSeat);
        return std::nullopt;
    }
    const auto focus = non_negative(field(*seat, "focus"));
    if (!focus) return std::nullopt;
    // Zero means that no container has the focus. It is refused here, so a value returned from
    // this function is never 0.
    if (*focus == 0) {
        log->debug("default_seat_focus: {} focus is 0 (layer/unmanaged)", kSeat);
        return std::nullopt;
    }
    return focus;
}

// The result points into the tree below `node`, so the caller must keep that tree alive. Entries
// that lack the expected fields, or have them with another type, are passed over without an error.
const json* focused_window_leaf(const json& node) {
    // An explicit stack: the tree comes from another process and may be
    // nested deeper than the call stack allows.
    std::vector<const json*> pending{&node};
    while (!pending.empty()) {
        const json* current = pending.back();
        pending.pop_back();
        const json* focused = field(*current, "focused");
        const json* type = field(*current, "type");
        // The type is tested as well because other nodes, such as an empty workspace, can be the
        // focused one. The search goes on below a node that does not match.
        if (focused != nullptr && focused->is_boolean() && focused->get<bool>() &&
            (is_string(type, "con") || is_string(type, "floating_con"))) {
            return current;
        }
        // Pushed in reverse so that tiled children come off first, in order.
        for (const char* key : {"floating_nodes", "nodes"}) {
            const json* children = field(*current, key);
            if (children == nullptr || !children->is_array()) continue;
            // With tiled children A and B and a floating child F, the stack becomes F, B, A. A
            // comes off first and its whole subtree is searched before B, and F comes last.
            for (auto it = children->rbegin(); it != children->rend(); ++it) pending.push_back(&*it);
        }
    }
    return nullptr;
}

bool verify_keyboards(int fd) {
    const auto inputs = parse(ipc_request(fd, kGetInputs));
    if (!inputs || !inputs->is_array()) return false;
    const bool any = std::ranges::any_of(
        *inputs, [](const json& input) { return is_string(field(input, "type"), "keyboard"); });
    if (!any) {
        logger()->debug("verify_keyboards: no keyboards");
        return false;
    }
    return true;
}

// The path and PID are held by value, so the getter can outlive the target it was made from. It
// never returns a `Focus` without a window: a focus of 0 is reported as undetermined, like a
// failed connection.
FocusGetter focus_getter(std::string socket_path, pid_t pid) {
    return [socket_path = std::move(socket_path), pid]() -> std::optional<Focus> {
        const UniqueFd fd = connect_ipc(socket_path);
        if (!fd.valid()) return std::nullopt;
        const auto peer = peer_socket::peer_pid(fd.get());
        if (!peer) return std::nullopt;
        // Container ids mean something only within one Sway process, so an id from a different
        // peer must not be compared with the captured one.
        if (*peer != pid) {
            logger()->debug("focus_getter: IPC peer changed");
            return std::nullopt;
        }
        const auto focus = default_seat_focus(fd.get());
        if (!focus) return std::nullopt;
        return Focus{std::to_string(*focus)};
    };
}

}  // namespace sway_input

namespace {

using sway_input::logger;

// Must name the same seat as `kSeat`, whose focus is the one being checked.
bool accepts_sway_seat(std::string_view name) {
    return name == "seat0";
}

}  // namespace

std::optional<SwayTarget> SwayTarget::capture() {
    const auto log = logger();
    if (!is_wayland_session()) {
        log->debug("capture: not a wayland session");
        return std::nullopt;
    }
    std::optional<std::string> socket = sway_socket();
    if (!socket) {
        log->debug("capture: no SWAYSOCK/I3SOCK");
        return std::nullopt;
    }
    return capture_from(std::move(*socket));
}

std::string sway_input::accepted_versions_text() {
    std::string text;
    for (const SwayVersion& v : kAcceptedVersions) {
        if (!text.empty()) text += ", ";
        text += std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    }
    return text;
}

std::optional<SwayTarget> SwayTarget::capture_from(std::string socket_path) {
    using nlohmann::json;
    using namespace sway_input;
    const auto log = logger();
    const UniqueFd fd = connect_ipc(socket_path);
    if (!fd.valid()) return std::nullopt;
    const auto pid = peer_socket::peer_pid(fd.get());
    if (!pid) return std::nullopt;

    const auto version = parse(ipc_request(fd.get(), kGetVersion));
    if (!version) return std::nullopt;
    const auto major = integer(field(*version, "major"));
    const auto minor = integer(field(*version, "minor"));
    const auto patch = integer(field(*version, "patch"));
    if (!major || !minor || !patch) return std::nullopt;
    // All three numbers must match: 1.10.1 is accepted, 1.10.0 and 1.10.2 are not.
    const bool accepted = std::ranges::any_of(kAcceptedVersions, [&](const SwayVersion& v) {
        return v.major == *major && v.minor == *minor && v.patch == *patch;
    });
    if (!accepted) {
        log->debug("capture: unexpected Sway version {}.{}.{} (accepted: {})", *major, *minor, *patch,
                   accepted_versions_text());
        return std::nullopt;
    }

    const auto seat_focus = default_seat_focus(fd.get());
    if (!seat_focus) return std::nullopt;

    const auto tree = parse(ipc_request(fd.get(), kGetTree));
    if (!tree) return std::nullopt;
    const json* leaf = nullptr;
    // Accepts either a single root node or an array of roots; in an array, the first root with a
    // focused window decides.
    if (tree->is_array()) {
        for (const json& root : *tree) {
            if ((leaf = focused_window_leaf(root)) != nullptr) break;
        }
    } else {
        leaf = focused_window_leaf(*tree);
    }
    if (leaf == nullptr) {
        log->debug("resolve_leaf: no focused window leaf in tree");
        return std::nullopt;
    }
    const auto leaf_id = non_negative(field(*leaf, "id"));
    if (!leaf_id) return std::nullopt;
    // The seat's focus and the tree come from two separate replies, so the focus may have moved in
    // between. Unless both name the same container, the capture fails rather than choosing one.
    if (*leaf_id != *seat_focus) {
        log->debug("resolve_leaf: {} focus {} != focused leaf {}", kSeat, *seat_focus, *leaf_id);
        return std::nullopt;
    }
    const json* app = field(*leaf, "app_id");
    std::string app_id = app != nullptr && app->is_string() ? app->get<std::string>() : std::string();

    if (!verify_keyboards(fd.get())) return std::nullopt;
    log->debug("capture: Sway {}.{}.{} focused leaf {} ({})", *major, *minor, *patch, *leaf_id, app_id);
    // `socket_path` is moved from here on. Title and X11 class are filled in afterwards and may
    // stay empty without failing the capture.
    SwayTarget target{std::move(socket_path), std::move(app_id), *leaf_id, *pid};
    const json* title = field(*leaf, "name");
    if (title != nullptr && title->is_string()) target.title = title->get<std::string>();
    const json* properties = field(*leaf, "window_properties");
    const json* x11_class = properties != nullptr ? field(*properties, "class") : nullptr;
    if (x11_class != nullptr && x11_class->is_string()) target.x11_class = x11_class->get<std::string>();
    return target;
}

SwayTarget::SwayTarget(std::string socket_path_, std::string app_id_, std::uint64_t con_id_, pid_t pid_)
    : socket_path(std::move(socket_path_)), app_id(std::move(app_id_)), con_id(con_id_), pid(pid_) {}

// Repeats every check of the first capture, including version and keyboards. An empty error text
// means that no window could be captured at all; the other text means that a different window or
// Sway process was found.
std::expected<void, std::string> SwayTarget::recheck() const {
    const auto again = capture_from(socket_path);
    if (!again) return std::unexpected(std::string());
    if (again->con_id != con_id || again->pid != pid) {
        return std::unexpected(std::string("target changed after picker closed"));
    }
    return {};
}

std::optional<WaylandKeyboard> SwayTarget::connect_keyboard(std::span<const std::uint8_t> keymap) const {
    return WaylandKeyboard::connect(pid, accepts_sway_seat, sway_input::focus_getter(socket_path, pid), keymap);
}

// Must give the same decimal text as `focus_getter`, because the two are compared as strings.
std::string SwayTarget::focus_id() const {
    return std::to_string(con_id);
}

void SwayTarget::note_start(Delivery delivery, std::optional<PasteShortcut> /*chord*/) const {
    const auto log = logger();
    // There is no default case, so a compiler that checks enum switches can point out a new
    // `Delivery` value left unhandled.
    switch (delivery) {
        case Delivery::Type:
            log->debug("send_after_close: Sway typed delivery to app {}", app_id);
            return;
        case Delivery::Paste:
            log->debug("paste_after_close: Sway paste into app {}", app_id);
            return;
        case Delivery::AutotypeType:
            log->debug("autotype_after_close: Sway typed autotype to app {}", app_id);
            return;
        case Delivery::AutotypePaste:
            log->debug("autotype_paste_after_close: Sway autotype paste into app {}", app_id);
            return;
    }
}

// Sway's deliveries log no result of their own: the dispatch reports it.
void SwayTarget::note_result(Delivery /*delivery*/, DeliveryOutcome /*outcome*/) const {}

std::shared_ptr<spdlog::logger> SwayTarget::backend_logger() const {
    return sway_input::logger();
}

}  // namespace quillet
