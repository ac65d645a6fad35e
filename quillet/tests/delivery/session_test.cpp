/*
 * Checks how the desktop session is told from environment variables: the kind of session as a
 * whole, then the Hyprland signature and the Sway socket by themselves. Each test case first
 * resets the process environment to exactly the variables its row asks for, then calls the
 * function under test, which takes no arguments. The environment is shared by the whole process,
 * so the reset must come before any setenv in a test.
 */
#include "delivery.hpp"

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quillet {
namespace {

using Env = std::map<std::string, std::string>;

// A variable that is missing from this list would leak into the tests from the desktop they run
// on, or from one test into the next.
constexpr const char* session_variables[] = {
    "XDG_SESSION_TYPE", "DISPLAY", "WAYLAND_DISPLAY", "HYPRLAND_INSTANCE_SIGNATURE", "SWAYSOCK", "I3SOCK",
};

// Every test starts from an environment without any session variable.
void set_environment(const Env& env) {
    for (const char* name : session_variables) unsetenv(name);
    // An entry with an empty value sets the variable to "", which is a different case from leaving
    // the entry out: with "x11", an empty DISPLAY still gives NativeX11, a missing one
    // Unsupported.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

struct SessionCase {
    const char* label;
    Env env;
    SessionKind expected;
};

// GoogleTest prints a parameter through this operator, so a failing row shows its label instead of
// the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const SessionCase& c) { return out << c.label; }

class DetectSession : public ::testing::TestWithParam<SessionCase> {};

TEST_P(DetectSession, ClassifiesTheEnvironment) {
    set_environment(GetParam().env);
    EXPECT_EQ(detect_session(), GetParam().expected);
}

// Made of letters, digits, dashes and underscores, so it counts as valid in each table that uses
// it.
const std::string signature = "v0-4f2a_1700000000_1234567890";

// The rows fix an order of precedence. An exact "x11" settles the matter by DISPLAY alone, and no
// compositor variable is a fallback. With another type or none, a valid Hyprland signature comes
// first, then the Sway socket. So "X11" with DISPLAY and a signature gives Hyprland, and "x11\xff"
// with DISPLAY and I3SOCK gives Sway.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectSession,
    ::testing::Values(
        SessionCase{"nothing", {}, SessionKind::Unsupported},
        SessionCase{"x11 with display", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, SessionKind::NativeX11},
        SessionCase{"x11 with empty display", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ""}}, SessionKind::NativeX11},
        SessionCase{"x11 without display beats hyprland",
                    {{"XDG_SESSION_TYPE", "x11"}, {"HYPRLAND_INSTANCE_SIGNATURE", signature}},
                    SessionKind::Unsupported},
        SessionCase{"x11 with display beats sway",
                    {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":1"}, {"SWAYSOCK", "/run/sway.sock"}},
                    SessionKind::NativeX11},
        SessionCase{"X11 upper case is not x11",
                    {{"XDG_SESSION_TYPE", "X11"}, {"DISPLAY", ":0"}, {"HYPRLAND_INSTANCE_SIGNATURE", signature}},
                    SessionKind::Hyprland},
        SessionCase{"X11 upper case without compositor", {{"XDG_SESSION_TYPE", "X11"}, {"DISPLAY", ":0"}},
                    SessionKind::Unsupported},
        SessionCase{"tty uses compositor checks", {{"XDG_SESSION_TYPE", "tty"}, {"SWAYSOCK", "/run/s.sock"}},
                    SessionKind::Sway},
        SessionCase{"x11 not utf8 counts as unset",
                    {{"XDG_SESSION_TYPE", "x11\xff"}, {"DISPLAY", ":0"}, {"I3SOCK", "/run/i3"}},
                    SessionKind::Sway},
        SessionCase{"unset with hyprland", {{"HYPRLAND_INSTANCE_SIGNATURE", signature}}, SessionKind::Hyprland},
        SessionCase{"wayland with hyprland",
                    {{"XDG_SESSION_TYPE", "wayland"}, {"HYPRLAND_INSTANCE_SIGNATURE", "abc"}},
                    SessionKind::Hyprland},
        SessionCase{"hyprland beats sway",
                    {{"HYPRLAND_INSTANCE_SIGNATURE", signature}, {"SWAYSOCK", "/run/s.sock"}},
                    SessionKind::Hyprland},
        SessionCase{"invalid hyprland falls to sway",
                    {{"HYPRLAND_INSTANCE_SIGNATURE", "a.b"}, {"SWAYSOCK", "/run/s.sock"}},
                    SessionKind::Sway},
        SessionCase{"relative SWAYSOCK hides absolute I3SOCK",
                    {{"XDG_SESSION_TYPE", "wayland"}, {"SWAYSOCK", "run/s.sock"}, {"I3SOCK", "/run/i3.sock"}},
                    SessionKind::Unsupported},
        SessionCase{"I3SOCK alone", {{"XDG_SESSION_TYPE", "wayland"}, {"I3SOCK", "/run/i3.sock"}},
                    SessionKind::Sway},
        SessionCase{"WAYLAND_DISPLAY plays no part", {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}},
                    SessionKind::Unsupported},
        SessionCase{"DISPLAY alone is not x11", {{"DISPLAY", ":0"}}, SessionKind::Unsupported}));

// nullopt leaves the variable unset, while "" sets it to an empty value; both must count as
// invalid.
struct SignatureCase {
    std::optional<std::string> value;
    bool valid;
};

class HyprlandSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(HyprlandSignature, AcceptsOnlyLettersDigitsDashAndUnderscore) {
    set_environment({});
    if (GetParam().value) setenv("HYPRLAND_INSTANCE_SIGNATURE", GetParam().value->c_str(), 1);
    EXPECT_EQ(hyprland_signature_is_valid(), GetParam().valid) << GetParam().value.value_or("(unset)");
}

// One bad character is enough to refuse a value, even a newline at the end as in "a\n", and one
// good character is enough to accept it, as in "_".
INSTANTIATE_TEST_SUITE_P(
    Cases, HyprlandSignature,
    ::testing::Values(SignatureCase{std::nullopt, false}, SignatureCase{"", false},
                      SignatureCase{"abcXYZ019-_", true}, SignatureCase{"_", true}, SignatureCase{"-", true},
                      SignatureCase{signature, true}, SignatureCase{"a.b", false}, SignatureCase{"a/b", false},
                      SignatureCase{"../x", false}, SignatureCase{"a b", false}, SignatureCase{"a\n", false},
                      SignatureCase{"\xc3\xa9", false}, SignatureCase{"ab\xff", false},
                      SignatureCase{"a:b", false}, SignatureCase{"a~", false}));

struct SwayCase {
    std::optional<std::string> swaysock;
    std::optional<std::string> i3sock;
    bool valid;
};

class SwaySocket : public ::testing::TestWithParam<SwayCase> {};

TEST_P(SwaySocket, TakesSwaysockFirstAndNeedsAnAbsolutePath) {
    set_environment({});
    if (GetParam().swaysock) setenv("SWAYSOCK", GetParam().swaysock->c_str(), 1);
    if (GetParam().i3sock) setenv("I3SOCK", GetParam().i3sock->c_str(), 1);
    EXPECT_EQ(sway_socket_is_valid(), GetParam().valid);
}

// SWAYSOCK decides whenever it is set, even when empty or relative: "relative.sock" beside a good
// I3SOCK is invalid, and "/s" beside a relative I3SOCK is valid. The test creates none of these
// sockets, so the valid rows rest on the path's form alone, and that path need not be UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SwaySocket,
    ::testing::Values(SwayCase{std::nullopt, std::nullopt, false}, SwayCase{"/run/user/1/sway-ipc.sock", std::nullopt, true},
                      SwayCase{std::nullopt, "/run/i3/ipc", true}, SwayCase{"relative.sock", "/run/i3/ipc", false},
                      SwayCase{"", "/run/i3/ipc", false}, SwayCase{"/s", "relative", true},
                      SwayCase{std::nullopt, "relative", false}, SwayCase{std::nullopt, "", false},
                      SwayCase{"/tmp/\xff.sock", std::nullopt, true}));

}  // namespace
}  // namespace quillet
