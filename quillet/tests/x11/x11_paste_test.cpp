// The X11 paste on a real X server: a private Xvfb with XTEST, small Xlib
// clients that behave like applications and clipboard managers, and a
// gtkmm window as a real toolkit peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "log.hpp"
#include "rig.hpp"
#include "secret_buffer.hpp"
#include "x11_input.hpp"

// Last: Xlib's macros (None, Bool, ...) clash with names in the headers above.
#include <X11/Xlib.h>

namespace quillet {
namespace {

using namespace std::chrono_literals;
using x11_rig::Child;
using x11_rig::helper;

std::string hex(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

SecretBuffer make_secret(std::string_view text) {
    SecretBuffer secret;
    secret.append(text);
    return secret;
}

bool all_zero(const SecretBuffer& secret) {
    return std::all_of(secret.bytes().begin(), secret.bytes().end(), [](std::uint8_t b) { return b == 0; });
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

class X11PasteTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::init();
        ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
        setenv("DISPLAY", server_.display().c_str(), 1);
        unsetenv("XDG_SESSION_TYPE");
        observer_.reset(XOpenDisplay(server_.display().c_str()));
        ASSERT_TRUE(observer_);
        clipboard_ = XInternAtom(observer_.get(), "CLIPBOARD", False);
    }

    std::unique_ptr<Child> client(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), helper("x11_client"));
        return std::make_unique<Child>(args, env);
    }

    // Waits for "ready <hex window>" and returns the window.
    static XId ready(Child& child) {
        const auto line = child.wait_for("ready ");
        EXPECT_TRUE(line) << "the client did not come up";
        if (!line) return 0;
        return std::stoul(line->substr(6), nullptr, 16);
    }

    XId focus() {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(observer_.get(), &window, &revert);
        return window;
    }

    XId clipboard_owner() { return XGetSelectionOwner(observer_.get(), clipboard_); }

    void set_focus(XId window) {
        XSetInputFocus(observer_.get(), window, RevertToParent, CurrentTime);
        XSync(observer_.get(), False);
    }

    x11_rig::Xvfb server_;
    std::unique_ptr<Display, DisplayCloser> observer_;
    Atom clipboard_ = 0;
};

TEST_F(X11PasteTest, GtkEntryReceivesThePassword) {
    Child peer({helper("gtk_entry_peer")},
               {"GDK_BACKEND=x11", "GSK_RENDERER=cairo", "GTK_A11Y=none", "NO_AT_BRIDGE=1"});
    const XId window = ready(peer);
    ASSERT_NE(window, 0u);
    for (int i = 0; i < 200 && focus() != window; ++i) usleep(10000);
    std::fprintf(stderr, "focus %lx window %lx\n", focus(), window);

    auto target = X11Target::capture(2s, std::nullopt);
    ASSERT_TRUE(target);
    SecretBuffer secret = make_secret("correct horse");
    const PasteResult result = target->paste_after_close(secret.bytes());
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(result.outcome, DeliveryOutcome::Delivered);
    EXPECT_TRUE(peer.wait_for("text " + hex("correct horse"), 5s));
    result.release(*target);
}

}  // namespace
}  // namespace quillet
