// The order of a real run in one process: capture, then a GTK application
// runs and ends (as the picker does), then the paste. Prints
// "outcome <0|1|2>" and ends.
#include <chrono>
#include <cstdio>

#include "gtk_run_as_picker.hpp"
#include "secret_buffer.hpp"
#include "x11_input.hpp"

int main(int, char** argv) {
    using namespace std::chrono_literals;
    auto target = quillet::X11Target::capture(3s, std::nullopt);
    if (!target) {
        std::puts("no capture");
        return 1;
    }
    run_gtk_as_the_picker_does(argv[0]);
    quillet::SecretBuffer secret;
    secret.append("hunter2");
    const quillet::PasteResult result = target->paste_after_close(secret.bytes());
    std::printf("outcome %d\n", static_cast<int>(result.outcome));
    std::fflush(stdout);
    result.release(*target);
    return 0;
}
