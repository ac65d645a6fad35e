// Helpers shared by the Wayland delivery tests: log capture, environment
// scoping, a recording clipboard and scriptable Sway / Hyprland replies for
// the compositor double.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "autotype_sequence.hpp"
#include "compositor_double.hpp"
#include "log.hpp"
#include "delivery_types.hpp"

namespace quillet::testing {

// Collects the debug records of the given targets as "target: message".
class LogCapture {
public:
    explicit LogCapture(std::initializer_list<std::string> targets) : sink_(std::make_shared<Sink>()) {
        for (const auto& target : targets) {
            auto logger = log::get(target);
            // Keep the records out of the test output; only the capture
            // sees debug level.
            for (auto& sink : logger->sinks()) sink->set_level(spdlog::level::err);
            logger->sinks().push_back(sink_);
            logger->set_level(spdlog::level::debug);
            loggers_.push_back(std::move(logger));
        }
    }
    ~LogCapture() {
        for (auto& logger : loggers_) {
            auto& sinks = logger->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const {
        std::lock_guard lock(sink_->lines_mutex);
        return sink_->lines;
    }
    [[nodiscard]] bool has(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    // The records of one target, messages only.
    [[nodiscard]] std::vector<std::string> of(const std::string& target) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.starts_with(target + ": ")) out.push_back(line.substr(target.size() + 2));
        }
        return out;
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        std::mutex lines_mutex;
        std::vector<std::string> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(lines_mutex);
            lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + ": " +
                            std::string(msg.payload.data(), msg.payload.size()));
        }
        void flush_() override {}
    };
    std::shared_ptr<Sink> sink_;
    std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// Sets (or, with nullopt, unsets) environment variables for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Records what the paste paths put into and take out of the clipboard.
class RecordingClipboard : public Clipboard {
public:
    bool fail_copy = false;
    std::vector<std::string> copies;  // test secrets only
    int clears = 0;
    // Whether the clipboard holds a secret now (copied and not cleared).
    bool holding = false;

    CopyOutcome copy(std::span<const std::uint8_t> secret) override {
        copies.emplace_back(reinterpret_cast<const char*>(secret.data()), secret.size());
        if (fail_copy) return CopyOutcome::Failed;
        holding = true;
        return CopyOutcome::Copied;
    }
    void clear() override {
        ++clears;
        holding = false;
    }
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}
// The autotype of an entry without a line of its own.
inline AutotypeSequence login_tab(std::string_view login, std::string_view password) {
    return login_tab_password(std::span(reinterpret_cast<const std::uint8_t*>(login.data()), login.size()),
                              std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}
inline bool all_zero(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}
// The last of some log lines, "(none)" when there are none.
inline std::string last(const std::vector<std::string>& lines) {
    return lines.empty() ? "(none)" : lines.back();
}

// Replies of a Sway 1.8.1 session with two windows (42 focused, 43) and one
// US keyboard; every part can be changed, and the seat focus can move after
// a number of typed characters.
class FakeSway {
public:
    using json = nlohmann::json;

    explicit FakeSway(CompositorDouble& compositor) : compositor_(compositor) {
        version_ = {{"major", 1}, {"minor", 8}, {"patch", 1}, {"human_readable", "1.8.1"}};
        seats_ = json::array(
            {{{"name", "seat0"}, {"capabilities", 3}, {"focus", 42}, {"devices", json::array()}}});
        tree_ = make_tree(42);
        inputs_ = json::array(
            {{{"identifier", "1:1:kbd"}, {"type", "keyboard"}, {"xkb_active_layout_name", "English (US)"}},
             {{"identifier", "2:2:mouse"}, {"type", "pointer"}}});
    }

    static json make_tree(std::uint64_t focused) {
        auto con = [focused](std::uint64_t id, const char* app) {
            return json{{"id", id},      {"type", "con"},          {"focused", id == focused},
                        {"app_id", app}, {"nodes", json::array()}, {"floating_nodes", json::array()}};
        };
        json workspace = {{"id", 3},
                          {"type", "workspace"},
                          {"focused", false},
                          {"nodes", json::array({con(42, "firefox"), con(43, "foot")})},
                          {"floating_nodes", json::array()}};
        json output = {
            {"id", 2}, {"type", "output"}, {"focused", false}, {"nodes", json::array({workspace})}};
        return {{"id", 1},
                {"type", "root"},
                {"focused", false},
                {"nodes", json::array({output})},
                {"floating_nodes", json::array()}};
    }

    // Applies `change` to the replies under the lock.
    void update(const std::function<void(FakeSway&)>& change) {
        std::lock_guard lock(mutex_);
        change(*this);
    }
    // Moves the focus (seat and tree) to `id` now.
    void focus(std::uint64_t id) {
        update([id](FakeSway& s) {
            s.seats_[0]["focus"] = id;
            s.tree_ = make_tree(id);
        });
    }
    // Once `chars` characters have been typed, the seat focus is `id`.
    void focus_after(std::size_t chars, std::uint64_t id) {
        update([&](FakeSway& s) { s.focus_change_ = {chars, id}; });
    }

    static I3Reply plain(std::string payload) {
        I3Reply reply;
        reply.payload = std::move(payload);
        return reply;
    }

    I3Reply reply(std::uint32_t type) {
        std::lock_guard lock(mutex_);
        if (auto raw = raw_.find(type); raw != raw_.end()) return raw->second;
        switch (type) {
            case 7:
                return plain(version_.dump());
            case 4:
                return plain(tree_.dump());
            case 100:
                return plain(inputs_.dump());
            case 101: {
                json seats = seats_;
                if (focus_change_ && compositor_.chars_typed() >= focus_change_->first) {
                    seats[0]["focus"] = focus_change_->second;
                }
                return plain(seats.dump());
            }
            default:
                return plain("[]");
        }
    }

    CompositorDouble::I3Handler handler() {
        return [this](std::uint32_t type) { return reply(type); };
    }

    json version_;
    json seats_;
    json tree_;
    json inputs_;
    std::map<std::uint32_t, I3Reply> raw_;

private:
    CompositorDouble& compositor_;
    std::mutex mutex_;
    std::optional<std::pair<std::size_t, std::uint64_t>> focus_change_;
};

// Replies of a Hyprland session with one US keyboard, an active window, a
// wallpaper on the background level and a bar on the top level, and no
// session lock. "j/layers" has Hyprland's shape: per monitor, the levels
// "0" (background) to "3" (overlay), each a list of layer surfaces.
class FakeHyprland {
public:
    using json = nlohmann::json;

    explicit FakeHyprland(CompositorDouble& compositor) : compositor_(compositor) {
        devices_ = {
            {"mice", json::array()},
            {"keyboards",
             json::array({{{"address", "0x1"}, {"name", "kbd"}, {"active_keymap", "English (US)"}}})}};
        window_ = {{"address", "0x55d0a1b2c3d0"}, {"class", "firefox"}, {"title", "mail"}};
        layers_ = {{"HEADLESS-1",
                    {{"levels",
                      {{"0", json::array({layer("0x5a0001", "hyprpaper", 811)})},
                       {"1", json::array()},
                       {"2", json::array({layer("0x5a0002", "waybar", 812)})},
                       {"3", json::array()}}}}}};
    }

    static json layer(const std::string& address, const std::string& name_space, int pid) {
        return {{"address", address},      {"x", 0},    {"y", 0}, {"w", 1280}, {"h", 30},
                {"namespace", name_space}, {"pid", pid}};
    }

    void update(const std::function<void(FakeHyprland&)>& change) {
        std::lock_guard lock(mutex_);
        change(*this);
    }
    void active(std::string address, std::string window_class = "firefox") {
        update([&](FakeHyprland& h) {
            h.window_ = {{"address", address}, {"class", window_class}, {"title", "other"}};
        });
    }
    void active_after(std::size_t chars, std::string address) {
        update([&](FakeHyprland& h) { h.change_ = {chars, address}; });
    }
    // Once `chars` characters have been typed, `surface` is on `level`.
    void layer_after(std::size_t chars, std::string level, json surface) {
        update([&](FakeHyprland& h) { h.layer_change_ = {chars, std::move(level), std::move(surface)}; });
    }
    // Once `chars` characters have been typed, the session is locked.
    void lock_after(std::size_t chars) {
        update([&](FakeHyprland& h) { h.lock_change_ = chars; });
    }

    std::string reply(const std::string& request) {
        std::lock_guard lock(mutex_);
        if (auto raw = raw_.find(request); raw != raw_.end()) return raw->second;
        if (request == "j/devices") return devices_.dump();
        if (request == "j/activewindow") {
            json window = window_;
            if (change_ && compositor_.chars_typed() >= change_->first) window["address"] = change_->second;
            return window.dump();
        }
        if (request == "j/layers") {
            json layers = layers_;
            if (layer_change_ && compositor_.chars_typed() >= std::get<0>(*layer_change_)) {
                layers["HEADLESS-1"]["levels"][std::get<1>(*layer_change_)].push_back(
                    std::get<2>(*layer_change_));
            }
            return layers.dump(4);
        }
        if (request == "j/locked") {
            const bool locked = locked_ || (lock_change_ && compositor_.chars_typed() >= *lock_change_);
            return json{{"locked", locked}}.dump(4);
        }
        return "unknown request";
    }

    CompositorDouble::HyprHandler handler() {
        return [this](const std::string& request) { return reply(request); };
    }

    json devices_;
    json window_;
    json layers_;
    bool locked_ = false;
    std::map<std::string, std::string> raw_;

private:
    CompositorDouble& compositor_;
    std::mutex mutex_;
    std::optional<std::pair<std::size_t, std::string>> change_;
    std::optional<std::tuple<std::size_t, std::string, json>> layer_change_;
    std::optional<std::size_t> lock_change_;
};

}  // namespace quillet::testing
