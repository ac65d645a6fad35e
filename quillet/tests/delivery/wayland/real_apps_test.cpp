// Typing and pasting into the applications people type passwords into:
// Firefox ESR, Chromium, foot and a GTK 3 window through Xwayland, all
// real, on the machine's real headless Sway with the user's keyboard on the
// layout QUILLET_APPS_LAYOUT ("us" or "de"; unset: "us"). One Sway and one
// instance of each application serve every case; a case focuses its
// application with a Sway command, as the user would by clicking it.
// Every delivery goes through the capture of the focused window, as
// quillet's own does once the picker has closed.
#include "real_apps.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "application_id.hpp"
#include "clipboard.hpp"
#include "data_control.hpp"
#include "real_sway.hpp"
#include "sway_input.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using testing::App;
using testing::bytes_of;
using testing::Child;
using testing::kAllApps;
using testing::NamedEntriesStore;
using testing::RealApps;
using testing::RealSway;
using testing::Received;
using testing::ScopedEnv;

constexpr auto kWait = std::chrono::seconds(20);
constexpr auto kQuiet = std::chrono::milliseconds(400);

bool german() {
    const char* layout = std::getenv("QUILLET_APPS_LAYOUT");
    return layout != nullptr && std::string(layout) == "de";
}

// Every printable ASCII character once, in an order that keeps changing
// between shifted and unshifted keys (and, on a German keyboard, AltGr).
std::string every_printable() {
    std::string text;
    for (int i = 1; i <= 95; ++i) text += static_cast<char>(0x20 + (i * 7) % 95);
    return text;
}

// Characters that neither layout has a key for, beside the German letters
// that only the German one has.
const std::string kBeyondAscii =
    "\u00e4\u00d6\u00fc\u00df\u00e9\u00f1\u00f8\u00c4\u20ac\u4e2d\u6587\U0001f600";

struct Password {
    const char* what;
    std::string text;
};

std::vector<Password> passwords() {
    return {{"every printable ASCII character", every_printable()}, {"beyond ASCII", kBeyondAscii}};
}

bool is_form(App app) {
    return app != App::Foot;
}

// Chromium (156) keeps a typed key's character as one UTF-16 unit: an
// emoji, U+1F600, would arrive as U+F600, a wrong password without a sign.
// quillet types no character beyond U+FFFF into it and says so; a paste
// brings it intact.
bool beyond_bmp(const std::string& text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

bool refused_typed(App app, const std::string& text) {
    return app == App::Chromium && beyond_bmp(text);
}

// The same characters without the emoji, which Chromium gets typed.
std::string within_bmp(const std::string& text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (length < 4) out += text.substr(at, length);
        at += length;
    }
    return out;
}

class RealAppsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            sway = new RealSway({}, german() ? "de" : "us", true);
            apps = new RealApps(*sway, {std::begin(kAllApps), std::end(kAllApps)});
        } catch (const std::exception& e) {
            failure = new std::string(e.what());
        }
    }
    static void TearDownTestSuite() {
        delete apps;
        apps = nullptr;
        delete sway;
        sway = nullptr;
        delete failure;
        failure = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(failure, nullptr) << "the applications did not start: " << *failure;
        env = sway->session_env();
    }
    void TearDown() override { env.reset(); }

    // Captures the focused window, which must be `app`'s.
    static std::optional<SwayTarget> capture(App app) {
        auto target = SwayTarget::capture();
        if (target && target->con_id != apps->con_id(app)) return std::nullopt;
        return target;
    }
    // Focuses `app`, a form on its password field, and captures it.
    static std::optional<SwayTarget> capture_password_field(App app) {
        apps->focus(app);
        if (is_form(app)) apps->focus_password(app);
        return capture(app);
    }

    // The user's next key, the one labelled Y on a US keyboard, arrives in
    // the user's own layout again once quillet's keyboard is done.
    static void expect_users_key_after(App app, Received received) {
        sway->press_user_key(21);
        std::string& field = received.focus == 'p' ? received.password : received.user;
        field += german() ? "z" : "y";
        EXPECT_EQ(apps->wait_for(app, received, kWait), received) << "the user's own key afterwards";
    }

    static RealSway* sway;
    static RealApps* apps;
    static std::string* failure;
    std::unique_ptr<ScopedEnv> env;
};
RealSway* RealAppsTest::sway = nullptr;
RealApps* RealAppsTest::apps = nullptr;
std::string* RealAppsTest::failure = nullptr;

// Into a login form's password field, or into a terminal.
TEST_F(RealAppsTest, TypesEachPasswordExactlyIntoEachApplication) {
    for (const App app : kAllApps) {
        for (const Password& password : passwords()) {
            SCOPED_TRACE(std::string(testing::name_of(app)) + ", " + password.what);
            const auto target = capture_password_field(app);
            ASSERT_TRUE(target.has_value());
            auto secret = bytes_of(password.text);
            if (refused_typed(app, password.text)) {
                EXPECT_EQ(target->send_after_close(secret), DeliveryOutcome::NotDelivered);
                EXPECT_TRUE(testing::all_zero(secret));
                EXPECT_EQ(apps->settled(app, kQuiet), RealApps::typed(app, "", is_form(app)))
                    << "nothing typed";
                secret = bytes_of(within_bmp(password.text));
                EXPECT_EQ(target->send_after_close(secret), DeliveryOutcome::Delivered);
            } else {
                EXPECT_EQ(target->send_after_close(secret), DeliveryOutcome::Delivered);
            }
            EXPECT_TRUE(testing::all_zero(secret));
            const std::string arrives =
                refused_typed(app, password.text) ? within_bmp(password.text) : password.text;
            const Received expected = RealApps::typed(app, arrives, is_form(app));
            EXPECT_EQ(apps->wait_for(app, expected, kWait), expected);
            EXPECT_EQ(apps->settled(app, kQuiet), expected);
            expect_users_key_after(app, expected);
        }
    }
}

// The login, Tab and the password fill both fields of each login form; the
// user's Enter then submits it. An entry's autotype line that ends in
// ":enter" submits the form itself.
TEST_F(RealAppsTest, AutotypeFillsEachLoginFormAndEnterSubmitsIt) {
    // The login adds no character beyond ASCII: the password's twelve take
    // the keys that no application binds (F13 to F24) and no more.
    const std::string user = "zoe_Y@example.org";
    for (const App app : kAllApps) {
        if (!is_form(app)) continue;
        for (const bool line_submits : {false, true}) {
            SCOPED_TRACE(std::string(testing::name_of(app)) + (line_submits ? ", :enter in the line" : ""));
            apps->focus(app);
            const auto target = capture(app);
            ASSERT_TRUE(target.has_value());
            const std::string password =
                refused_typed(app, kBeyondAscii) ? within_bmp(kBeyondAscii) : kBeyondAscii;
            AutotypeSequence sequence = testing::login_tab(user, password);
            if (line_submits) sequence.steps.emplace_back().kind = AutotypeStep::Kind::Enter;
            EXPECT_EQ(target->autotype_after_close(sequence), DeliveryOutcome::Delivered);
            Received expected{user, password, line_submits, 'p'};
            EXPECT_EQ(apps->wait_for(app, expected, kWait), expected);
            EXPECT_EQ(apps->settled(app, kQuiet), expected) << "nothing more";
            if (line_submits) continue;
            apps->press_enter();
            expected.submitted = true;
            EXPECT_EQ(apps->wait_for(app, expected, kWait), expected);
        }
    }
}

// The paste's chord is the application's own: Ctrl+Shift+V in the
// terminal, Ctrl+V in the browsers. The copy is served as quillet serves
// it, through data-control.
TEST_F(RealAppsTest, PastesEachPasswordExactlyIntoTheTerminalAndTheBrowsers) {
    for (const App app : {App::Foot, App::Firefox, App::Chromium}) {
        for (const Password& password : passwords()) {
            SCOPED_TRACE(std::string(testing::name_of(app)) + ", " + password.what);
            const auto target = capture_password_field(app);
            ASSERT_TRUE(target.has_value());
            DisplayClipboard clipboard(DisplayKind::WaylandDisplay, std::chrono::seconds(2),
                                       [](DisplayKind) { return open_data_control_owner(); });
            auto secret = bytes_of(password.text);
            EXPECT_EQ(target->paste_after_close(secret, clipboard, std::nullopt), DeliveryOutcome::Delivered);
            EXPECT_TRUE(testing::all_zero(secret));
            const Received expected = RealApps::typed(app, password.text, is_form(app));
            EXPECT_EQ(apps->wait_for(app, expected, kWait), expected);
            EXPECT_EQ(apps->settled(app, kQuiet), expected);
            clipboard.expire_all();
        }
    }
}

// quillet itself, started from Firefox's password field: the user picks
// the store's one entry with Return, and its password arrives.
TEST_F(RealAppsTest, QuilletTypesTheChosenPasswordIntoFirefox) {
    const NamedEntriesStore entries(
        std::vector<NamedEntriesStore::Entry>{{"web/example.org/alice", kBeyondAscii.c_str()}});
    ASSERT_TRUE(entries.ok()) << "the GnuPG home and store could not be made";
    apps->focus(App::Firefox);
    apps->focus_password(App::Firefox);
    std::vector<std::string> quillet_env = sway->client_env();
    const auto store_env = entries.env();
    quillet_env.insert(quillet_env.end(), store_env.begin(), store_env.end());
    quillet_env.insert(quillet_env.end(), {"XDG_SESSION_TYPE=wayland", "SWAYSOCK=" + sway->ipc_socket()});
    Child quillet({QUILLET_BINARY}, quillet_env);
    ASSERT_EQ(sway->app_id_of("Pass picker", std::chrono::seconds(30)), application_id);
    bool focused = false;
    for (int i = 0; i < 300 && !focused; ++i) {
        focused = sway->find_window(application_id, true).has_value();
        if (!focused) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(focused) << "the picker did not take the focus";
    sway->press_user_key(28);  // Return
    const Received expected = RealApps::typed(App::Firefox, kBeyondAscii, true);
    EXPECT_EQ(apps->wait_for(App::Firefox, expected, std::chrono::seconds(60)), expected);
    EXPECT_EQ(quillet.wait(), 0);
    EXPECT_EQ(apps->settled(App::Firefox, kQuiet), expected);
}

}  // namespace
}  // namespace quillet
