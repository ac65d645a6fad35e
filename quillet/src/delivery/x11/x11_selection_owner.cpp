/*
 * Offers a secret through X11 selections on a connection of its own, answering other clients'
 * requests from memory. Taking stores the secret and claims the selections at one server time;
 * serving then handles events until no selection is left or the wait ends, and gives up what
 * remains. Giving up also clears the secret, so serving again needs another take first.
 */
#include "x11_selection_owner.hpp"

#include <array>
#include <optional>
#include <utility>

#include "log.hpp"
#include "secret_buffer.hpp"
#include "x11_input.hpp"

namespace quillet {

namespace {

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("quillet::clipboard");
    return *instance;
}

std::string_view atom_name(Selection selection) {
    return selection == Selection::Primary ? "PRIMARY" : "CLIPBOARD";
}

class X11SelectionOwner final : public SelectionOwner {
public:
    explicit X11SelectionOwner(X11Target target) : target_(std::move(target)) {}
    X11SelectionOwner(const X11SelectionOwner&) = delete;
    X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;
    ~X11SelectionOwner() override {
        give_up();
        // The loss record's view of the secret goes before the connection closes, so a loss found
        // during the closing flush does not write through it.
        target_.guard_secrets({});
        target_.close();
    }

    CopyOutcome take(std::span<const std::uint8_t> secret, std::span<const Selection> selections) override {
        secret_.clear();
        secret_.append(secret);
        // Registered only after the append, since the view must cover the bytes now stored.
        target_.guard_secrets(secret_.bytes());
        const X11ErrorScope errors;
        if (!window_) {
            window_ = target_.create_owner_window();
            if (window_) taken_at_ = target_.server_time(*window_);
        }
        if (!window_ || !taken_at_) return CopyOutcome::Failed;
        bool all = true;
        for (const Selection selection : selections) {
            const std::optional<XId> atom = target_.intern(atom_name(selection));
            if (atom) {
                target_.set_selection_owner_at(*atom, *window_, *taken_at_);
                // The server ignores a claim with an outdated time without reporting an error, so
                // ownership is read back.
                if (target_.selection_owner(*atom) == *window_) {
                    owned_[index(selection)] = *atom;
                    continue;
                }
            }
            logger().debug("X11 owner: could not take {}", atom_name(selection));
            all = false;
        }
        // Failed can still leave one selection owned; serve_until or the destructor gives it up.
        return all ? CopyOutcome::Copied : CopyOutcome::Failed;
    }

    void serve_until(std::chrono::steady_clock::time_point deadline) override {
        const X11ErrorScope errors;
        while (owns_any()) {
            while (owns_any() && target_.pending()) handle(target_.next_event());
            if (!owns_any()) break;
            target_.flush();
            if (wait_.wait(target_.connection_fd(), deadline) != ServingWait::Woken::Readable) break;
            // Readable without a whole event yet: pending() reads what came.
        }
        give_up();
    }

    void stop() noexcept override { wait_.raise(); }

private:
    static std::size_t index(Selection selection) { return selection == Selection::Primary ? 1 : 0; }

    [[nodiscard]] bool owns_any() const { return owned_[0] || owned_[1]; }

    void handle(const X11Event& event) {
        std::optional<XId>* mine = nullptr;
        for (auto& owned : owned_) {
            if (owned && *owned == event.selection) mine = &owned;
        }
        if (event.kind == X11Event::Kind::LostSelection) {
            if (mine) {
                logger().debug("X11 owner: another client took the selection; left to it");
                mine->reset();
            }
            return;
        }
        if (event.kind != X11Event::Kind::Request) return;
        // change_property fails at once while this flag is set, so an earlier requestor's error
        // would refuse this one.
        X_PROTOCOL_ERROR.store(false);
        if (!mine) {
            // Asked for a selection no longer (or never) ours: refused.
            target_.send_notify(event.selection, event.requestor, event.target, 0);
            return;
        }
        // One requestor's failure (its window gone, say) is its own: the
        // serving goes on for the others.
        static_cast<void>(
            target_.serve_request(**mine, event.requestor, event.target, event.property, secret_.bytes()));
        X_PROTOCOL_ERROR.store(false);
    }

    // Gives up each selection still ours, at the time it was taken: the
    // server ignores that for a selection another client has taken since
    // (its SelectionClear perhaps not read yet), so theirs stays.
    void give_up() {
        if (!window_) return;
        {
            // The destructor arrives here with no scope in force; under serve_until the scopes
            // nest and unwind in order.
            const X11ErrorScope errors;
            for (auto& owned : owned_) {
                // If taken at 5000 and claimed by another client at 5200, a release stamped 5000
                // changes nothing.
                if (owned && taken_at_) target_.set_selection_owner_at(*owned, 0, *taken_at_);
                owned.reset();
            }
            target_.destroy_window(*window_);
            target_.flush();
        }
        // An empty window makes a second call return early, and makes the next take create a
        // window and read a fresh time.
        window_.reset();
        secret_.clear();
    }

    X11Target target_;
    SecretBuffer secret_;
    std::optional<XId> window_;
    std::optional<XId> taken_at_;
    // Slot 0 is CLIPBOARD and slot 1 PRIMARY, as index() maps them; each holds its atom only while
    // owned.
    std::array<std::optional<XId>, 2> owned_;
    ServingWait wait_;
};

}  // namespace

std::unique_ptr<SelectionOwner> open_x11_selection_owner() {
    std::optional<X11Target> target = X11Target::open_for_serving();
    if (!target) return nullptr;
    // Moving the target keeps its loss record at the same heap address, which Xlib's exit handler
    // was given.
    return std::make_unique<X11SelectionOwner>(std::move(*target));
}

}  // namespace quillet
