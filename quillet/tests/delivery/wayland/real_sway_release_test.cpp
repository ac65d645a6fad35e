// One real Sway release against quillet's Sway backend, end to end through
// the capture: typing, paste, autotype (typed and pasted) and the refusal
// after a focus change, into real GTK windows. The release comes from the
// Debian root in QUILLET_SWAY_ROOT (unset or empty: the host's own Sway)
// and must report QUILLET_SWAY_VERSION; QUILLET_SWAY_VIRTUAL_KEYBOARD is the
// input identifier that release gives a virtual keyboard. The user's
// keyboard has the layout QUILLET_SWAY_LAYOUT ("us" or "de"; unset: "us"):
// quillet's keymap must reach the window whatever it is, and the user's own
// keys must keep it afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "clipboard.hpp"
#include "data_control.hpp"
#include "real_sway.hpp"
#include "sway_input.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using nlohmann::json;
using testing::bytes_of;
using testing::login_tab;
using testing::Child;
using testing::LogCapture;
using testing::RealSway;
using testing::ScopedEnv;
using Texts = std::pair<std::string, std::string>;

constexpr auto kWait = std::chrono::seconds(10);
constexpr auto kQuiet = std::chrono::milliseconds(300);
constexpr const char* kSway = "quillet::sway_input";

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool german() {
    return setting("QUILLET_SWAY_LAYOUT") == "de";
}

// The key labelled Y on a US keyboard (evdev code): "z" on a German one.
constexpr std::uint32_t kKeyY = 21;

json ask(const std::string& socket, std::uint32_t type) {
    const UniqueFd fd = sway_input::connect_ipc(socket);
    const auto payload = fd.valid() ? sway_input::ipc_request(fd.get(), type) : std::nullopt;
    return payload ? json::parse(*payload, nullptr, false) : json();
}

class SwayRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sway = new RealSway(setting("QUILLET_SWAY_ROOT"), german() ? "de" : "us");
    }
    static void TearDownTestSuite() {
        delete sway;
        sway = nullptr;
    }
    void SetUp() override { env = sway->session_env(); }
    void TearDown() override { env.reset(); }

    static RealSway* sway;
    std::unique_ptr<ScopedEnv> env;
};
RealSway* SwayRelease::sway = nullptr;

// Runs first, while no window is open.
TEST_F(SwayRelease, TheReleaseAndItsSeatWithoutAWindow) {
    const json version = ask(sway->ipc_socket(), sway_input::kGetVersion);
    ASSERT_TRUE(version.is_object()) << version.dump();
    EXPECT_EQ(std::to_string(version.value("major", -1)) + "." + std::to_string(version.value("minor", -1)) +
                  "." + std::to_string(version.value("patch", -1)),
              setting("QUILLET_SWAY_VERSION"));

    // The holder keyboard, the user's, is listed under this release's
    // identifier with the layout of its keymap.
    const json inputs = ask(sway->ipc_socket(), sway_input::kGetInputs);
    ASSERT_TRUE(inputs.is_array()) << inputs.dump();
    ASSERT_EQ(inputs.size(), 1U) << inputs.dump();
    EXPECT_EQ(inputs[0].value("identifier", ""), setting("QUILLET_SWAY_VIRTUAL_KEYBOARD"));
    EXPECT_EQ(inputs[0].value("xkb_active_layout_name", ""), german() ? "German" : "English (US)");

    // With no window the seat focuses the workspace, which is no window:
    // the capture refuses.
    const json seats = ask(sway->ipc_socket(), sway_input::kGetSeats);
    ASSERT_TRUE(seats.is_array() && !seats.empty()) << seats.dump();
    EXPECT_NE(seats[0].value("focus", 0), 0) << seats.dump();
    const LogCapture logs({kSway});
    EXPECT_FALSE(SwayTarget::capture().has_value());
    EXPECT_EQ(logs.of(kSway), std::vector<std::string>{"resolve_leaf: no focused window leaf in tree"});
}

TEST_F(SwayRelease, CapturesAndTypesIntoTheFocusedWindow) {
    std::uint64_t con_id = 0;
    auto client = sway->open_client("qtc-rel-type", &con_id);
    const LogCapture logs({kSway});
    const auto target = SwayTarget::capture();
    ASSERT_TRUE(target.has_value()) << ::testing::PrintToString(logs.of(kSway));
    EXPECT_EQ(target->con_id, con_id);
    EXPECT_EQ(target->pid, sway->pid());
    EXPECT_EQ(target->app_id, "qtc-rel-type");
    EXPECT_EQ(logs.of(kSway).at(0), "capture: Sway " + setting("QUILLET_SWAY_VERSION") + " focused leaf " +
                                        std::to_string(con_id) + " (qtc-rel-type)");

    const std::string text = "Qz y!@#$%^&*()_+-=[]{};':\"\\|,.<>/?`~ 09 äÖüß€ñø 中文 😀";
    auto secret = bytes_of(text);
    EXPECT_EQ(target->send_after_close(secret), DeliveryOutcome::Delivered);
    EXPECT_TRUE(testing::all_zero(secret));
    EXPECT_EQ(client->wait_for_text(text, kWait), text);
    EXPECT_EQ(client->settled_text(kQuiet), text);

    // The user's next key arrives in the user's own layout.
    sway->press_user_key(kKeyY);
    const std::string next = text + (german() ? "z" : "y");
    EXPECT_EQ(client->wait_for_text(next, kWait), next);
    EXPECT_EQ(client->settled_text(kQuiet), next);
}

// The paste's copy is served by quillet through the release's data-control
// protocol (ext_data_control_v1 from Sway 1.11, zwlr_data_control_v1
// before), with the password-manager hint beside the text.
TEST_F(SwayRelease, PastesIntoTheFocusedWindow) {
    auto client = sway->open_client("qtc-rel-paste", nullptr);
    const auto target = SwayTarget::capture();
    ASSERT_TRUE(target.has_value());
    const LogCapture logs({"quillet::clipboard"});
    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(2),
                               [](DisplayKind) { return open_data_control_owner(); });
    const std::string text = "pasted S3cret \"z\"";
    auto secret = bytes_of(text);
    EXPECT_EQ(target->paste_after_close(secret, clipboard, std::nullopt), DeliveryOutcome::Delivered);
    EXPECT_TRUE(testing::all_zero(secret));
    EXPECT_EQ(client->wait_for_text(text, kWait), text);
    EXPECT_EQ(client->settled_text(kQuiet), text);
    int major = 0;
    int minor = 0;
    ASSERT_EQ(std::sscanf(setting("QUILLET_SWAY_VERSION").c_str(), "%d.%d", &major, &minor), 2);
    const bool ext = major > 1 || minor >= 11;
    EXPECT_TRUE(logs.has(std::string("quillet::clipboard: data-control: serving through ") +
                         (ext ? "ext_data_control_manager_v1" : "zwlr_data_control_manager_v1")));
    Child types({"/bin/sh", "-c", "wl-paste --list-types | tr '\\n' ' '; echo"}, sway->client_env());
    const std::optional<std::string> listed = types.read_line(kWait);
    ASSERT_TRUE(listed.has_value());
    EXPECT_NE(listed->find("x-kde-passwordManagerHint "), std::string::npos) << *listed;
    EXPECT_NE(listed->find("text/plain;charset=utf-8 "), std::string::npos) << *listed;
    clipboard.expire_all();
}

TEST_F(SwayRelease, AutotypeTypedFillsTheLoginFormAndPastedTheLoginAlone) {
    const std::string user = "alice@example.org";
    const std::string pass = "S3cret pa$$ \"y\"";
    {
        auto form = sway->open_client("qtc-rel-autotype", nullptr, {"two"});
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value());
        AutotypeSequence sequence = login_tab(user, pass);
        EXPECT_EQ(target->autotype_after_close(sequence), DeliveryOutcome::Delivered);
        EXPECT_EQ(form->wait_for_texts(user, pass, kWait), (Texts{user, pass}));
        EXPECT_EQ(form->settled_texts(kQuiet), (Texts{user, pass}));
    }
    {
        auto form = sway->open_client("qtc-rel-autopaste", nullptr, {"two"});
        const auto target = SwayTarget::capture();
        ASSERT_TRUE(target.has_value());
        DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(2));
        AutotypeSequence sequence = login_tab(user, pass);
        auto password = bytes_of(pass);
        // Pasted, the login goes in alone: its one read cannot be told from
        // another client's, so the password does not follow it.
        EXPECT_EQ(target->autotype_paste_after_close(sequence, password, clipboard, std::nullopt),
                  DeliveryOutcome::Unverified);
        EXPECT_EQ(form->wait_for_texts(user, "", kWait), (Texts{user, ""}));
        EXPECT_EQ(form->settled_texts(kQuiet), (Texts{user, ""}));
        clipboard.expire_all();
    }
}

// The user moves to another window while the picker closes: typing
// delivers nothing anywhere, a paste leaves the secret in the clipboard
// only.
TEST_F(SwayRelease, AFocusChangeAfterThePickerClosesIsRefused) {
    std::uint64_t first_id = 0;
    auto first = sway->open_client("qtc-rel-first", &first_id);
    const auto target = SwayTarget::capture();
    ASSERT_TRUE(target.has_value());
    ASSERT_EQ(target->con_id, first_id);
    auto second = sway->open_client("qtc-rel-second", nullptr);

    const LogCapture logs({kSway});
    auto secret = bytes_of("never typed");
    EXPECT_EQ(target->send_after_close(secret), DeliveryOutcome::NotDelivered);
    EXPECT_TRUE(testing::all_zero(secret));
    EXPECT_TRUE(logs.has("quillet::sway_input: send_after_close: target changed after picker closed"))
        << ::testing::PrintToString(logs.of(kSway));

    DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(2));
    auto pasted = bytes_of("never pasted");
    EXPECT_EQ(target->paste_after_close(pasted, clipboard, std::nullopt), DeliveryOutcome::Unverified);
    clipboard.expire_all();
    EXPECT_EQ(first->settled_text(kQuiet), "");
    EXPECT_EQ(second->settled_text(kQuiet), "");
}

}  // namespace
}  // namespace quillet
