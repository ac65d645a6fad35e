// Pasting a secret into the window that had the keyboard focus on a native X
// server: quillet owns CLIPBOARD itself, sends the paste chord through XTest
// and serves the secret until that very window has fetched it.
//
// The paste logic is written against the interface `X11`, so that every
// decision can be exercised with a recording double as well as on a real
// server; `X11Target` implements it with Xlib, XKB and XTest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "autotype_sequence.hpp"

#include "window_words.hpp"
#include "paste_shortcut.hpp"
#include "delivery_types.hpp"

// Xlib's display type, declared here so that Xlib's macros (None, Bool,
// Status, ...) stay out of every file that includes this header.
struct _XDisplay;  // NOLINT(bugprone-reserved-identifier)

namespace quillet {

// Window IDs and atoms: both are XIDs (unsigned long) on the wire of Xlib.
using XId = unsigned long;

// Set by the X error handler whenever the server reports a protocol error;
// reset at the start of every paste and again where the serving begins.
inline std::atomic<bool> X_PROTOCOL_ERROR{false};
// The error handler is installed once per process, by the first capture.
inline std::atomic<bool> ERROR_HANDLER_INSTALLED{false};

// Whether a request to the server went through.
enum class XOutcome : std::uint8_t {
    Done = 0,
    Failed = 1,
};

// One event of the serving loop, reduced to what the loop looks at.
struct X11Event {
    // Names differ from the X event names, which Xlib defines as macros.
    enum class Kind : std::uint8_t { LostSelection, Request, Other };
    Kind kind = Kind::Other;
    XId requestor = 0;
    XId selection = 0;
    XId target = 0;
    XId property = 0;
};

// Result of answering one SelectionRequest.
enum class ServeResult : std::uint8_t {
    Answered = 0,     // answered without the secret, or refused
    DataWritten = 1,  // the secret was written to the requestor's property
    Failed = 2,
};

// The X server as the paste logic sees it.
class X11 {
public:
    virtual ~X11() = default;

    // The input focus window; nothing when it is None or PointerRoot.
    [[nodiscard]] virtual std::optional<XId> focus_window() = 0;
    // True on a native server, false under Xwayland, nothing when the
    // question could not be asked (which counts as a refusal).
    [[nodiscard]] virtual std::optional<bool> is_native_x11() = 0;
    [[nodiscard]] virtual bool has_xtest() = 0;
    // Key codes of Control_L, [Shift_L,] v in press order, checked against
    // the keyboard map; nothing when any of them is missing.
    [[nodiscard]] virtual std::optional<std::vector<std::uint8_t>> paste_keycodes(bool with_shift) = 0;
    // Presses or releases one key through XTest.
    [[nodiscard]] virtual XOutcome fake_key(std::uint8_t keycode, bool press) = 0;

    virtual XId root_window() = 0;
    // WM_CLASS class part, else its instance part, else empty.
    virtual std::string window_class(XId window) = 0;
    // _NET_WM_NAME, else WM_NAME when it is UTF-8, else empty.
    virtual std::string window_title(XId /*window*/) { return {}; }
    // Nothing when the tree cannot be read.
    [[nodiscard]] virtual std::optional<XId> parent_window(XId window) = 0;

    // True when both windows were created by the same client connection:
    // toolkits fetch the selection through a hidden window of their own
    // (GTK its client leader, Qt its clipboard window), not through the
    // focused toplevel.
    [[nodiscard]] virtual bool same_client(XId a, XId b) = 0;

    [[nodiscard]] virtual std::optional<XId> intern(std::string_view name) = 0;
    [[nodiscard]] virtual std::optional<XId> create_owner_window() = 0;
    virtual void set_selection_owner(XId selection, XId window) = 0;
    virtual XId selection_owner(XId selection) = 0;
    virtual void give_up_selection(XId selection) = 0;
    virtual void destroy_window(XId window) = 0;
    virtual ServeResult serve_selection_request(XId requestor, XId target, XId property,
                                                std::span<const std::uint8_t> secret) = 0;

    virtual void flush() = 0;
    virtual void sync() = 0;
    [[nodiscard]] virtual bool pending() = 0;
    virtual X11Event next_event() = 0;
    // Readable when events arrive; the serving loop polls it.
    virtual int connection_fd() = 0;
};

// What a capture settles before the picker opens.
struct CapturedFocus {
    XId window = 0;
    bool with_shift = false;
};

// Checks the server and notes the focus window and the chord (the part of
// `X11Target::capture` after the display is open).
[[nodiscard]] std::optional<CapturedFocus> capture_focus(X11& x, std::optional<PasteShortcut> shortcut);

// The class and title of the focus window, or of the nearest ancestor
// that has them, for the picker's ranking.
[[nodiscard]] WindowWords window_words_of(X11& x, XId focus);

// Presses the codes in order and releases them in reverse.
[[nodiscard]] XOutcome send_chord(X11& x, std::span<const std::uint8_t> codes);

struct PasteResult {
    XId selection = 0;  // CLIPBOARD, or 0 when no selection was taken
    XId owner = 0;      // the window made to own it, or 0
    DeliveryOutcome outcome = DeliveryOutcome::NotDelivered;

    // Gives the selection up (if still ours) and destroys the owner window.
    void release(X11& target) const;
};

// The paste itself, against any `X11`; wipes `secret` on every path.
[[nodiscard]] PasteResult paste_into(X11& x, XId window, bool with_shift, std::chrono::seconds paste_delay,
                       std::span<std::uint8_t> secret);

// While it lives, protocol errors of every connection of the process are
// recorded in X_PROTOCOL_ERROR (GTK's handler drops those of connections it
// did not open), and a lost connection is left to its display's exit
// handler.
class X11ErrorScope {
public:
    X11ErrorScope() noexcept;
    X11ErrorScope(const X11ErrorScope&) = delete;
    X11ErrorScope& operator=(const X11ErrorScope&) = delete;
    ~X11ErrorScope();

private:
    // Xlib's handler types, kept opaque here (its XErrorEvent is a typedef
    // that cannot be declared ahead).
    using Handler = void (*)();
    Handler previous_;
    Handler previous_io_;
};

class X11Target final : public X11 {
public:
    // A connection of its own for serving a clipboard copy (no window is
    // captured); nothing when the display cannot be opened. Losing the
    // connection wipes what `guard_secrets` names and ends the run.
    [[nodiscard]] static std::optional<X11Target> open_for_serving();
    // The bytes a lost connection wipes before the run ends.
    void guard_secrets(std::span<std::uint8_t> secret) noexcept;

    // Nothing when this is not a native X11 session with XTest, a focus
    // window and a usable chord. Logs why at debug level.
    [[nodiscard]] static std::optional<X11Target> capture(std::chrono::seconds paste_delay,
                                            std::optional<PasteShortcut> shortcut);

    X11Target(X11Target&&) noexcept;
    X11Target& operator=(X11Target&&) noexcept;
    X11Target(const X11Target&) = delete;
    X11Target& operator=(const X11Target&) = delete;
    ~X11Target() override;

    // Wipes `secret` before returning, on every path. The selection stays
    // owned until `PasteResult::release`.
    [[nodiscard]] PasteResult paste_after_close(std::span<std::uint8_t> secret);
    // Autotype (x11_autotype.hpp). Refused before anything is offered when
    // the keyboard map lacks a plain key the sequence presses (Tab, space,
    // Return). Drops the sequence before returning, on every path.
    [[nodiscard]] PasteResult autotype_paste_after_close(AutotypeSequence& sequence);
    // The key code that gives `keysym` without modifiers, checked against
    // the keyboard map as the chord's codes are.
    [[nodiscard]] std::optional<std::uint8_t> plain_keycode(unsigned long keysym);

    // Closes the display connection, which ends the target.
    void close() noexcept;

    [[nodiscard]] std::chrono::seconds paste_delay() const noexcept { return paste_delay_; }
    [[nodiscard]] XId window() const noexcept { return window_; }
    [[nodiscard]] bool with_shift() const noexcept { return with_shift_; }
    [[nodiscard]] const WindowWords& window_words() const noexcept { return words_; }

    // X11
    [[nodiscard]] std::optional<XId> focus_window() override;
    [[nodiscard]] std::optional<bool> is_native_x11() override;
    [[nodiscard]] bool has_xtest() override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> paste_keycodes(bool with_shift) override;
    [[nodiscard]] XOutcome fake_key(std::uint8_t keycode, bool press) override;
    XId root_window() override;
    std::string window_class(XId window) override;
    std::string window_title(XId window) override;
    [[nodiscard]] std::optional<XId> parent_window(XId window) override;
    [[nodiscard]] bool same_client(XId a, XId b) override;
    [[nodiscard]] std::optional<XId> intern(std::string_view name) override;
    [[nodiscard]] std::optional<XId> create_owner_window() override;
    void set_selection_owner(XId selection, XId window) override;
    XId selection_owner(XId selection) override;
    void give_up_selection(XId selection) override;
    void destroy_window(XId window) override;
    ServeResult serve_selection_request(XId requestor, XId target, XId property,
                                        std::span<const std::uint8_t> secret) override;
    void flush() override;
    void sync() override;
    [[nodiscard]] bool pending() override;
    X11Event next_event() override;
    int connection_fd() override;

    // Writes a property on another client's window (mode Replace) and
    // synchronises. `format` is 8 or 32; format-32
    // data is given as longs, as Xlib wants it.
    [[nodiscard]] XOutcome change_property(XId window, XId property, XId type, int format, const void* data,
                                           int elements);
    // The server's time now, read from the PropertyNotify of an empty append
    // to a property of `window` (a window of this connection); the time a
    // selection is taken at, so that giving it up at the same time is
    // ignored by the server once another client has taken it since.
    [[nodiscard]] std::optional<XId> server_time(XId window);
    void set_selection_owner_at(XId selection, XId window, XId time);
    // Answers a request for `selection` (CLIPBOARD or PRIMARY) as
    // `serve_selection_request` answers one for CLIPBOARD.
    ServeResult serve_request(XId selection, XId requestor, XId target, XId property,
                              std::span<const std::uint8_t> secret);
    // Tells the requestor its conversion of `selection` is done (property 0
    // refuses it).
    void send_notify(XId selection, XId requestor, XId target, XId property);

    // What a lost X connection ends the run with, by how far the paste has
    // come; Xlib's I/O error exit handler of the display reads it.
    struct ConnectionLoss;

private:
    struct DisplayCloser {
        void operator()(_XDisplay* display) const noexcept;
    };

    X11Target(std::unique_ptr<_XDisplay, DisplayCloser> display, std::chrono::seconds paste_delay);

    // Declared before the display, so that it outlives the connection's
    // closing (which may find the connection lost).
    std::unique_ptr<ConnectionLoss> loss_;
    std::unique_ptr<_XDisplay, DisplayCloser> display_;
    std::chrono::seconds paste_delay_;
    XId window_ = 0;
    bool with_shift_ = false;
    WindowWords words_;
    // Atoms never change for the life of a connection; each is asked once.
    std::unordered_map<std::string, XId> atoms_;
};

}  // namespace quillet
