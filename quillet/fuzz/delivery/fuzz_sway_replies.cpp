// Sway's IPC replies as `SwayTarget::capture_from` reads them: the version,
// seats, tree and inputs replies come from the input, served over a real
// socket named like Sway's. The first byte can spoil the header of one reply
// (magic, type or length); the rest is split at NUL bytes into the four
// payloads, in the order version, seats, tree, inputs.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "debug_records.hpp"
#include "reply_server.hpp"
#include "sway_input.hpp"
#include "utf8.hpp"

namespace {

[[noreturn]] void fault() {
    __builtin_trap();
}

std::size_t piece_for(std::uint32_t type) {
    switch (type) {
        case quillet::sway_input::kGetVersion:
            return 0;
        case quillet::sway_input::kGetSeats:
            return 1;
        case quillet::sway_input::kGetTree:
            return 2;
        case quillet::sway_input::kGetInputs:
            return 3;
        default:
            return 4;
    }
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Answers each request with its piece until the client hangs up; a spoilt
// header ends the connection, so the client never waits for its time-out.
void serve(int fd, const std::string& input) {
    if (input.empty()) return;
    const auto control = static_cast<std::uint8_t>(input[0]);
    const auto pieces = quillet_fuzz::split_pieces(std::string_view(input).substr(1), 4);
    const std::size_t spoilt = (control >> 2) & 3;
    for (;;) {
        char header[14];
        std::size_t got = 0;
        while (got < sizeof header) {
            const ssize_t n = ::read(fd, header + got, sizeof header - got);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        std::uint32_t type = 0;
        for (int i = 3; i >= 0; --i) type = (type << 8) | static_cast<std::uint8_t>(header[10 + i]);
        const std::size_t index = piece_for(type);
        const std::string payload = index < pieces.size() ? pieces[index] : std::string();
        std::string reply = "i3-ipc";
        put_u32(reply, static_cast<std::uint32_t>(payload.size()));
        put_u32(reply, type);
        const bool spoil = index == spoilt && (control & 3) != 0;
        if (spoil) {
            switch (control & 3) {
                case 1:
                    reply[0] = 'I';
                    break;  // magic
                case 2:
                    reply[10] = static_cast<char>(reply[10] ^ 1);
                    break;  // type
                default:
                    reply[6] = static_cast<char>(reply[6] + 1);
                    break;  // length
            }
        }
        reply += payload;
        quillet_fuzz::send_all(fd, reply);
        if (spoil) return;
    }
}

quillet_fuzz::ReplyServer& server() {
    // Named as Sway names its socket, so the name's PID check runs (and
    // passes: the peer is this process).
    static auto* instance = new quillet_fuzz::ReplyServer(
        "sway-ipc." + std::to_string(::getuid()) + "." + std::to_string(::getpid()) + ".sock", serve);
    return *instance;
}

std::optional<nlohmann::json> parse(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    quillet_fuzz::format_debug_records({"quillet::sway_input", "quillet::wayland_keyboard"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto& s = server();
    s.set_input(input);
    const auto target = quillet::SwayTarget::capture_from(s.path());
    if (!target) return 0;

    // A capture means every check passed: an unspoilt exchange, an accepted
    // Sway release, and at least one keyboard (of any layout).
    if (input.empty() || (static_cast<std::uint8_t>(input[0]) & 3) != 0) fault();
    if (target->pid != ::getpid() || target->socket_path != s.path() || target->con_id == 0) fault();
    if (!quillet::is_valid_utf8(target->app_id)) fault();
    const auto pieces = quillet_fuzz::split_pieces(std::string_view(input).substr(1), 4);
    const auto version = parse(pieces[0]);
    const auto is = [&](const char* key, int want) {
        const auto it = version->find(key);
        return it != version->end() && it->is_number_integer() && *it == want;
    };
    if (!version || !version->is_object()) fault();
    const bool accepted = std::ranges::any_of(quillet::sway_input::kAcceptedVersions, [&](const auto& v) {
        return is("major", static_cast<int>(v.major)) && is("minor", static_cast<int>(v.minor)) &&
               is("patch", static_cast<int>(v.patch));
    });
    if (!accepted) fault();
    const auto inputs = parse(pieces[3]);
    if (!inputs || !inputs->is_array()) fault();
    bool keyboard = false;
    for (const auto& device : *inputs) {
        if (!device.is_object() || !device.contains("type") || device["type"] != "keyboard") continue;
        keyboard = true;
    }
    if (!keyboard) fault();
    return 0;
}
