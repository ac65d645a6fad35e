// What an autotype delivers into a form: texts typed or pasted, keys
// pressed between them and pauses, in order. An entry's "autotype:" line
// spells one out; without one, an autotype is the login, Tab, then the
// password.
//
// The texts are the entry's own values, each in a SecretBuffer of its own;
// a one-time code is made only when the delivery reaches it, since typing
// what comes before it (pauses included) takes time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "secret_buffer.hpp"

namespace quillet {

struct AutotypeStep {
    enum class Kind : std::uint8_t {
        Text,   // `text`, typed or pasted
        Tab,    // the keys, pressed and released
        Space,
        Enter,
        Pause,  // `pause`
        Code,   // the entry's one-time code, from `AutotypeSequence::code`
    };
    Kind kind = Kind::Text;
    SecretBuffer text;
    std::chrono::milliseconds pause{0};
};

// A one-time code to deliver after waiting `wait` (the time until the code
// starts to be valid; zero for the current one).
struct TimedCode {
    SecretBuffer code;
    std::chrono::milliseconds wait{0};
};

// Makes the code when the delivery reaches it; nothing when it cannot.
using CodeMaker = std::move_only_function<std::optional<TimedCode>()>;

struct AutotypeSequence {
    std::vector<AutotypeStep> steps;
    // Set when a step is a `Code`; owns the code's key until it is dropped.
    CodeMaker code;

    // Drops every text and the code's key (each wiped).
    void clear() noexcept {
        steps.clear();
        code = nullptr;
    }
    // Whether there is a step and no text is empty: what a delivery checks
    // before it sends anything.
    [[nodiscard]] bool deliverable() const noexcept;
};

// Drops a sequence handed over for delivery (every text wiped) when the
// scope ends, on every path.
class SequenceWipe {
public:
    explicit SequenceWipe(AutotypeSequence& sequence) noexcept : sequence_(sequence) {}
    SequenceWipe(const SequenceWipe&) = delete;
    SequenceWipe& operator=(const SequenceWipe&) = delete;
    ~SequenceWipe() { sequence_.clear(); }

private:
    AutotypeSequence& sequence_;
};

// The autotype of an entry without a line of its own: `login`, Tab,
// `password` (copied; the caller keeps and wipes its own bytes).
[[nodiscard]] AutotypeSequence login_tab_password(std::span<const std::uint8_t> login,
                                                  std::span<const std::uint8_t> password);

inline bool AutotypeSequence::deliverable() const noexcept {
    for (const AutotypeStep& step : steps)
        if (step.kind == AutotypeStep::Kind::Text && step.text.empty()) return false;
    return !steps.empty();
}

inline AutotypeSequence login_tab_password(std::span<const std::uint8_t> login,
                                           std::span<const std::uint8_t> password) {
    AutotypeSequence sequence;
    sequence.steps.resize(3);
    sequence.steps[0].text.append(login);
    sequence.steps[1].kind = AutotypeStep::Kind::Tab;
    sequence.steps[2].text.append(password);
    return sequence;
}

}  // namespace quillet
