// quillet: start-up. The order matters: everything up to the capture of the
// focused window (done by the delivery dispatch) must happen while the
// user's window still has the keyboard focus, so nothing here may show a
// window or wait.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "clipboard.hpp"
#include "delivery.hpp"
#include "delivery_types.hpp"
#include "dispatch.hpp"
#include "real_services.hpp"
#include "log.hpp"
#include "options.hpp"
#include "recent_picks.hpp"
#include "rendering.hpp"

namespace {

// Decrypted secrets pass through this process: a crash must not write them
// to a core file, and other processes of the user must not read its memory
// (ptrace, /proc/PID/mem), as with gpg-agent and ssh-agent.
void protect_process_memory() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// "--forget": the record of recent picks and its key are removed.
int forget_recent() {
    const auto dir = quillet::recent_picks_dir();
    if (!dir) {
        std::fputs("quillet: no record of recent picks: HOME is not set\n", stderr);
        return 1;
    }
    if (const auto forgotten = quillet::forget_recent_picks(*dir); !forgotten) {
        std::fprintf(stderr, "quillet: %s\n", forgotten.error().c_str());
        return 1;
    }
    std::fputs("quillet: the record of recent picks is empty\n", stderr);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    protect_process_memory();
    quillet::start_windows_without_gl();
    quillet::log::init();

    std::vector<std::string> args = quillet::collect_arguments(argc, argv);
    // Help, version and forgetting end the run here: no session is looked
    // at and no window is opened.
    if (const auto request = quillet::info_request(args)) {
        if (*request == quillet::InfoRequest::Forget) return forget_recent();
        const std::string text =
            *request == quillet::InfoRequest::Help ? quillet::usage_text() : quillet::version_text();
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    quillet::report_ignored_arguments(args);
    const quillet::Options options = quillet::read_options(args);
    const std::optional<quillet::ItemChoice> enter_item = quillet::enter_item(args);

    const quillet::SessionKind session = quillet::detect_session();
    const quillet::DisplayKind display = quillet::display_kind();
    quillet::log::get("quillet")->debug("session kind {}, display kind {}", static_cast<int>(session),
                                        static_cast<int>(display));

    quillet::PickerContext context;
    if (quillet::recent_requested(args)) {
        context.recent_dir = quillet::recent_picks_dir();
        if (!context.recent_dir) std::fputs("quillet: --recent needs HOME or XDG_STATE_HOME; ignored\n", stderr);
    }

    quillet::dispatch(session, display, options, quillet::real_dispatch_services(enter_item, std::move(context)));

    args.clear();
    return 0;
}
