/*
 * Computes the 20-byte SHA-1 names by which gpg-agent finds keys. RSA hashes only the modulus; ECC
 * hashes the curve's domain parameters and then the public point, each wrapped as a named element.
 * The parameters come from OpenSSL for the NIST and brainpool curves and from literal tables for
 * the two 25519 curves. The hashed bytes must match GnuPG's exactly: a stray leading zero, a kept
 * prefix or a changed order yields a valid-looking grip that the agent does not know.
 */
#include "keygrip.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

namespace quillet::pass_decrypt {

namespace {

using Bytes = std::vector<std::uint8_t>;

// A null ctx marks failure. Any OpenSSL error resets it, later updates then do nothing, and finish
// returns nothing, so callers need to check only the final result.
struct Sha1 {
    Sha1() : ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) ctx.reset();
    }
    void update(std::span<const std::uint8_t> bytes) {
        if (ctx && EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) ctx.reset();
    }
    void update(std::string_view text) {
        update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    std::optional<Keygrip> finish() {
        Keygrip grip{};
        unsigned int len = 0;
        if (!ctx || EVP_DigestFinal_ex(ctx.get(), grip.data(), &len) != 1 || len != grip.size())
            return std::nullopt;
        return grip;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx;
};

// Returns a view into the input, empty if every byte is zero.
std::span<const std::uint8_t> strip_zeros(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && bytes.front() == 0) bytes = bytes.subspan(1);
    return bytes;
}

// Meant for this file's constants: digits are not validated, and an odd last digit would be
// dropped. "2B" gives 2 << 4 | 11 = 0x2B; the | 0x20 folds letters to lower case.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) {
        return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

// Domain parameters as libgcrypt hashes them: p, a, b and n as unsigned
// big-endian integers without leading zeros, g as an uncompressed point.
struct Domain {
    // The order matters, since the domains below are built by position.
    Bytes p, a, b, g, n;
    // The twisted curves keep their points in 40||X form; the prefix is not hashed.
    bool compact_point = false;
};

std::optional<Domain> openssl_domain(int nid) {
    std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid), EC_GROUP_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn_ctx(BN_CTX_new(), BN_CTX_free);
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    Bn p(BN_new(), BN_free), a(BN_new(), BN_free), b(BN_new(), BN_free);
    if (!group || !bn_ctx || !p || !a || !b) return std::nullopt;
    if (EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), bn_ctx.get()) != 1) return std::nullopt;
    // Both pointers belong to the group and must not be freed; they stay valid while `group`
    // lives.
    const BIGNUM* order = EC_GROUP_get0_order(group.get());
    const EC_POINT* generator = EC_GROUP_get0_generator(group.get());
    if (order == nullptr || generator == nullptr) return std::nullopt;
    auto bytes_of = [](const BIGNUM* bn) {
        // BN_num_bytes counts no leading zero bytes, which gives the minimal form the hash needs.
        Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        return out;
    };
    Domain domain{bytes_of(p.get()), bytes_of(a.get()), bytes_of(b.get()), {}, bytes_of(order)};
    // With a null buffer the call only reports the length, and the second call writes the point.
    // For P-256 that is 1 + 32 + 32 = 65 bytes.
    const std::size_t g_len =
        EC_POINT_point2oct(group.get(), generator, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, bn_ctx.get());
    if (g_len == 0) return std::nullopt;
    domain.g.resize(g_len);
    if (EC_POINT_point2oct(group.get(), generator, POINT_CONVERSION_UNCOMPRESSED, domain.g.data(), g_len,
                           bn_ctx.get()) != g_len)
        return std::nullopt;
    return domain;
}

// Both 25519 curves share this prime and group order, so the two tables below use the same pair.
constexpr std::string_view p25519 = "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFED";
constexpr std::string_view n25519 = "1000000000000000000000000000000014DEF9DEA2F79CD65812631A5CF5D3ED";

// libgcrypt's own tables for these two (OpenSSL has no short-Weierstrass
// form of them): Curve25519 in Montgomery form with a = (A-2)/4, Ed25519 in
// twisted Edwards form with the signs of a and d dropped, as its hash does.
Domain curve25519_domain() {
    // With A = 486662, a is (486662 - 2) / 4 = 121665, or 0x01DB41.
    return {from_hex(p25519),
            from_hex("01DB41"),
            from_hex("01"),
            from_hex("04"
                     "0000000000000000000000000000000000000000000000000000000000000009"
                     "20AE19A1B8A086B4E01EDD2C7748D14C923D4D7E6D7C61B229E9C5A27ECED3D9"),
            from_hex(n25519),
            true};
}

Domain ed25519_domain() {
    // The place of b holds the curve's d, and a = -1 becomes 01 once its sign is dropped. The
    // generator keeps its 04 prefix in the hash, although the key's own point loses its 40.
    return {from_hex(p25519),
            from_hex("01"),
            from_hex("2DFC9311D490018C7338BF8688861767FF8FF5B2BEBE27548A14B235ECA6874A"),
            from_hex("04"
                     "216936D3CD6E53FEC0A4E231FDD6DC5C692CC7609525A7B2C9562D608F25D51A"
                     "6666666666666666666666666666666666666666666666666666666666666658"),
            from_hex(n25519),
            true};
}

struct Curve {
    std::string_view oid_hex;
    int nid;  // 0: one of the two 25519 curves
};

constexpr Curve curves[] = {
    {"2A8648CE3D030107", NID_X9_62_prime256v1},
    {"2B81040022", NID_secp384r1},
    {"2B81040023", NID_secp521r1},
    {"2B2403030208010107", NID_brainpoolP256r1},
    {"2B240303020801010B", NID_brainpoolP384r1},
    {"2B240303020801010D", NID_brainpoolP512r1},
    {"2B06010401DA470F01", 0},    // Ed25519
    {"2B060104019755010501", 0},  // Curve25519
};

std::optional<Domain> domain_for(std::span<const std::uint8_t> oid) {
    const Bytes wanted(oid.begin(), oid.end());
    for (const auto& curve : curves) {
        if (from_hex(curve.oid_hex) != wanted) continue;
        if (curve.nid != 0) return openssl_domain(curve.nid);
        // Tells the two entries with nid 0 apart by OID length: Ed25519 has 18 hex digits (9
        // bytes), Curve25519 has 20. Another entry with nid 0 would need a different test.
        return curve.oid_hex.size() == 18 ? ed25519_domain() : curve25519_domain();
    }
    return std::nullopt;
}

// Writes one canonical S-expression element: a 32-byte p becomes "(1:p32:", the 32 raw bytes, then
// ")". The length is decimal and counts bytes.
void hash_element(Sha1& sha, char name, std::span<const std::uint8_t> value) {
    sha.update("(1:");
    sha.update(std::string_view(&name, 1));
    sha.update(std::to_string(value.size()));
    sha.update(":");
    sha.update(value);
    sha.update(")");
}

}  // namespace

std::optional<Keygrip> rsa_keygrip(std::span<const std::uint8_t> modulus) {
    // GnuPG hands the modulus over as a signed integer, so a set top bit
    // gains a zero byte in front; that form is what gets hashed.
    auto n = strip_zeros(modulus);
    // An empty or all-zero modulus has no grip; this check also keeps front() below valid.
    if (n.empty()) return std::nullopt;
    Sha1 sha;
    // A modulus starting C1 is hashed as 00 C1 and so on, while one starting 41 is hashed
    // unchanged. A 2048-bit modulus therefore feeds 257 bytes.
    if (n.front() & 0x80) sha.update(std::span<const std::uint8_t>(Bytes{0}));
    sha.update(n);
    return sha.finish();
}

std::optional<Keygrip> ecc_keygrip(std::span<const std::uint8_t> curve_oid,
                                   std::span<const std::uint8_t> point) {
    auto domain = domain_for(curve_oid);
    if (!domain || point.empty()) return std::nullopt;
    if (domain->compact_point) {
        // Requires the 40 prefix and exactly 32 bytes after it, then hashes only those 32. Points
        // of the other curves are hashed whole, with their 04 prefix.
        if (point.size() != 33 || point.front() != 0x40) return std::nullopt;
        point = point.subspan(1);
    }
    Sha1 sha;
    // The sequence p, a, b, g, n, q is part of the hashed form and must not change.
    hash_element(sha, 'p', domain->p);
    hash_element(sha, 'a', domain->a);
    hash_element(sha, 'b', domain->b);
    hash_element(sha, 'g', domain->g);
    hash_element(sha, 'n', domain->n);
    hash_element(sha, 'q', point);
    return sha.finish();
}

// Two digits a byte, high half first: 0xA5 gives "A5", and the 20 bytes give 40 characters.
std::string keygrip_hex(const Keygrip& grip) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(40);
    for (auto byte : grip) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

}  // namespace quillet::pass_decrypt
