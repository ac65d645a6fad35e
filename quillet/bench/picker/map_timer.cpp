// Times a program from its start until a top-level window with a given name
// is mapped on the X server, then ends the program.
//
// Usage: map_timer RUNS NAME -- PROGRAM ARGS...
// Prints one line per run: milliseconds from fork to the MapNotify, and the
// program's resident memory (KiB) at that moment. The
// program's output goes to stderr so that stdout holds only the figures.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "resident.hpp"

namespace {

bool has_name(Display* display, Window window, const std::string& want) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) return false;
    const bool same = want == name;
    XFree(name);
    return same;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
        std::fputs("usage: map_timer RUNS NAME -- PROGRAM ARGS...\n", stderr);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::string name = argv[2];
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fputs("map_timer: cannot open display\n", stderr);
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = fork();
        if (child == 0) {
            // The program must not outlive an interrupted timer.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            execvp(argv[4], argv + 4);
            _exit(127);
        }
        bool mapped = false;
        while (!mapped) {
            if (XPending(display) == 0) {
                pollfd fd{ConnectionNumber(display), POLLIN, 0};
                if (poll(&fd, 1, 10000) <= 0) break;
            }
            while (XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == MapNotify && has_name(display, event.xmap.window, name)) mapped = true;
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        const long resident = quillet::bench::resident_kib(child);
        kill(child, SIGTERM);
        int status = 0;
        waitpid(child, &status, 0);
        if (!mapped) {
            std::fputs("map_timer: the window was not mapped\n", stderr);
            XCloseDisplay(display);
            return 1;
        }
        std::printf("%.1f %ld\n", std::chrono::duration<double, std::milli>(elapsed).count(), resident);
        std::fflush(stdout);
        XSync(display, True);
    }
    XCloseDisplay(display);
    return 0;
}
