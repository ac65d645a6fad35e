// The compositor double as a process of its own, for end-to-end runs of the
// quillet program: a Wayland server with the seat "Hyprland" and a Hyprland
// request socket at RUNTIME_DIR/hypr/SIGNATURE/.socket.sock whose active
// window has the class WINDOW_CLASS (and the title TITLE when given).
//
// Prints one JSON line {"wayland": SOCKET_PATH} when ready; when its
// standard input ends it prints what it recorded as one JSON line and exits.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "compositor_double.hpp"
#include "test_support.hpp"

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: compositor_double_server RUNTIME_DIR SIGNATURE WINDOW_CLASS [TITLE]\n";
        return 2;
    }
    using quillet::testing::CompositorDouble;
    using quillet::testing::FakeHyprland;
    quillet::testing::WaylandScript script;
    script.seat_name = "Hyprland";
    CompositorDouble compositor(script);
    FakeHyprland hyprland(compositor);
    hyprland.update([&](FakeHyprland& h) {
        h.window_["class"] = argv[3];
        if (argc == 5) h.window_["title"] = argv[4];
    });
    const std::string dir = std::string(argv[1]) + "/hypr/" + argv[2];
    std::filesystem::create_directories(dir);
    const std::string socket = dir + "/.socket.sock";
    compositor.serve_hyprland(socket, hyprland.handler());
    std::cout << nlohmann::json{{"wayland", compositor.wayland_socket()}}.dump() << std::endl;

    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    std::cout << nlohmann::json{{"typed", compositor.typed_text()},
                                {"requests", compositor.requests_after_keymap()},
                                {"keys_down", compositor.keys_down()},
                                {"ipc", compositor.ipc_requests()}}
                     .dump()
              << std::endl;
    std::filesystem::remove(socket);
    return 0;
}
