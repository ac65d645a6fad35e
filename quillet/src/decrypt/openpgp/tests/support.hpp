// Helpers shared by the module's tests: files, hex, a decryption helper that
// knows the session key, and a private-key decryptor that holds a TEST-ONLY
// secret key (so decrypt_pkesk runs its real math without gpg-agent).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "openpgp.hpp"

namespace openpgp::test {

Bytes read_file(const std::string& path);
Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string data_path(const std::string& name) { return std::string(OPENPGP_TEST_DATA_DIR) + "/" + name; }

// The session keys the fixture generator used, by message file name.
struct KnownSessionKey {
    SymmetricAlgorithm algorithm{};
    Bytes key;
};
std::map<std::string, KnownSessionKey> fixture_session_keys();

// A helper that opens the message with a session key it already knows,
// through the first PKESK that names one of `subkeys`, and records what
// the decryptor showed it.
class KnownKeyHelper : public DecryptionHelper {
public:
    KnownKeyHelper(Certificate certificate, std::optional<KnownSessionKey> session_key)
        : certificate_(std::move(certificate)), session_key_(std::move(session_key)) {}

    Result<Certificate> decrypt(std::span<const Pkesk> pkesks, std::span<const Skesk> skesks,
                                std::optional<SymmetricAlgorithm> symmetric,
                                const SessionKeyTrial& try_session_key) override;
    Result<void> check_structure(std::span<const Layer> layers) override;

    // When set, the helper obtains the key through decrypt_pkesk with it
    // instead of using the known one (and checks that both agree).
    PrivateKeyDecryptor* private_key = nullptr;

    std::vector<Pkesk> seen_pkesks;
    std::size_t seen_skesks = 0;
    std::optional<SymmetricAlgorithm> seen_symmetric;
    std::vector<Layer> seen_layers;
    bool session_key_accepted = false;
    std::optional<SessionKey> derived;  // what decrypt_pkesk gave

private:
    Certificate certificate_;
    std::optional<KnownSessionKey> session_key_;
};

// The secret half of a TEST-ONLY key, taken from an unprotected secret key
// export, doing what gpg-agent's PKDECRYPT does.
class SecretKeyDecryptor : public PrivateKeyDecryptor {
public:
    // Loads the first secret subkey with the given fingerprint.
    [[nodiscard]] static std::optional<SecretKeyDecryptor> load(std::span<const std::uint8_t> secret_keys,
                                                  const Fingerprint& fingerprint);
    const PublicKey& key() const override { return key_; }
    Result<SecretBytes> raw_decrypt(const Pkesk& pkesk) override;

private:
    PublicKey key_;
    std::vector<Bytes> secret_mpis;  // RSA d,p,q,u; ECDH d (MPIs as stored)
    Bytes native_secret;             // X25519, X448
};

struct Decrypted {
    Result<std::string> plaintext = std::string();
    bool processed = false;
};
// Runs a Decryptor over `message` with `helper` and reads everything.
Decrypted decrypt_all(std::span<const std::uint8_t> message, DecryptionHelper& helper);

}  // namespace openpgp::test
