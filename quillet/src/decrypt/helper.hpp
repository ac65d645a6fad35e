// The object the OpenPGP decryptor calls back into for one entry: it picks
// the recipient subkey, has gpg-agent do the private-key step, and checks
// the message's structure. What it reached is recorded in the phase cell,
// which decides the kind of a failure that surfaces through the library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp.hpp"
#include "agent_client.hpp"
#include "keygrip.hpp"
#include "decrypt_error.hpp"
#include "decrypt_limits.hpp"

namespace quillet::pass_decrypt {

// Shared by decrypt_plaintext and its Helper on one thread. Its value only
// moves forward: NotAuthenticated, RecipientUnavailable, AgentUnavailable,
// NotUnlocked, NotAuthenticated.
struct PhaseCell {
    DecryptError value = DecryptError::NotAuthenticated;
};

// The keygrip gpg-agent files the secret part of `key` under; absent for
// algorithms the agent cannot hold here.
[[nodiscard]] std::optional<Keygrip> keygrip_of(const openpgp::PublicKey& key);

// The agent's canonical S-expression for a PKESK's ciphertext; absent for
// algorithms other than RSA and ECDH.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> agent_ciphertext(const openpgp::Pkesk& pkesk);

// The private-key step of one subkey, done by gpg-agent over `connection`.
class AgentDecryptor final : public openpgp::PrivateKeyDecryptor {
public:
    AgentDecryptor(AgentConnection& connection, const openpgp::PublicKey& key, const Keygrip& grip)
        : connection_(connection), key_(key), grip_(grip) {}
    const openpgp::PublicKey& key() const override { return key_; }
    openpgp::Result<openpgp::SecretBytes> raw_decrypt(const openpgp::Pkesk& pkesk) override;

private:
    AgentConnection& connection_;
    const openpgp::PublicKey& key_;
    Keygrip grip_;
};

class Helper final : public openpgp::DecryptionHelper {
public:
    Helper(std::vector<openpgp::Certificate> certificates, std::filesystem::path agent_socket,
           std::shared_ptr<PhaseCell> phase, openpgp::Policy policy)
        : certificates_(std::move(certificates)),
          agent_socket_(std::move(agent_socket)),
          phase_(std::move(phase)),
          policy_(policy) {}

    openpgp::Result<openpgp::Certificate> decrypt(std::span<const openpgp::Pkesk> pkesks,
                                                  std::span<const openpgp::Skesk> skesks,
                                                  std::optional<openpgp::SymmetricAlgorithm> symmetric,
                                                  const openpgp::SessionKeyTrial& try_session_key) override;
    openpgp::Result<void> check_structure(std::span<const openpgp::Layer> layers) override;

private:
    std::vector<openpgp::Certificate> certificates_;
    std::filesystem::path agent_socket_;
    std::shared_ptr<PhaseCell> phase_;
    openpgp::Policy policy_;
};

}  // namespace quillet::pass_decrypt
