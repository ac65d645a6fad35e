#include "log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quillet::log {

namespace {

std::mutex factory_mutex;

}  // namespace

void init() noexcept {
    try {
        spdlog::set_level(spdlog::level::err);
        if (const char* levels = std::getenv("QUILLET_LOG"); levels != nullptr && *levels != '\0') {
            spdlog::cfg::helpers::load_levels(levels);
        }
        const char* style = std::getenv("QUILLET_LOG_STYLE");
        if (style != nullptr && std::string(style) == "plain") {
            spdlog::set_pattern("[%l %n] %v");
        } else {
            spdlog::set_pattern("[%Y-%m-%dT%H:%M:%S.%e %l %n] %v");
        }
    } catch (...) {
        // A bad level text or an allocation failure leaves the defaults.
    }
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
    std::lock_guard lock(factory_mutex);
    if (auto existing = spdlog::get(target)) return existing;
    // stderr_logger_mt registers the logger, which applies the levels loaded
    // by init() to it.
    return spdlog::stderr_logger_mt(target);
}

}  // namespace quillet::log
