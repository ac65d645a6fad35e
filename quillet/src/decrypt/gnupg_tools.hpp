// The two GnuPG programs this module starts: `gpg` for the recipients'
// public certificates and `gpgconf` for the agent's socket.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "decrypt_error.hpp"
#include "decrypt_limits.hpp"
#include "tool.hpp"

namespace quillet::pass_decrypt {

// Runs `argv[0]` through PATH and reads its standard output until end of
// file but at most `limit` bytes. Present only when the program started, its
// output was read whole within the limit, and it exited with status 0. GnuPG's
// programs are waited for without a time limit: gpg may be waiting on the
// agent, which may be waiting on the user's pinentry.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> capture_output(const std::vector<std::string>& argv,
                                                                      std::size_t limit);

// `gpg --batch --no-armor --export -- IDS`: 1 to 4 MiB of binary
// certificates, whatever gpg.conf says about armor.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DecryptError> export_certificates(
    const std::vector<std::string>& key_ids);

// `gpgconf --list-dirs agent-socket`, trimmed; must be an absolute path.
[[nodiscard]] std::expected<std::filesystem::path, DecryptError> agent_socket_path();

// The same in two halves, so gpgconf can run while gpg exports: started
// first, its answer is read afterwards.
class AgentSocketQuery {
public:
    AgentSocketQuery();
    [[nodiscard]] std::expected<std::filesystem::path, DecryptError> result();

private:
    std::optional<tool::Tool> child_;
};

}  // namespace quillet::pass_decrypt
