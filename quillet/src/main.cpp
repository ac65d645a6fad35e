// quillet: start-up. The order matters: everything up to the capture of the
// focused window (done by the delivery dispatch) must happen while the
// user's window still has the keyboard focus, so nothing here may show a
// window or wait.
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <sys/resource.h>

#include "clipboard.hpp"
#include "delivery.hpp"
#include "dispatch.hpp"
#include "log.hpp"
#include "options.hpp"
#include "shared_types.hpp"

namespace {

// Decrypted secrets pass through this process: a crash must not write them
// to a core file, and other processes of the user must not read its memory
// (ptrace, /proc/PID/mem), as with gpg-agent and ssh-agent.
void protect_process_memory() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// The picker and the error window draw a list and a few labels, which cairo
// does well; without GL, start-up does no driver set-up, and a driver that
// cannot make a context cannot keep the windows from appearing. Whoever sets
// one of GTK's own renderer or debug variables decides for themselves (e.g.
// GSK_RENDERER=gl brings GL back).
void render_without_gl_unless_chosen() {
    for (const char* name : {"GSK_RENDERER", "GDK_DEBUG", "GDK_DISABLE"}) {
        if (std::getenv(name) != nullptr) return;
    }
    setenv("GSK_RENDERER", "cairo", 0);
    setenv("GDK_DEBUG", "gl-disable", 0);
}

}  // namespace

int main(int argc, char** argv) {
    protect_process_memory();
    render_without_gl_unless_chosen();
    quillet::log::init();

    std::vector<std::string> args = quillet::collect_arguments(argc, argv);
    const quillet::Options options = quillet::read_options(args);

    const quillet::SessionKind session = quillet::detect_session();
    const quillet::DisplayKind display = quillet::display_kind();
    quillet::log::get("quillet")->debug("session kind {}, display kind {}", static_cast<int>(session),
                                        static_cast<int>(display));

    quillet::dispatch(session, display, options, quillet::real_dispatch_services());

    args.clear();
    return 0;
}
