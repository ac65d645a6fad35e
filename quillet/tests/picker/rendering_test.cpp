/*
 * Checks which of three environment variables `start_windows_without_gl` leaves set for a given
 * GTK version and starting environment. Each case clears all three, sets those named in `before`,
 * makes the call and compares every one with `after`. The environment belongs to the whole
 * process, so the clearing also keeps one case from leaking into the next.
 */
#include "rendering.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace quillet {
namespace {

using Env = std::map<std::string, std::optional<std::string>>;

// One list drives both the clearing and the checking. A name added here needs a key in the `after`
// map of every case, because `at()` throws on an absent one.
constexpr const char* variables[] = {"GSK_RENDERER", "GDK_DEBUG", "GDK_DISABLE"};

struct RenderingCase {
    const char* label;
    GtkVersion gtk;
    // A name left out and a name mapped to nullopt both mean unset.
    Env before;
    Env after;
};

// GoogleTest finds this by its namespace and prints the label when a case fails.
std::ostream& operator<<(std::ostream& out, const RenderingCase& c) { return out << c.label; }

class StartWithoutGl : public ::testing::TestWithParam<RenderingCase> {};

TEST_P(StartWithoutGl, KeepsTheUsersChoice) {
    for (const char* name : variables) ::unsetenv(name);
    for (const auto& [name, value] : GetParam().before) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    start_windows_without_gl(GetParam().gtk);
    for (const char* name : variables) {
        const char* now = std::getenv(name);
        const auto want = GetParam().after.at(name);
        // Unset and empty stay distinct: `getenv` gives null for the first and "" for the second,
        // which the last case relies on.
        EXPECT_EQ(now ? std::optional<std::string>(now) : std::nullopt, want) << name;
    }
}

const std::nullopt_t unset = std::nullopt;

// The expected switch lies between 4.14, which gets GDK_DEBUG, and 4.16, which gets GDK_DISABLE.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartWithoutGl,
    ::testing::Values(
        RenderingCase{"GTK 4.8, nothing set: cairo, GL off through GDK_DEBUG",
                      {4, 8},
                      {},
                      {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"GDK_DISABLE", unset}}},
        RenderingCase{"GTK 4.14, nothing set: GDK_DEBUG still",
                      {4, 14},
                      {},
                      {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"GDK_DISABLE", unset}}},
        RenderingCase{"GTK 4.16, nothing set: GL off through GDK_DISABLE alone",
                      {4, 16},
                      {},
                      {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", unset}, {"GDK_DISABLE", "gl"}}},
        RenderingCase{"GTK 4.18, nothing set: GDK_DISABLE alone",
                      {4, 18},
                      {},
                      {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", unset}, {"GDK_DISABLE", "gl"}}},
        RenderingCase{"a GL renderer chosen: GL stays on",
                      {4, 18},
                      {{"GSK_RENDERER", "gl"}},
                      {{"GSK_RENDERER", "gl"}, {"GDK_DEBUG", unset}, {"GDK_DISABLE", unset}}},
        RenderingCase{"cairo chosen by the user: nothing added",
                      {4, 18},
                      {{"GSK_RENDERER", "cairo"}},
                      {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", unset}, {"GDK_DISABLE", unset}}},
        RenderingCase{"GDK_DEBUG set: nothing changed",
                      {4, 18},
                      {{"GDK_DEBUG", "events"}},
                      {{"GSK_RENDERER", unset}, {"GDK_DEBUG", "events"}, {"GDK_DISABLE", unset}}},
        RenderingCase{"GDK_DISABLE set, even empty: nothing changed",
                      {4, 18},
                      {{"GDK_DISABLE", ""}},
                      {{"GSK_RENDERER", unset}, {"GDK_DEBUG", unset}, {"GDK_DISABLE", ""}}}));

}  // namespace
}  // namespace quillet
