// Certificate parsing and validation (signature checks included) over
// arbitrary bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "openpgp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto certs = openpgp::parse_certificates({data, size});
    if (!certs) return 0;
    // A fixed time keeps runs reproducible.
    const auto policy = openpgp::Policy::standard(std::chrono::sys_seconds{std::chrono::seconds{1790000000}});
    for (const auto& cert : *certs) {
        (void)cert.has_secret_key_material();
        auto valid = openpgp::validate_certificate(cert, policy);
        if (valid)
            for (const auto* subkey : valid->encryption_subkeys) (void)subkey->key.bits();
    }
    return 0;
}
