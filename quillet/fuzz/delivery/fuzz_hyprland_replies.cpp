// Hyprland's request-socket replies as `OriginalWindow::capture_from` reads
// them: the input, split at the first NUL byte, is the reply to "j/devices"
// and the reply to "j/activewindow", each served over a real socket that is
// closed after the reply, as Hyprland does.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "debug_records.hpp"
#include "hyprland_input.hpp"
#include "reply_server.hpp"
#include "utf8.hpp"

namespace {

[[noreturn]] void fault() {
    __builtin_trap();
}

void serve(int fd, const std::string& input) {
    std::string request;
    char buffer[64];
    // Both requests are shorter than the buffer and written at once.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.assign(buffer, static_cast<std::size_t>(n));
    const auto pieces = quillet_fuzz::split_pieces(input, 2);
    if (request == "j/devices") quillet_fuzz::send_all(fd, pieces[0]);
    if (request == "j/activewindow") quillet_fuzz::send_all(fd, pieces[1]);
}

quillet_fuzz::ReplyServer& server() {
    static auto* instance = new quillet_fuzz::ReplyServer(".socket.sock", serve);
    return *instance;
}

bool is_hex_address(std::string_view address) {
    if (address.size() <= 2 || address.substr(0, 2) != "0x") return false;
    return address.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    quillet_fuzz::format_debug_records({"quillet::hyprland_input", "quillet::wayland_keyboard"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto& s = server();
    s.set_input(input);
    const auto window = quillet::OriginalWindow::capture_from(s.path());
    if (!window) return 0;

    // A capture means a non-empty keyboard list, all on "English (US)", and
    // a well-formed address, both from this very process.
    if (window->pid != ::getpid() || window->socket_path != s.path()) fault();
    if (!is_hex_address(window->address)) fault();
    if (!quillet::is_valid_utf8(window->window_class) || !quillet::is_valid_utf8(window->address)) fault();
    const auto pieces = quillet_fuzz::split_pieces(input, 2);
    const auto devices = nlohmann::json::parse(pieces[0], nullptr, false);
    if (devices.is_discarded() || !devices.is_object() || !devices.contains("keyboards")) fault();
    const auto& keyboards = devices["keyboards"];
    if (!keyboards.is_array() || keyboards.empty()) fault();
    for (const auto& keyboard : keyboards) {
        if (!keyboard.is_object() || !keyboard.contains("active_keymap") ||
            keyboard["active_keymap"] != "English (US)")
            fault();
    }
    return 0;
}
