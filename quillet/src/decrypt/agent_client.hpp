// A blocking client for gpg-agent over its Assuan socket: asks whether the
// agent holds a secret key and has it decrypt a session key. Secret keys never
// leave the agent; what comes back is the raw result of the private-key
// operation, kept in a SecretBuffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "keygrip.hpp"
#include "secret_buffer.hpp"

namespace quillet::pass_decrypt {

// One "OPTION ..." line's content, e.g. "display=:0" or
// "putenv=WAYLAND_DISPLAY=wayland-1".
using AgentOption = std::string;

// The display and terminal settings of this session as GnuPG's own tools
// hand them to the agent, so a passphrase prompt appears on the user's
// screen rather than where the agent happened to start. Taken from
// `environment` (NAME=VALUE strings); `tty` is the terminal on standard input,
// if any, used when GPG_TTY is unset.
std::vector<AgentOption> session_options(const std::vector<std::string>& environment,
                                         const std::optional<std::string>& tty);
// The same for this process.
std::vector<AgentOption> current_session_options();

class AgentConnection {
public:
    // Connects and passes the session options; absent when the socket
    // cannot be reached or the agent refuses an option it must know.
    [[nodiscard]] static std::optional<AgentConnection> connect(const std::filesystem::path& socket,
                                                  const std::vector<AgentOption>& options);

    AgentConnection(AgentConnection&&) noexcept;
    AgentConnection& operator=(AgentConnection&&) noexcept;
    ~AgentConnection();

    // HAVEKEY: whether the agent holds this secret key.
    [[nodiscard]] bool has_key(const Keygrip& grip);

    // SETKEY, then PKDECRYPT answering the agent's INQUIRE CIPHERTEXT with
    // `ciphertext` (a canonical S-expression). `description` is the prompt
    // text shown if the key must be unlocked. The result is the agent's raw
    // reply, a canonical S-expression.
    [[nodiscard]] std::optional<SecretBuffer> decrypt(const Keygrip& grip, std::span<const std::uint8_t> ciphertext,
                                        const std::string& description);

private:
    struct State;
    explicit AgentConnection(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// Escapes text for an Assuan command argument the agent unescapes with
// plus-and-percent rules (spaces become "+").
std::string assuan_plus_escape(std::string_view text);

}  // namespace quillet::pass_decrypt
