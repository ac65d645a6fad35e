// Debug records are formatted only when their level is on, and some of them
// format outside input (the Hyprland keyboards dump). The targets turn them
// on into a sink that drops them, so that formatting is fuzzed too without
// slowing every run with output; QUILLET_LOG set in the environment shows
// them instead, for looking at one input.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "log.hpp"

namespace quillet_fuzz {

inline void format_debug_records(std::initializer_list<const char*> targets) {
    if (std::getenv("QUILLET_LOG") != nullptr) {
        quillet::log::init();
        return;
    }
    const auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
    for (const char* target : targets) {
        auto logger = std::make_shared<spdlog::logger>(target, sink);
        logger->set_level(spdlog::level::debug);
        spdlog::register_logger(logger);
    }
}

}  // namespace quillet_fuzz
