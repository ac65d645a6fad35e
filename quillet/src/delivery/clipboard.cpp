#include "clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "environment.hpp"
#include "fd_io.hpp"
#include "log.hpp"
#include "spawn.hpp"
#include "unique_fd.hpp"

namespace quillet {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillet::clipboard"); }

// How one run of a clipboard tool went.
struct ToolRun {
    int spawn_error = 0;  // errno of a failed start; 0 when it started
    bool write_failed = false;
    bool wait_failed = false;
    int wait_status = 0;

    [[nodiscard]] bool succeeded() const noexcept {
        return spawn_error == 0 && !write_failed && !wait_failed && WIFEXITED(wait_status) &&
               WEXITSTATUS(wait_status) == 0;
    }
};

// Reads `fd` to its end, keeping at most `limit` bytes of what arrives.
std::string read_to_end(int fd, std::size_t limit) {
    std::string kept = read_up_to<std::string>(fd, limit).value_or(std::string());
    static_cast<void>(drain(fd));
    return kept;
}

// Starts `argv[0]` through PATH with standard error on the null device,
// standard input either the null device or a pipe carrying `input`, and
// standard output on the null device or, when `output` is given, a pipe
// read into it (at most 64 KiB kept); waits for it to end.
ToolRun run_tool(const std::vector<std::string>& args, std::optional<std::span<const std::uint8_t>> input,
                 std::string* output = nullptr) {
    ToolRun run;
    std::optional<std::pair<UniqueFd, UniqueFd>> input_pipe;
    std::optional<std::pair<UniqueFd, UniqueFd>> output_pipe;
    const auto make = [&run](bool wanted, std::optional<std::pair<UniqueFd, UniqueFd>>& pipe) {
        if (!wanted) return true;
        auto made = spawn::make_pipe();
        if (!made) {
            run.spawn_error = made.error();
            return false;
        }
        pipe = std::move(*made);
        return true;
    };
    if (!make(input.has_value(), input_pipe) || !make(output != nullptr, output_pipe)) return run;

    const auto pid = spawn::start(args, {.input = input_pipe ? input_pipe->first.get() : -1,
                                         .output = output_pipe ? output_pipe->second.get() : -1});
    // The child's ends are the child's now.
    if (input_pipe) input_pipe->first.reset();
    if (output_pipe) output_pipe->second.reset();
    if (!pid) {
        run.spawn_error = pid.error();
        return run;
    }

    if (input_pipe) {
        run.write_failed = !write_all_to_pipe(input_pipe->second.get(), *input);
        input_pipe->second.reset();
    }
    if (output_pipe) *output = read_to_end(output_pipe->first.get(), 64 * 1024);

    const std::optional<int> status = spawn::wait(*pid);
    run.wait_failed = !status;
    if (status) run.wait_status = *status;
    return run;
}

std::string_view selection_name(Selection selection) {
    return selection == Selection::Primary ? "primary" : "clipboard";
}

// How long a read-back may take. The tools answer at once for a copy of
// their own; an owner that keeps the reader waiting longer is hung.
constexpr std::chrono::seconds read_back_limit{3};

// What a set leaves in the selection: wl-copy's "-n" drops one trailing
// line feed of its input.
std::span<const std::uint8_t> stored_form(DisplayKind display, std::span<const std::uint8_t> secret) {
    if (display != DisplayKind::X11Display && !secret.empty() && secret.back() == '\n') {
        return secret.first(secret.size() - 1);
    }
    return secret;
}

enum class SelectionHolds : std::uint8_t {
    TheCopy,        // exactly what quillet put there
    SomethingElse,  // another copy, or nothing at all
    Unknown,        // the selection could not be read back
};

// Reads the selection back through the display's tool (`xclip -o`,
// `wl-paste`) into a SecretBuffer, since it may hold the secret, and
// compares it with the copy's fingerprint. Only one byte beyond the copy's
// size is read: anything longer is not the copy.
SelectionHolds selection_holds(DisplayKind display, Selection selection, const CopyFingerprint& fingerprint) {
    std::vector<std::string> args;
    if (display == DisplayKind::X11Display) {
        args = {"xclip", "-selection", std::string(selection_name(selection)), "-o"};
    } else {
        args = {"wl-paste", "-n"};
        if (selection == Selection::Primary) args.emplace_back("-p");
    }
    auto pipe = spawn::make_pipe();
    if (!pipe) return SelectionHolds::Unknown;
    const auto pid = spawn::start(args, {.input = -1, .output = pipe->second.get()});
    pipe->second.reset();
    if (!pid) return SelectionHolds::Unknown;

    SecretBuffer got(fingerprint.size() + 1);
    std::size_t filled = 0;
    bool unreadable = false;
    bool too_long = false;
    const auto deadline = std::chrono::steady_clock::now() + read_back_limit;
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            unreadable = true;
            break;
        }
        pollfd readable{pipe->first.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            unreadable = true;
            break;
        }
        if (ready <= 0) continue;
        if (filled == got.capacity()) {
            too_long = true;
            break;
        }
        const ssize_t n = ::read(pipe->first.get(), got.data() + filled, got.capacity() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            unreadable = true;
            break;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    got.resize(filled);
    pipe->first.reset();
    if (unreadable || too_long) ::kill(*pid, SIGKILL);
    const std::optional<int> status = spawn::wait(*pid);
    if (unreadable) return SelectionHolds::Unknown;
    // A tool that finds the selection empty, or offering no text, exits
    // with a failure: nothing of quillet's is there.
    if (too_long || !status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return SelectionHolds::SomethingElse;
    return fingerprint.matches(got.bytes()) ? SelectionHolds::TheCopy : SelectionHolds::SomethingElse;
}

// Clears the selection unless it is known to hold something other than the
// copy. When it cannot be read back (or the copy has no fingerprint), the
// secret may still be there, and clearing wins over keeping the user's
// copy.
void clear_if_still_ours(DisplayKind display, Selection selection,
                         const std::optional<CopyFingerprint>& fingerprint, std::string_view who) {
    const SelectionHolds holds =
        fingerprint ? selection_holds(display, selection, *fingerprint) : SelectionHolds::Unknown;
    if (holds == SelectionHolds::SomethingElse) {
        logger()->debug("{}: the {} selection no longer holds the copy; left as it is", who,
                        selection_name(selection));
        return;
    }
    if (holds == SelectionHolds::Unknown) {
        logger()->debug("{}: the {} selection could not be read back; clearing it", who,
                        selection_name(selection));
    }
    clear_for_display(display, selection);
}

std::string system_error_text(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

std::string describe_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return "signal: " + std::to_string(WTERMSIG(wait_status));
    return "status " + std::to_string(wait_status);
}

// False only when `wl-copy --help` ran successfully and lists the options,
// "--trim-newline" among them, without "--sensitive"; any other answer
// keeps the option.
bool wl_copy_knows_sensitive() {
    std::string help;
    const ToolRun run = run_tool({"wl-copy", "--help"}, std::nullopt, &help);
    if (!run.succeeded() || help.find("--trim-newline") == std::string::npos) return true;
    return help.find("--sensitive") != std::string::npos;
}

}  // namespace

DisplayKind display_kind() {
    const std::optional<std::string> session = env_text("XDG_SESSION_TYPE");
    const bool wayland = env_is_set("WAYLAND_DISPLAY");
    const bool x11 = env_is_set("DISPLAY");
    if (!session) {
        if (wayland && !x11) return DisplayKind::WaylandDisplay;
        if (x11 && !wayland) return DisplayKind::X11Display;
        return DisplayKind::UnknownDisplay;
    }
    const std::string_view type(*session);
    if (type == "wayland") return wayland ? DisplayKind::WaylandDisplay : DisplayKind::UnknownDisplay;
    if (type == "x11") return x11 ? DisplayKind::X11Display : DisplayKind::UnknownDisplay;
    return DisplayKind::UnknownDisplay;
}

bool set_for_display(DisplayKind display, std::span<const std::uint8_t> secret, Selection selection) {
    const std::string_view name = selection_name(selection);
    if (display == DisplayKind::X11Display) {
        const ToolRun run = run_tool({"xclip", "-selection", std::string(name)}, secret);
        return !run.succeeded();
    }

    std::vector<std::string> args{"wl-copy", "--sensitive", "-n"};
    if (selection == Selection::Primary) args.emplace_back("-p");
    ToolRun run = run_tool(args, secret);
    if (!run.succeeded() && run.spawn_error == 0 && !wl_copy_knows_sensitive()) {
        // wl-clipboard before 2.2 (Debian 12's 2.1) refuses "--sensitive"
        // and never reads its input; such a wl-copy still copies without
        // the password-manager hint.
        logger()->debug("set_clipboard({}) wl-copy has no --sensitive; copying without it", name);
        args.erase(args.begin() + 1);
        run = run_tool(args, secret);
    }
    if (run.spawn_error != 0) {
        const std::string error = system_error_text(run.spawn_error);
        std::fprintf(stderr, "quillet: wl-copy not found (%s); install wl-clipboard for clipboard mode\n",
                     error.c_str());
        logger()->debug("set_clipboard({}) spawn failed: {}", name, error);
        return true;
    }
    if (run.write_failed || run.wait_failed) return true;
    if (WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) {
        logger()->debug("set_clipboard({}) ok", name);
        return false;
    }
    logger()->debug("set_clipboard({}) exit {}", name, describe_status(run.wait_status));
    return true;
}

void clear_for_display(DisplayKind display, Selection selection) {
    if (display == DisplayKind::X11Display) {
        run_tool({"xclip", "-selection", std::string(selection_name(selection)), "-i"}, std::nullopt);
        return;
    }
    std::vector<std::string> args{"wl-copy", "--clear"};
    if (selection == Selection::Primary) args.emplace_back("-p");
    run_tool(args, std::nullopt);
}

bool copy_via_display(SecretBuffer& secret, std::chrono::seconds delay, DisplayKind display) {
    logger()->debug("Clipboard mode: setting display clipboard, delay={}s", delay.count());
    const std::optional<CopyFingerprint> fingerprint =
        CopyFingerprint::of(stored_form(display, secret.bytes()));
    const bool clipboard_failed = set_for_display(display, secret.bytes(), Selection::Clipboard);
    const bool primary_failed = set_for_display(display, secret.bytes(), Selection::Primary);
    secret.clear();
    std::this_thread::sleep_for(delay);
    // A selection whose copy failed holds nothing of quillet's; one the user
    // has copied something else into since is theirs.
    if (!clipboard_failed) clear_if_still_ours(display, Selection::Clipboard, fingerprint, "Clipboard mode");
    if (!primary_failed) clear_if_still_ours(display, Selection::Primary, fingerprint, "Clipboard mode");
    return clipboard_failed || primary_failed;
}

DisplayClipboard::DisplayClipboard(DisplayKind display, std::chrono::seconds retain_for)
    : display_(display == DisplayKind::X11Display ? DisplayKind::X11Display : DisplayKind::WaylandDisplay),
      retain_for_(retain_for),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

DisplayClipboard::~DisplayClipboard() {
    // The dispatch always runs expire_all first; should it not have, the
    // pending clears still happen before the clipboard goes away.
    expire_all();
}

bool DisplayClipboard::copy(std::span<const std::uint8_t> secret) {
    std::optional<CopyFingerprint> fingerprint = CopyFingerprint::of(stored_form(display_, secret));
    if (set_for_display(display_, secret, Selection::Clipboard)) return true;
    latest_ = Retained{fingerprint};
    const std::uint64_t mine = generation_->fetch_add(1) + 1;
    try {
        std::thread timer([generation = generation_, delay = retain_for_, mine, display = display_,
                           copied = std::move(fingerprint)] {
            std::this_thread::sleep_for(delay);
            if (generation->load() != mine) return;
            const SelectionHolds holds =
                copied ? selection_holds(display, Selection::Clipboard, *copied) : SelectionHolds::Unknown;
            if (holds == SelectionHolds::SomethingElse) {
                logger()->debug(
                    "DisplayClipboard: expiry leaves the clipboard (it no longer holds the copy)");
                return;
            }
            logger()->debug("DisplayClipboard: expiry clear (paste path did not clear)");
            clear_for_display(display, Selection::Clipboard);
        });
        const std::lock_guard lock(threads_mutex_);
        expiry_threads_.push_back(std::move(timer));
    } catch (const std::system_error&) {
        std::fputs("quillet: failed to spawn thread\n", stderr);
        std::abort();
    }
    return false;
}

void DisplayClipboard::clear() {
    generation_->fetch_add(1);
    std::vector<std::thread> unattended;
    {
        const std::lock_guard lock(threads_mutex_);
        unattended.swap(expiry_threads_);
    }
    for (auto& thread : unattended) thread.detach();
    // Only a copy that reached the clipboard is taken out again, and only
    // while the clipboard still holds it.
    const std::optional<Retained> latest = std::exchange(latest_, std::nullopt);
    if (latest) clear_if_still_ours(display_, Selection::Clipboard, latest->fingerprint, "DisplayClipboard");
}

void DisplayClipboard::expire_all() {
    const std::lock_guard lock(threads_mutex_);
    for (auto& thread : expiry_threads_) {
        if (thread.joinable()) thread.join();
    }
    expiry_threads_.clear();
}

bool copy_standard_retained(Clipboard& clipboard, SecretBuffer& secret) {
    logger()->debug("Clipboard mode: retained standard copy (paste unavailable)");
    const bool failed = clipboard.copy(secret.bytes());
    secret.clear();
    if (failed) clipboard.clear();
    return failed;
}

}  // namespace quillet
