// Certificate validation per key type and message decryption per container,
// on the committed fixtures (TEST-ONLY keys).
#include <benchmark/benchmark.h>

#include <array>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "openpgp.hpp"

namespace {

// A path that cannot be opened gives an empty buffer rather than an exception. In validate() this
// surfaces as "parse failed", because parse_certificates refuses input without a key.
openpgp::Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return openpgp::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string data(const std::string& rel) { return std::string(OPENPGP_DATA_DIR) + "/" + rel; }

// Takes two digits at a time, so "0aff" becomes 0x0A, 0xFF. The test i + 1 < size copes with an
// empty string and drops an unpaired last digit; std::stoi throws on a pair that does not start
// with a hex digit.
openpgp::Bytes from_hex(const std::string& hex) {
    openpgp::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void validate(benchmark::State& state, const std::string& file) {
    const auto bytes = read_file(data("fuzz/corpus/certificates/" + file));
    // File reading and the clock lookup stay outside the loop, so only parsing and validation are
    // timed.
    const auto policy = openpgp::Policy::standard_now();
    for (auto _ : state) {
        auto certs = openpgp::parse_certificates(bytes);
        if (!certs) {
            state.SkipWithError("parse failed");
            return;
        }
        // front() needs no emptiness check, as parse_certificates returns an error instead of an
        // empty list. The result points into certs, which therefore has to outlive it.
        auto valid = openpgp::validate_certificate(certs->front(), policy);
        if (!valid || valid->encryption_subkeys.empty()) {
            state.SkipWithError("not valid");
            return;
        }
        benchmark::DoNotOptimize(valid);
    }
}

// Helper that hands the decryptor a session key known in advance. It ignores the encrypted session
// key packets, so it adds no public-key work to the measured time.
class KnownKey : public openpgp::DecryptionHelper {
public:
    KnownKey(openpgp::SymmetricAlgorithm a, openpgp::Bytes key) : algorithm_(a), key_(std::move(key)) {}
    openpgp::Result<openpgp::Certificate> decrypt(std::span<const openpgp::Pkesk>, std::span<const openpgp::Skesk>,
                                                  std::optional<openpgp::SymmetricAlgorithm>,
                                                  const openpgp::SessionKeyTrial& trial) override {
        if (!trial(algorithm_, key_)) return std::unexpected(openpgp::Error{openpgp::ErrorKind::Callback, "no"});
        return openpgp::Certificate{};
    }
    // Accepts whatever layers are reported, so signatures play no part in whether a run succeeds.
    openpgp::Result<void> check_structure(std::span<const openpgp::Layer>) override { return {}; }

private:
    openpgp::SymmetricAlgorithm algorithm_;
    openpgp::Bytes key_;
};

void decrypt(benchmark::State& state, const std::string& file) {
    const auto message = read_file(data("tests/data/" + file));
    std::ifstream keys(data("tests/data/session-keys.txt"));
    std::string name, algorithm, hex;
    // The body is empty on purpose: the condition reads one three-field row at a time and stops on
    // the row for this file, leaving its algorithm and key in the variables.
    while (keys >> name >> algorithm >> hex && name != file) {
    }
    KnownKey helper(algorithm == "aes128" ? openpgp::SymmetricAlgorithm::Aes128 : openpgp::SymmetricAlgorithm::Aes256,
                    from_hex(hex));
    const auto policy = openpgp::Policy::standard_now();
    std::array<std::uint8_t, 65537> out;
    for (auto _ : state) {
        // Each iteration starts a new decryptor over the same message, so its setup is part of the
        // measurement.
        auto d = openpgp::Decryptor::create(message, policy, helper);
        if (!d) {
            state.SkipWithError("decryption failed");
            return;
        }
        std::size_t total = 0;
        // Each read writes behind the previous ones: after 100 bytes the next starts at out[100].
        // A read of zero bytes ends the message.
        while (auto n = d->read(std::span(out).subspan(total))) {
            if (*n == 0) break;
            total += *n;
        }
        benchmark::DoNotOptimize(total);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* cert : {"gnupg-test-only-rsa2048.cert", "gnupg-test-only-nistp256.cert",
                             "gnupg-test-only-brainpoolP384r1.cert", "gnupg-test-only-ed25519.cert",
                             "test-only-v6-x25519.cert", "test-only-v6-x448.cert"})
        benchmark::RegisterBenchmark((std::string("validate/") + cert).c_str(), validate, std::string(cert));
    for (const char* msg : {"seipd1-x25519-v3pkesk.pgp", "seipd1-zlib-x25519.pgp", "seipd2-ocb-x25519.pgp",
                            "seipd2-eax-ecdh.pgp", "seipd2-gcm-ecdh.pgp", "aead-eax-ecdh.pgp"})
        benchmark::RegisterBenchmark((std::string("decrypt/") + msg).c_str(), decrypt, std::string(msg));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
