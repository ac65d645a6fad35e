// Keygrips: the names gpg-agent files its secret keys under, computed from
// public parameters the way GnuPG does (SHA-1 over a canonical form of the
// key, which for ECC includes the curve's domain parameters).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillet::pass_decrypt {

using Keygrip = std::array<std::uint8_t, 20>;

// RSA: the modulus as big-endian bytes (leading zeros allowed).
[[nodiscard]] std::optional<Keygrip> rsa_keygrip(std::span<const std::uint8_t> modulus);

// ECC (ECDH, ECDSA, legacy EdDSA): the curve's OpenPGP OID bytes and the
// point as the key packet stores it (04||X||Y, or 40||X for Curve25519 and
// Ed25519). Absent for a curve outside NIST P-256/384/521,
// brainpoolP256/384/512r1, Curve25519 and Ed25519.
[[nodiscard]] std::optional<Keygrip> ecc_keygrip(std::span<const std::uint8_t> curve_oid,
                                   std::span<const std::uint8_t> point);

// Upper-case hex, as the agent's commands take it.
std::string keygrip_hex(const Keygrip& grip);

}  // namespace quillet::pass_decrypt
