// The two GnuPG programs this module starts: `gpg` for the recipients'
// public certificates and `gpgconf` for the agent's socket.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "pass_decrypt.hpp"

namespace quillet::pass_decrypt {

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
    std::optional<Capture> child_;
};

}  // namespace quillet::pass_decrypt
