// quillet's diagnostics: one spdlog logger per module path ("quillet",
// "quillet::clipboard", ...), writing to standard error.
//
// QUILLET_LOG sets the levels, in spdlog's level syntax: "debug" for all
// targets, or "warn,quillet::x11_input=debug" for one. When it is unset only
// errors are written. QUILLET_LOG_STYLE=plain drops the time stamp.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace quillet::log {

// Reads the environment and configures the levels of every logger made
// afterwards through `get`. Failures are ignored: diagnostics must never
// stop the program.
void init() noexcept;

// The logger for one target, made on first use with the configured level.
std::shared_ptr<spdlog::logger> get(const std::string& target);

}  // namespace quillet::log
