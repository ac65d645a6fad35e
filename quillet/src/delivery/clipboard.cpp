#include "clipboard.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "environment.hpp"
#include "log.hpp"
#include "tool.hpp"
#include "user_message.hpp"

namespace quillet {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("quillet::clipboard"); }

// The clipboard tools are waited for as long as they run: a setting tool
// ends once the display holds the copy, which a busy compositor may take a
// while to confirm.
tool::Request clipboard_tool(std::vector<std::string> argv,
                             std::optional<std::span<const std::uint8_t>> input = std::nullopt) {
    return {.argv = std::move(argv), .input = input, .time_limit = tool::kNoTimeLimit};
}

bool succeeded(const std::expected<tool::Exit, tool::Error>& run) {
    return run && run->succeeded();
}

std::string_view selection_name(Selection selection) {
    return selection == Selection::Primary ? "primary" : "clipboard";
}

// How long a read-back may take. The tools answer at once for a copy of
// their own; an owner that keeps the reader waiting longer is hung.
constexpr std::chrono::milliseconds read_back_limit{3000};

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
    SecretBuffer got;
    const auto run = tool::run_capturing({.argv = std::move(args), .input = std::nullopt, .time_limit = read_back_limit},
                                         fingerprint.size(), got);
    if (!run) {
        // Anything longer than the copy is not the copy.
        if (run.error().failure == tool::Failure::OutputTooLong) return SelectionHolds::SomethingElse;
        return SelectionHolds::Unknown;
    }
    // A tool that finds the selection empty, or offering no text, exits
    // with a failure: nothing of quillet's is there.
    if (!run->succeeded()) return SelectionHolds::SomethingElse;
    return fingerprint.matches(got.bytes()) ? SelectionHolds::TheCopy : SelectionHolds::SomethingElse;
}

// Clears the selection unless it is known to hold something other than the
// copy. When it cannot be read back (or the copy has no fingerprint), the
// secret may still be there, and clearing wins over keeping the user's
// copy. `clearing` is logged just before the clearing tool runs.
void clear_if_still_ours(DisplayKind display, Selection selection,
                         const std::optional<CopyFingerprint>& fingerprint, std::string_view who,
                         std::string_view clearing = {}) {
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
    if (!clearing.empty()) logger()->debug("{}", clearing);
    clear_for_display(display, selection);
}

// The one way a copy's delay ends, in every mode: after `delay`, unless
// `still_wanted` says that a later copy or clear has taken over, each
// selection that was set is cleared while it still holds the copy. Holds no
// copy of the secret, only its fingerprint.
struct Expiry {
    DisplayKind display;
    std::vector<Selection> selections;
    std::optional<CopyFingerprint> fingerprint;
    std::chrono::seconds delay;
    std::function<bool()> still_wanted;
    std::string_view who;
    std::string_view clearing;
};

void expire(const Expiry& expiry) {
    std::this_thread::sleep_for(expiry.delay);
    if (expiry.still_wanted && !expiry.still_wanted()) return;
    for (const Selection selection : expiry.selections) {
        clear_if_still_ours(expiry.display, selection, expiry.fingerprint, expiry.who, expiry.clearing);
    }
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
    const auto run = tool::run_capturing(clipboard_tool({"wl-copy", "--help"}), 64 * 1024, help);
    if (!succeeded(run) || help.find("--trim-newline") == std::string::npos) return true;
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

CopyOutcome set_for_display(DisplayKind display, std::span<const std::uint8_t> secret, Selection selection) {
    const std::string_view name = selection_name(selection);
    if (display == DisplayKind::X11Display) {
        return succeeded(tool::run(clipboard_tool({"xclip", "-selection", std::string(name)}, secret)))
                   ? CopyOutcome::Copied
                   : CopyOutcome::Failed;
    }

    std::vector<std::string> args{"wl-copy", "--sensitive", "-n"};
    if (selection == Selection::Primary) args.emplace_back("-p");
    auto run = tool::run(clipboard_tool(args, secret));
    const auto not_started = [](const auto& result) {
        return !result && result.error().failure == tool::Failure::NotStarted;
    };
    if (!succeeded(run) && !not_started(run) && !wl_copy_knows_sensitive()) {
        // wl-clipboard before 2.2 (Debian 12's 2.1) refuses "--sensitive"
        // and never reads its input; such a wl-copy still copies without
        // the password-manager hint.
        logger()->debug("set_clipboard({}) wl-copy has no --sensitive; copying without it", name);
        args.erase(args.begin() + 1);
        run = tool::run(clipboard_tool(args, secret));
    }
    if (not_started(run)) {
        const std::string error = system_error_text(run.error().error);
        write_user_message("wl-copy not found (" + error + "); install wl-clipboard for clipboard mode");
        logger()->debug("set_clipboard({}) spawn failed: {}", name, error);
        return CopyOutcome::Failed;
    }
    if (!run) return CopyOutcome::Failed;
    if (run->succeeded()) {
        logger()->debug("set_clipboard({}) ok", name);
        return CopyOutcome::Copied;
    }
    logger()->debug("set_clipboard({}) exit {}", name, describe_status(run->status));
    return CopyOutcome::Failed;
}

void clear_for_display(DisplayKind display, Selection selection) {
    if (display == DisplayKind::X11Display) {
        static_cast<void>(tool::run(clipboard_tool({"xclip", "-selection", std::string(selection_name(selection)), "-i"})));
        return;
    }
    std::vector<std::string> args{"wl-copy", "--clear"};
    if (selection == Selection::Primary) args.emplace_back("-p");
    static_cast<void>(tool::run(clipboard_tool(std::move(args))));
}

CopyOutcome copy_via_display(SecretBuffer& secret, std::chrono::seconds delay, DisplayKind display) {
    logger()->debug("Clipboard mode: setting display clipboard, delay={}s", delay.count());
    const std::optional<CopyFingerprint> fingerprint =
        CopyFingerprint::of(stored_form(display, secret.bytes()));
    const bool clipboard_failed =
        set_for_display(display, secret.bytes(), Selection::Clipboard) == CopyOutcome::Failed;
    const bool primary_failed = set_for_display(display, secret.bytes(), Selection::Primary) == CopyOutcome::Failed;
    secret.clear();
    // A selection whose copy failed holds nothing of quillet's; one the user
    // has copied something else into since is theirs. The wait is on the
    // calling thread: clipboard mode has nothing else to do meanwhile.
    Expiry expiry{.display = display,
                  .selections = {},
                  .fingerprint = fingerprint,
                  .delay = delay,
                  .still_wanted = {},
                  .who = "Clipboard mode",
                  .clearing = {}};
    if (!clipboard_failed) expiry.selections.push_back(Selection::Clipboard);
    if (!primary_failed) expiry.selections.push_back(Selection::Primary);
    expire(expiry);
    return clipboard_failed || primary_failed ? CopyOutcome::Failed : CopyOutcome::Copied;
}

CopyOutcome copy_via_display(SecretBuffer& secret, std::chrono::seconds delay, DisplayKind display,
                             const SelectionOwners& owners) {
    std::unique_ptr<SelectionOwner> owner = owners ? owners(display) : nullptr;
    if (!owner) return copy_via_display(secret, delay, display);
    logger()->debug("Clipboard mode: serving both selections, delay={}s", delay.count());
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + delay;
    constexpr std::array both{Selection::Clipboard, Selection::Primary};
    const CopyOutcome taken = owner->take(stored_form(display, secret.bytes()), both);
    secret.clear();
    // Whatever was taken is served for the whole delay; the wait is on the
    // calling thread, as with the tools.
    owner->serve_until(deadline);
    return taken;
}

DisplayClipboard::DisplayClipboard(DisplayKind display, std::chrono::seconds retain_for, SelectionOwners owners)
    : display_(display == DisplayKind::X11Display ? DisplayKind::X11Display : DisplayKind::WaylandDisplay),
      retain_for_(retain_for),
      owners_(std::move(owners)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

DisplayClipboard::~DisplayClipboard() {
    // The dispatch always runs expire_all first; should it not have, the
    // pending clears still happen before the clipboard goes away.
    expire_all();
}

CopyOutcome DisplayClipboard::copy(std::span<const std::uint8_t> secret) {
    if (std::unique_ptr<SelectionOwner> owner = owners_ ? owners_(display_) : nullptr) {
        return serve(std::move(owner), secret);
    }
    std::optional<CopyFingerprint> fingerprint = CopyFingerprint::of(stored_form(display_, secret));
    if (set_for_display(display_, secret, Selection::Clipboard) == CopyOutcome::Failed) return CopyOutcome::Failed;
    latest_ = Retained{fingerprint};
    const std::uint64_t mine = generation_->fetch_add(1) + 1;
    try {
        std::thread timer(expire, Expiry{.display = display_,
                                          .selections = {Selection::Clipboard},
                                          .fingerprint = std::move(fingerprint),
                                          .delay = retain_for_,
                                          .still_wanted = [generation = generation_, mine] {
                                              return generation->load() == mine;
                                          },
                                          .who = "DisplayClipboard: expiry",
                                          .clearing = "DisplayClipboard: expiry clear (paste path did not clear)"});
        const std::lock_guard lock(threads_mutex_);
        expiry_threads_.push_back(std::move(timer));
    } catch (const std::system_error&) {
        write_user_message("failed to spawn thread");
        std::abort();
    }
    return CopyOutcome::Copied;
}

CopyOutcome DisplayClipboard::serve(std::unique_ptr<SelectionOwner> owner, std::span<const std::uint8_t> secret) {
    constexpr std::array clipboard_only{Selection::Clipboard};
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + retain_for_;
    if (owner->take(stored_form(display_, secret), clipboard_only) == CopyOutcome::Failed) return CopyOutcome::Failed;
    // An earlier copy still served has lost the selection to this one and
    // ends by itself; a later `clear` or the deadline ends this one.
    std::shared_ptr<SelectionOwner> served(std::move(owner));
    try {
        std::thread server([served, deadline] { served->serve_until(deadline); });
        const std::lock_guard lock(threads_mutex_);
        served_.push_back(Served{std::move(served), std::move(server)});
    } catch (const std::system_error&) {
        write_user_message("failed to spawn thread");
        std::abort();
    }
    return CopyOutcome::Copied;
}

void DisplayClipboard::clear() {
    {
        // Each owner gives up what is still its own, and nothing else.
        std::vector<Served> served;
        {
            const std::lock_guard lock(threads_mutex_);
            served.swap(served_);
        }
        for (auto& each : served) each.owner->stop();
        for (auto& each : served) {
            if (each.thread.joinable()) each.thread.join();
        }
    }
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
    for (auto& each : served_) {
        if (each.thread.joinable()) each.thread.join();
    }
    served_.clear();
}

CopyOutcome copy_standard_retained(Clipboard& clipboard, SecretBuffer& secret) {
    logger()->debug("Clipboard mode: retained standard copy (paste unavailable)");
    const CopyOutcome copied = clipboard.copy(secret.bytes());
    secret.clear();
    if (copied == CopyOutcome::Failed) clipboard.clear();
    return copied;
}

}  // namespace quillet
