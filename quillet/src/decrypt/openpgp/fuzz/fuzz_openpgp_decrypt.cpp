// The message decryptor with a known session key. The first input byte picks
// one of the session keys of the committed fixtures (tests/data), the rest is
// the message; the seed corpus holds those fixtures so the fuzzer starts past
// the integrity checks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "openpgp.hpp"

namespace {

struct Key {
    openpgp::SymmetricAlgorithm algorithm;
    std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return v;
}

// The generator's session keys: byte i is (7 i + seed) mod 256.
const std::array<Key, 7> keys = {{
    {openpgp::SymmetricAlgorithm::Aes256, pattern(32, 1)},
    {openpgp::SymmetricAlgorithm::Aes128, pattern(16, 2)},
    {openpgp::SymmetricAlgorithm::Aes256, pattern(32, 3)},
    {openpgp::SymmetricAlgorithm::Aes256, pattern(32, 4)},
    {openpgp::SymmetricAlgorithm::Aes256, pattern(32, 5)},
    {openpgp::SymmetricAlgorithm::Aes256, pattern(32, 6)},
    {openpgp::SymmetricAlgorithm::Aes128, pattern(16, 7)},
}};

class Helper : public openpgp::DecryptionHelper {
public:
    explicit Helper(const Key& key) : key_(key) {}
    openpgp::Result<openpgp::Certificate> decrypt(std::span<const openpgp::Pkesk> pkesks,
                                                  std::span<const openpgp::Skesk>,
                                                  std::optional<openpgp::SymmetricAlgorithm>,
                                                  const openpgp::SessionKeyTrial& try_session_key) override {
        for (const auto& p : pkesks) (void)p.recipient.anonymous();
        if (!try_session_key(key_.algorithm, key_.bytes))
            return std::unexpected(openpgp::Error{openpgp::ErrorKind::Callback, "decryption unsuccessful"});
        return openpgp::Certificate{};
    }
    openpgp::Result<void> check_structure(std::span<const openpgp::Layer> layers) override {
        for (const auto& l : layers)
            if (l.kind == openpgp::LayerKind::Signature)
                return std::unexpected(openpgp::Error{openpgp::ErrorKind::Callback, "unsupported message structure"});
        return {};
    }

private:
    const Key& key_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    Helper helper(keys[data[0] % keys.size()]);
    openpgp::DecryptorLimits limits;
    limits.max_plaintext = 1 << 20;
    auto d = openpgp::Decryptor::create({data + 1, size - 1}, openpgp::Policy::standard_now(), helper, limits);
    if (!d) return 0;
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
        auto n = d->read(buf);
        if (!n || *n == 0) break;
    }
    (void)d->message_processed();
    return 0;
}
