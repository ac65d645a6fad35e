// The X11 paste against a scripted server: every answer of the interface
// `X11` (focus, keyboard map, key presses, atoms, ownership, the events of
// the serving loop and how each selection request was answered) is taken
// from the input. Checks what must hold whatever the server says: the
// secret reaches the requests unchanged and is wiped at the end, no key is
// left pressed, a delivery is claimed only for a verified fetch after a
// whole chord, and the selection is given back on release.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "debug_records.hpp"
#include "x11_input.hpp"

namespace {

using quillet::XId;

[[noreturn]] void fault() {
    __builtin_trap();
}

constexpr XId window = 0x1200007;
constexpr XId sibling = 0x1200042;  // another window of the same client
constexpr XId stranger = 0x3400001;
constexpr XId root = 0x100;
constexpr XId owner_window = 0x5600001;

class ScriptedX11 final : public quillet::X11 {
public:
    ScriptedX11(FuzzedDataProvider& in, std::vector<std::uint8_t> secret)
        : in_(in), secret_(std::move(secret)) {}

    std::optional<XId> focus_window() override {
        // The first reading is the original window, so the settling wait
        // (which polls for half a second) does not slow every run.
        if (focus_reads_++ == 0) return window;
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
                return std::nullopt;
            case 1:
                return stranger;
            default:
                return window;
        }
    }
    std::optional<bool> is_native_x11() override {
        switch (in_.ConsumeIntegralInRange(0, 15)) {
            case 0:
                return std::nullopt;
            case 1:
                return false;
            default:
                return true;
        }
    }
    bool has_xtest() override { return in_.ConsumeIntegralInRange(0, 15) != 0; }
    std::optional<std::vector<std::uint8_t>> paste_keycodes(bool with_shift) override {
        if (in_.ConsumeIntegralInRange(0, 15) == 0) return std::nullopt;
        if (with_shift) return std::vector<std::uint8_t>{37, 50, 55};
        return std::vector<std::uint8_t>{37, 55};
    }
    quillet::XOutcome fake_key(std::uint8_t keycode, bool press) override {
        if (in_.ConsumeIntegralInRange(0, 15) == 0) {
            key_failed_ = true;
            return quillet::XOutcome::Failed;
        }
        if (press) {
            if (!held_.insert(keycode).second) fault();  // pressed twice
            presses_.push_back(keycode);
        } else {
            if (held_.erase(keycode) == 0) fault();  // released without a press
            ++releases_;
        }
        return quillet::XOutcome::Done;
    }
    XId root_window() override { return root; }
    std::string window_class(XId /*w*/) override {
        ++class_reads_;
        return in_.ConsumeRandomLengthString(16);
    }
    std::optional<XId> parent_window(XId w) override {
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
                return std::nullopt;
            case 1:
                return XId{0};
            case 2:
                return w;
            case 3:
                return root;
            default:
                return w + 1;
        }
    }
    bool same_client(XId a, XId b) override {
        if (a == b) return true;
        return (a == sibling && b == window) || (a == window && b == sibling);
    }
    std::optional<XId> intern(std::string_view name) override {
        if (in_.ConsumeIntegralInRange(0, 31) == 0) return std::nullopt;
        const auto [it, added] = atoms_.try_emplace(std::string(name), 0x200 + atoms_.size());
        return it->second;
    }
    std::optional<XId> create_owner_window() override {
        if (in_.ConsumeIntegralInRange(0, 15) == 0) return std::nullopt;
        created_ = true;
        return owner_window;
    }
    void set_selection_owner(XId selection, XId w) override {
        if (in_.ConsumeIntegralInRange(0, 15) != 0) owners_[selection] = w;
    }
    XId selection_owner(XId selection) override { return owners_[selection]; }
    void give_up_selection(XId selection) override { owners_[selection] = 0; }
    void destroy_window(XId w) override {
        if (w != owner_window || !created_) fault();
        destroyed_ = true;
    }
    quillet::ServeResult serve_selection_request(XId /*requestor*/, XId /*target*/, XId property,
                                                 std::span<const std::uint8_t> secret) override {
        // The loop serves straight from the caller's buffer: still whole.
        if (!std::equal(secret.begin(), secret.end(), secret_.begin(), secret_.end())) fault();
        if (in_.ConsumeIntegralInRange(0, 15) == 0) quillet::X_PROTOCOL_ERROR.store(true);
        if (property == 0) return quillet::ServeResult::Answered;
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
                return quillet::ServeResult::Failed;
            case 1:
            case 2:
                return quillet::ServeResult::Answered;
            default:
                last_written_ = true;
                return quillet::ServeResult::DataWritten;
        }
    }
    void flush() override {}
    void sync() override {
        if (in_.ConsumeIntegralInRange(0, 15) == 0) quillet::X_PROTOCOL_ERROR.store(true);
    }
    bool pending() override { return in_.remaining_bytes() > 0 && in_.ConsumeIntegralInRange(0, 7) != 0; }
    quillet::X11Event next_event() override {
        quillet::X11Event event;
        switch (in_.ConsumeIntegralInRange(0, 7)) {
            case 0:
                event.kind = quillet::X11Event::Kind::LostSelection;
                break;
            case 1:
                event.kind = quillet::X11Event::Kind::Other;
                break;
            default:
                event.kind = quillet::X11Event::Kind::Request;
                break;
        }
        const XId requestors[] = {window, sibling, stranger, root};
        event.requestor = requestors[in_.ConsumeIntegralInRange(0, 3)];
        event.selection = atoms_.contains("CLIPBOARD") ? atoms_["CLIPBOARD"] : 0;
        event.target = 0x200 + in_.ConsumeIntegralInRange<XId>(0, 8);
        event.property = in_.ConsumeBool() ? 0 : 0x300;
        if (event.kind == quillet::X11Event::Kind::Request) {
            last_written_ = false;
            last_request_ = event;
        }
        return event;
    }
    int connection_fd() override { return -1; }

    FuzzedDataProvider& in_;
    std::vector<std::uint8_t> secret_;
    int focus_reads_ = 0;
    int class_reads_ = 0;
    bool key_failed_ = false;
    std::set<std::uint8_t> held_;
    std::vector<std::uint8_t> presses_;
    int releases_ = 0;
    std::map<std::string, XId> atoms_;
    std::map<XId, XId> owners_;
    bool created_ = false;
    bool destroyed_ = false;
    bool last_written_ = false;
    quillet::X11Event last_request_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    quillet_fuzz::format_debug_records({"quillet::x11_input"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string secret_text = in.ConsumeRandomLengthString(64);
    std::vector<std::uint8_t> secret(secret_text.begin(), secret_text.end());
    ScriptedX11 x(in, secret);

    bool with_shift = in.ConsumeBool();
    if (in.ConsumeBool()) {
        const int choice = in.ConsumeIntegralInRange(0, 2);
        std::optional<quillet::PasteShortcut> shortcut;
        if (choice == 1) shortcut = quillet::PasteShortcut::CtrlV;
        if (choice == 2) shortcut = quillet::PasteShortcut::CtrlShiftV;
        const auto captured = quillet::capture_focus(x, shortcut);
        if (x.class_reads_ > 64) fault();  // the class walk is bounded
        if (!captured) return 0;
        if (captured->window != window) fault();
        if (shortcut && captured->with_shift != (shortcut->chord() == quillet::PasteShortcut::CtrlShiftV))
            fault();
        with_shift = captured->with_shift;
        x.focus_reads_ = 0;
    }

    std::vector<std::uint8_t> buffer = secret;
    const quillet::PasteResult result =
        quillet::paste_into(x, window, with_shift, std::chrono::seconds(0), buffer);

    if (std::any_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b != 0; })) fault();
    if (!x.key_failed_ && !x.held_.empty()) fault();
    if (result.owner == 0 && result.outcome != quillet::DeliveryOutcome::NotDelivered) fault();
    if (result.outcome == quillet::DeliveryOutcome::Delivered) {
        // The whole chord went out, and the last request was a fetch of the
        // data by the original window's client into a real property.
        const std::size_t chord = with_shift ? 3 : 2;
        if (x.key_failed_ || x.presses_.size() != chord || x.releases_ != static_cast<int>(chord)) fault();
        if (!x.last_written_ || x.last_request_.property == 0 ||
            (x.last_request_.requestor != window && x.last_request_.requestor != sibling))
            fault();
        if (quillet::X_PROTOCOL_ERROR.load()) fault();
    }
    result.release(x);
    if (result.owner != 0) {
        if (!x.destroyed_ || x.owners_[result.selection] == result.owner) fault();
    }
    return 0;
}
