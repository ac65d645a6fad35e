// Every test sets the environment and calls init() again; the levels it
// loads also apply to loggers made by earlier tests in the same process.
#include "log.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quillet {
namespace {

struct Env {
    const char* levels;  // QUILLET_LOG, nullptr for unset
    const char* style;   // QUILLET_LOG_STYLE
};

std::string logged(const Env& env, const auto& write) {
    unsetenv("QUILLET_LOG");
    unsetenv("QUILLET_LOG_STYLE");
    if (env.levels != nullptr) setenv("QUILLET_LOG", env.levels, 1);
    if (env.style != nullptr) setenv("QUILLET_LOG_STYLE", env.style, 1);
    log::init();
    ::testing::internal::CaptureStderr();
    write();
    return ::testing::internal::GetCapturedStderr();
}

TEST(Log, OnlyErrorsWhenUnset) {
    const std::string out = logged({nullptr, "plain"}, [] {
        log::get("quillet")->debug("a debug record");
        log::get("quillet")->warn("a warning");
        log::get("quillet::clipboard")->error("an error");
    });
    EXPECT_EQ(out, "[error quillet::clipboard] an error\n");
}

TEST(Log, EmptyValueCountsAsUnset) {
    const std::string out = logged({"", "plain"}, [] { log::get("quillet")->info("info"); });
    EXPECT_EQ(out, "");
}

TEST(Log, DebugForAllTargets) {
    const std::string out = logged({"debug", "plain"}, [] {
        log::get("quillet")->debug("picker closed: windows={}", 0);
        log::get("quillet::sway_input")->trace("too fine");
        log::get("quillet::sway_input")->debug("sway");
    });
    EXPECT_EQ(out, "[debug quillet] picker closed: windows=0\n[debug quillet::sway_input] sway\n");
}

TEST(Log, LevelsPerTarget) {
    const std::string out = logged({"warn,quillet::clipboard=debug", "plain"}, [] {
        log::get("quillet")->info("hidden");
        log::get("quillet")->warn("shown");
        log::get("quillet::clipboard")->debug("set_clipboard(clipboard) ok");
        log::get("quillet::x11_input")->debug("hidden");
    });
    EXPECT_EQ(out, "[warning quillet] shown\n[debug quillet::clipboard] set_clipboard(clipboard) ok\n");
}

TEST(Log, DefaultStyleCarriesTimeLevelAndTarget) {
    const std::string out = logged({"debug", nullptr}, [] { log::get("quillet::hyprland_input")->debug("x"); });
    // "[2026-01-02T03:04:05.678 debug quillet::hyprland_input] x"
    ASSERT_GE(out.size(), 26U);
    EXPECT_EQ(out[0], '[');
    EXPECT_EQ(out[11], 'T');
    EXPECT_EQ(out.substr(25), "debug quillet::hyprland_input] x\n");
}

TEST(Log, MalformedLevelsAreIgnored) {
    const std::string out = logged({"quillet=loud,=,,", "plain"}, [] {
        log::get("quillet")->info("hidden");
        log::get("quillet")->error("shown");
    });
    EXPECT_EQ(out, "[error quillet] shown\n");
}

TEST(Log, SameLoggerForSameTarget) { EXPECT_EQ(log::get("quillet::wayland_keyboard"), log::get("quillet::wayland_keyboard")); }

}  // namespace
}  // namespace quillet
