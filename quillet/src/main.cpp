// quillet: start-up. The order matters: everything up to the capture of the
// focused window (done by the delivery dispatch) must happen while the
// user's window still has the keyboard focus, so nothing here may show a
// window or wait.
#include <string>
#include <vector>

#include "delivery.hpp"
#include "log.hpp"
#include "options.hpp"
#include "shared_types.hpp"

int main(int argc, char** argv) {
    quillet::log::init();

    std::vector<std::string> args = quillet::collect_arguments(argc, argv);
    const quillet::Options options = quillet::read_options(args);

    const quillet::SessionKind session = quillet::detect_session();
    quillet::log::get("quillet")->debug("session kind {}", static_cast<int>(session));

    // Next: `display_kind`, then the delivery dispatch with `options`,
    // `session` and the display kind. Until the dispatch exists the run ends
    // here, after detection.
    static_cast<void>(options);

    args.clear();
    return 0;
}
