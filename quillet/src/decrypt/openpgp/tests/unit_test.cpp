// Framing, the session-key building blocks (with RFC test vectors), and the
// committed OpenPGP.js fixtures: messages GnuPG 2.2 cannot write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal.hpp"
#include "support.hpp"

namespace openpgp::test {
namespace {

std::string text_of(std::span<const std::uint8_t> s) { return std::string(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// Packet framing

struct FramingCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* hex;
    int tag;          // -1: error expected
    // Compared as a C string, so it can't show a body with a zero octet. Not looked at when an
    // error is expected.
    const char* body;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// The limit of 1 MiB is far above every body here, so a refusal comes from the framing. The cursor
// must end up empty, which shows that neither too little nor too much was consumed.
TEST_P(Framing, ReadsOneLiteralPacket) {
    const auto& tc = GetParam();
    Bytes bytes = from_hex(tc.hex);
    internal::Cursor c(bytes);
    auto p = internal::read_packet(c, 1 << 20);
    if (tc.tag < 0) {
        EXPECT_FALSE(p.has_value());
        return;
    }
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->tag, tc.tag);
    EXPECT_EQ(text_of(p->body), tc.body);
    EXPECT_TRUE(c.empty());
}

// An old-format header is 0x80, the tag shifted left by two, and a length type: AC to AF are all
// tag 11 with types 0 to 3, the last running to the end of the data. A new-format header is 0xC0
// plus the tag, so CB is 11 too. In new_partial, E1 announces 1 << 1 = 2 octets, E0 announces 1 <<
// 0 = 1, and 02 is the final length: ab, c and de. Partial lengths are allowed for data packets
// only, which rules out the signature, tag 2.
INSTANTIATE_TEST_SUITE_P(
    Packets, Framing,
    ::testing::Values(FramingCase{"old_one_octet", "AC 03 616263", 11, "abc"},
                      FramingCase{"old_two_octets", "AD 0003 616263", 11, "abc"},
                      FramingCase{"old_four_octets", "AE 00000003 616263", 11, "abc"},
                      FramingCase{"old_indeterminate", "AF 61626364", 11, "abcd"},
                      FramingCase{"new_one_octet", "CB 03 616263", 11, "abc"},
                      FramingCase{"new_five_octets", "CB FF00000003 616263", 11, "abc"},
                      FramingCase{"new_partial", "CB E1 6162 E0 63 02 6465", 11, "abcde"},
                      FramingCase{"partial_on_signature", "C2 E1 6162 01 63", -1, ""},
                      FramingCase{"truncated_body", "CB 05 616263", -1, ""},
                      FramingCase{"truncated_partial", "CB E1 6162", -1, ""},
                      FramingCase{"no_high_bit", "4B 03 616263", -1, ""},
                      FramingCase{"empty", "", -1, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Framing, TwoOctetNewLength) {
    // A two-octet length is ((first - 192) << 8) + second + 192, so C0 00 is the smallest it can
    // express.
    Bytes bytes = from_hex("CB C000");  // 192 octets
    bytes.resize(bytes.size() + 192, 'x');
    internal::Cursor c(bytes);
    auto p = internal::read_packet(c, 1 << 20);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->body.size(), 192u);
}

TEST(Framing, PartialBodiesAreBounded) {
    Bytes bytes = from_hex("CB E4");  // 16 octets, then more
    bytes.resize(bytes.size() + 16, 'x');
    bytes.push_back(0x10);
    bytes.resize(bytes.size() + 16, 'y');
    internal::Cursor c(bytes);
    // E4 announces 1 << 4 = 16 octets and the closing length 0x10 another 16. Each part fits into
    // the limit of 20 but their sum of 32 doesn't, so the limit has to hold for the joined body
    // and not just for single parts.
    auto p = internal::read_packet(c, 20);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().kind, ErrorKind::Limit);
}

// ---------------------------------------------------------------------------
// PKCS#1 v1.5 unpadding

Bytes pkcs1_block(std::size_t modulus, Bytes m, std::size_t nonzero_fill) {
    // Lays out 00 02, the fill, a 00 separator and m, which makes 3 + nonzero_fill + m.size()
    // octets. The fill must not contain a zero, since the first one after the 02 ends the padding.
    // Callers choose the fill to reach the length they want.
    Bytes block{0x00, 0x02};
    block.resize(2 + nonzero_fill, 0xA5);
    block.push_back(0);
    block.insert(block.end(), m.begin(), m.end());
    (void)modulus;
    return block;
}

// m has the shape of a v3 session key: algorithm octet, 32 key octets and their sum, 1 + 2 + ... +
// 32 = 528 = 0x0210. With its 35 octets the fill is 256 - 3 - 35 = 218. The second call gets 255
// octets starting with 02, the form in which SecretKeyDecryptor::raw_decrypt returns an RSA
// result, and must find the same m.
TEST(Pkcs1, StripsPaddingAndRestoresDroppedLeadingZero) {
    const Bytes m = from_hex("09 0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20 0210");
    Bytes block = pkcs1_block(256, m, 256 - 3 - m.size());
    ASSERT_EQ(block.size(), 256u);
    auto full = detail::pkcs1_unpad(block, 256);
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(Bytes(full->begin(), full->end()), m);
    // gpg-agent returns the integer, without its leading zero octet.
    auto stripped = detail::pkcs1_unpad(std::span(block).subspan(1), 256);
    ASSERT_TRUE(stripped.has_value());
    EXPECT_EQ(Bytes(stripped->begin(), stripped->end()), m);
}

TEST(Pkcs1, RefusesBadBlocks) {
    const Bytes m = from_hex("0911223344");
    Bytes short_padding = pkcs1_block(20, m, 7);  // RFC 8017: at least 8 octets of PS
    short_padding.insert(short_padding.begin(), 20 - short_padding.size(), 0);
    // Correct in length and padding, so the block type in the second octet, changed to 01, is the
    // only thing wrong with it.
    Bytes wrong_type = pkcs1_block(64, m, 64 - 3 - m.size());
    wrong_type[1] = 0x01;
    // No zero follows the 02, so there is no point at which the message could begin.
    Bytes no_separator(64, 0xA5);
    no_separator[0] = 0;
    no_separator[1] = 2;
    const Bytes longer_than_modulus(65, 0x02);
    for (const Bytes* b : std::initializer_list<const Bytes*>{&short_padding, &wrong_type, &no_separator, &longer_than_modulus}) {
        // Each block is tried against its own modulus length: 20 octets for the first and 64 for
        // the others, which makes the last one, with 65 octets, too long.
        auto r = detail::pkcs1_unpad(*b, b == &short_padding ? 20 : 64);
        EXPECT_FALSE(r.has_value());
    }
}

// ---------------------------------------------------------------------------
// Session key decoding: algorithm octet, checksum, PKCS#5 padding

TEST(SessionKeyDecoding, ChecksAlgorithmChecksumAndPadding) {
    const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    // The checksum covers the key alone, not the algorithm octet. Here it is 0 + 1 + ... + 15 =
    // 120, stored high octet first as 00 78, and v3 comes to 1 + 16 + 2 = 19 octets.
    unsigned sum = 0;
    for (auto b : key) sum += b;
    Bytes v3{static_cast<std::uint8_t>(SymmetricAlgorithm::Aes128)};
    v3.insert(v3.end(), key.begin(), key.end());
    v3.push_back(static_cast<std::uint8_t>(sum >> 8));
    v3.push_back(static_cast<std::uint8_t>(sum));
    auto ok = detail::decode_session_key(v3, 3, std::nullopt, false);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->algorithm, SymmetricAlgorithm::Aes128);
    EXPECT_EQ(Bytes(ok->key.begin(), ok->key.end()), key);

    Bytes padded = v3;  // 19 octets, padded to 24 with five 0x05
    padded.resize(24, 0x05);
    EXPECT_TRUE(detail::decode_session_key(padded, 3, std::nullopt, true).has_value());
    Bytes bad_padding = padded;
    // Octets 19 to 23 are the padding. The last one still says five, so this is refused only if
    // the others are compared as well.
    bad_padding[20] = 0x04;
    EXPECT_FALSE(detail::decode_session_key(bad_padding, 3, std::nullopt, true).has_value());

    Bytes bad_sum = v3;
    // Turns 78 into 79, while the key and its length stay right.
    bad_sum.back() ^= 1;
    EXPECT_FALSE(detail::decode_session_key(bad_sum, 3, std::nullopt, false).has_value());

    // Since the checksum leaves out the algorithm octet, it still holds after this change. What
    // gives the block away is that AES-256 needs a 32-octet key.
    Bytes wrong_algorithm = v3;
    wrong_algorithm[0] = static_cast<std::uint8_t>(SymmetricAlgorithm::Aes256);  // 16 octets do not fit
    EXPECT_FALSE(detail::decode_session_key(wrong_algorithm, 3, std::nullopt, false).has_value());

    // v6: no algorithm octet; the algorithm comes from the encrypted packet.
    Bytes v6(v3.begin() + 1, v3.end());
    // With no algorithm from either side the expected key length is unknown, so the call has to
    // fail. The next call supplies AES-128, and 16 + 2 octets then fit.
    EXPECT_FALSE(detail::decode_session_key(v6, 6, std::nullopt, false).has_value());
    auto v6ok = detail::decode_session_key(v6, 6, SymmetricAlgorithm::Aes128, false);
    ASSERT_TRUE(v6ok.has_value());
    EXPECT_EQ(Bytes(v6ok->key.begin(), v6ok->key.end()), key);
}

// ---------------------------------------------------------------------------
// RFC 3394 key unwrap (test vectors of RFC 3394 section 4)

struct UnwrapCase {
    const char* kek;
    // Eight octets longer than the key, because wrapping adds a check block: 24 octets for a
    // 16-octet key and 40 for a 32-octet one.
    const char* wrapped;
    const char* key;
};

TEST(AesKeyUnwrap, Rfc3394Vectors) {
    // The second case wraps a 16-octet key under a 24-octet one, so the two lengths must be
    // handled independently.
    const UnwrapCase cases[] = {
        {"000102030405060708090A0B0C0D0E0F", "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5",
         "00112233445566778899AABBCCDDEEFF"},
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D",
         "00112233445566778899AABBCCDDEEFF"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21",
         "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F"},
    };
    for (const auto& tc : cases) {
        auto key = detail::aes_key_unwrap(from_hex(tc.kek), from_hex(tc.wrapped));
        ASSERT_TRUE(key.has_value()) << tc.wrapped;
        EXPECT_EQ(Bytes(key->begin(), key->end()), from_hex(tc.key));
        Bytes tampered = from_hex(tc.wrapped);
        // One bit is enough: unwrapping spreads the change, and the recovered check block no
        // longer has its fixed value.
        tampered[5] ^= 0x01;
        EXPECT_FALSE(detail::aes_key_unwrap(from_hex(tc.kek), tampered).has_value());
    }
}

// ---------------------------------------------------------------------------
// EAX built from CTR and CMAC (vectors of the EAX paper, Bellare, Rogaway,
// Wagner 2004)

TEST(Eax, PaperVectors) {
    struct Case {
        const char* msg;
        const char* key;
        const char* nonce;
        const char* header;
        // The tag is the last 16 octets, which the calls below split off. The first case has an
        // empty message, so its text is all tag; the second has 2 + 16 octets.
        const char* cipher;  // ciphertext || tag
    };
    const Case cases[] = {
        {"", "233952DEE4D5ED5F9B9C6D6FF80FF478", "62EC67F9C3A4A407FCB2A8C49031A8B3", "6BFB914FD07EAE6B",
         "E037830E8389F27B025A2D6527E79D01"},
        {"F7FB", "91945D3F4DCBEE0BF45EF52255F095A4", "BECAF043B0A23D843194BA972C66DEBD", "FA3BFD4806EB53FA",
         "19DD5C4C9331049D0BDAB0277408F67967E5"},
    };
    for (const auto& tc : cases) {
        const Bytes all = from_hex(tc.cipher);
        const std::span<const std::uint8_t> s(all);
        SecretBytes out;
        auto r = internal::aead_decrypt(AeadAlgorithm::Eax, SymmetricAlgorithm::Aes128, from_hex(tc.key),
                                        from_hex(tc.nonce), from_hex(tc.header), s.first(s.size() - 16),
                                        s.last(16), out);
        ASSERT_TRUE(r.has_value()) << tc.cipher;
        EXPECT_EQ(Bytes(out.begin(), out.end()), from_hex(tc.msg));
        // The header is authenticated but not encrypted. Changing it leaves the ciphertext as it
        // was, so only the tag comparison can notice.
        Bytes bad_header = from_hex(tc.header);
        bad_header[0] ^= 1;
        SecretBytes none;
        EXPECT_FALSE(internal::aead_decrypt(AeadAlgorithm::Eax, SymmetricAlgorithm::Aes128, from_hex(tc.key),
                                            from_hex(tc.nonce), bad_header, s.first(s.size() - 16), s.last(16),
                                            none)
                         .has_value());
        // No plaintext may be handed out when the tag doesn't match. The second case is the
        // telling one, as the first has no plaintext to leak.
        EXPECT_TRUE(none.empty());
    }
}

// ---------------------------------------------------------------------------
// Recipients

TEST(Recipient, KeyIdAliasesTheFingerprintThatYieldsIt) {
    // The two versions take the Key ID from opposite ends of the fingerprint: v4 uses the last 8
    // octets, v6 the first 8. A mix-up would make recipients miss their own keys.
    const Fingerprint v4{4, from_hex("0C459D14B74AA76E230F5497BF9E3AF993948EDD")};
    const Fingerprint v6{6, from_hex("CB186C4F0609A697E4D52DFA6C722B0C1F1E27C18A56708F6525EC27BAD9ACC9")};
    EXPECT_EQ(v4.key_id().hex(), "BF9E3AF993948EDD");
    EXPECT_EQ(v6.key_id().hex(), "CB186C4F0609A697");
    Recipient by_id{v4.key_id()};
    EXPECT_TRUE(by_id.aliases(v4));
    EXPECT_FALSE(by_id.aliases(v6));
    Recipient by_fp{v6};
    EXPECT_TRUE(by_fp.aliases(v6));
    EXPECT_FALSE(by_fp.aliases(v4));
    // A recipient that names nobody aliases no key at all. Code that matches by aliases, such as
    // KnownKeyHelper::decrypt, therefore doesn't select it and would have to ask for anonymous()
    // separately.
    Recipient anonymous{};
    EXPECT_TRUE(anonymous.anonymous());
    EXPECT_FALSE(anonymous.aliases(v4));
}

TEST(Pkesk, ZeroKeyIdIsAnonymous) {
    // v3, wildcard Key ID, RSA, MPI of 8 bits.
    auto p = parse_pkesk(from_hex("03 0000000000000000 01 0008 7F"));
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->recipient.anonymous());
    EXPECT_EQ(p->rsa_c, from_hex("7F"));
    // In v6 the octet after the version is the length of the recipient field. Zero means none is
    // given, and the algorithm follows at once.
    auto v6 = parse_pkesk(from_hex("06 00 01 0008 7F"));
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(v6->recipient.anonymous());
    // The MPI claims 0x10 = 16 bits, so two octets, but only one is left. The line after it tries
    // a version that parse_pkesk doesn't accept.
    EXPECT_FALSE(parse_pkesk(from_hex("03 0000000000000000 01 0010 7F")).has_value());
    EXPECT_FALSE(parse_pkesk(from_hex("05 00")).has_value());
}

// ---------------------------------------------------------------------------
// OpenPGP.js fixtures

const std::string fixture_plaintext = "TEST-ONLY fixture line\n" + [] {
    // Thirty times 7 octets is 210. With 23 in front and 11 behind, the plaintext has 244 octets,
    // a size that the limit and read tests below count on.
    std::string s;
    for (int i = 0; i < 30; ++i) s += "filler ";
    return s;
}() + "\nlast line\n";

struct FixtureCase {
    // Also the key into session-keys.txt and the source of the test's name, so each message file
    // can be listed only once.
    const char* message;
    const char* key;  // test-only-<key>.cert / .key
    int pkesk_version;
    PublicKeyAlgorithm algorithm;
    // Empty for messages whose encrypted packet names no AEAD algorithm, which are the seipd1
    // ones.
    std::optional<AeadAlgorithm> aead;
    std::optional<CompressionAlgorithm> compression = std::nullopt;
};

class Fixture : public ::testing::TestWithParam<FixtureCase> {
protected:
    // Uses EXPECT_ because ASSERT_ works only in functions that return void. The file is parsed
    // anew on each call, so no test sees another's changes.
    Certificate certificate() {
        auto certs = parse_certificates(read_file(data_path(std::string("test-only-") + GetParam().key + ".cert")));
        EXPECT_TRUE(certs.has_value());
        EXPECT_EQ(certs->size(), 1u);
        return certs->at(0);
    }
};

TEST_P(Fixture, DecryptsWithTheKnownSessionKey) {
    const auto& tc = GetParam();
    const Bytes message = read_file(data_path(tc.message));
    // at() throws if the message has no line in session-keys.txt, which fails the test instead of
    // running it with an empty key.
    KnownKeyHelper helper(certificate(), fixture_session_keys().at(tc.message));
    auto out = decrypt_all(message, helper);
    ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
    EXPECT_EQ(*out.plaintext, fixture_plaintext);
    EXPECT_TRUE(out.processed);
    ASSERT_EQ(helper.seen_pkesks.size(), 1u);
    EXPECT_EQ(helper.seen_pkesks[0].version, tc.pkesk_version);
    EXPECT_EQ(helper.seen_pkesks[0].algorithm, tc.algorithm);
    // Compression adds a second layer inside the encryption, so the expected count depends on the
    // case.
    ASSERT_EQ(helper.seen_layers.size(), tc.compression ? 2u : 1u);
    EXPECT_EQ(helper.seen_layers[0].kind, LayerKind::Encryption);
    EXPECT_EQ(helper.seen_layers[0].aead, tc.aead);
    if (tc.compression) {
        EXPECT_EQ(helper.seen_layers[1].kind, LayerKind::Compression);
        EXPECT_EQ(helper.seen_layers[1].compression, *tc.compression);
    }
    // The algorithm is offered up front exactly when the packet names it.
    EXPECT_EQ(helper.seen_symmetric.has_value(), tc.aead.has_value());
}

TEST_P(Fixture, DecryptPkeskDerivesTheSameSessionKey) {
    const auto& tc = GetParam();
    const Bytes message = read_file(data_path(tc.message));
    Certificate cert = certificate();
    auto valid = validate_certificate(cert, Policy::standard_now());
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    ASSERT_EQ(valid->encryption_subkeys.size(), 1u);
    // The fingerprint comes from the validated certificate, so the secret key loaded is the one
    // whose subkey the helper will match against the PKESK.
    auto secret = SecretKeyDecryptor::load(read_file(data_path(std::string("test-only-") + tc.key + ".key")),
                                           valid->encryption_subkeys[0]->key.fingerprint);
    ASSERT_TRUE(secret.has_value());
    // Without a known session key the helper can only go through the private key, so success
    // proves the derivation. The helper keeps a bare pointer to secret, which has to outlive
    // decrypt_all.
    KnownKeyHelper helper(cert, std::nullopt);
    helper.private_key = &*secret;
    auto out = decrypt_all(message, helper);
    ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
    EXPECT_EQ(*out.plaintext, fixture_plaintext);
    ASSERT_TRUE(helper.derived.has_value());
    const auto known = fixture_session_keys().at(tc.message);
    EXPECT_EQ(helper.derived->algorithm, known.algorithm);
    EXPECT_EQ(Bytes(helper.derived->key.begin(), helper.derived->key.end()), known.key);
}

TEST_P(Fixture, RefusesEveryFlippedBitNearTheEnd) {
    const auto& tc = GetParam();
    const Bytes message = read_file(data_path(tc.message));
    // Flips one bit in every third octet, at 1, 4, 7 up to 40 from the end: 14 places. They cover
    // the closing authentication data and some of the ciphertext before it, and lie behind the
    // PKESK, so the session key itself is not affected.
    for (std::size_t back = 1; back <= 40; back += 3) {
        Bytes tampered = message;
        tampered[tampered.size() - back] ^= 0x10;
        KnownKeyHelper helper(certificate(), fixture_session_keys().at(tc.message));
        auto out = decrypt_all(tampered, helper);
        ASSERT_FALSE(out.plaintext.has_value()) << "flip at -" << back;
        // The session key still opened the message: the integrity check
        // caught the change, after the helper returned.
        EXPECT_TRUE(helper.session_key_accepted);
        // The kind matters as well as the refusal: damage to compressed data must be reported as
        // an integrity failure, not as a decompression error.
        EXPECT_EQ(out.plaintext.error().kind, ErrorKind::Integrity) << "flip at -" << back;
    }
}

TEST(Messages, QuickCheckRefusesAWrongSessionKey) {
    auto certs = parse_certificates(read_file(data_path("test-only-v4-x25519.cert")));
    ASSERT_TRUE(certs.has_value());
    auto known = fixture_session_keys().at("seipd1-x25519-v3pkesk.pgp");
    // Changes one bit and keeps the length, so the key is well formed but wrong. A SEIPD v1
    // message starts with a prefix that repeats two of its octets, which allows such a key to be
    // noticed before the content is read.
    known.key[0] ^= 1;
    KnownKeyHelper helper(certs->at(0), known);
    auto out = decrypt_all(read_file(data_path("seipd1-x25519-v3pkesk.pgp")), helper);
    ASSERT_FALSE(out.plaintext.has_value());
    EXPECT_FALSE(helper.session_key_accepted);
    // This text comes from KnownKeyHelper::decrypt, so the refusal happened while the key was
    // tried and not at the later integrity check.
    EXPECT_EQ(out.plaintext.error().message, "decryption unsuccessful");
}

TEST(Messages, DecompressionIsBounded) {
    auto certs = parse_certificates(read_file(data_path("test-only-v4-x25519.cert")));
    ASSERT_TRUE(certs.has_value());
    KnownKeyHelper helper(certs->at(0), fixture_session_keys().at("seipd1-zlib-x25519.pgp"));
    DecryptorLimits limits;
    // Below the 244 octets the message expands to. The refusal has to come from create itself,
    // before the caller has read anything.
    limits.max_plaintext = 100;
    auto d = Decryptor::create(read_file(data_path("seipd1-zlib-x25519.pgp")), Policy::standard_now(), helper, limits);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind, ErrorKind::Limit);
}

TEST_P(Fixture, RefusesATruncatedMessage) {
    const auto& tc = GetParam();
    Bytes message = read_file(data_path(tc.message));
    message.resize(message.size() - 1);
    KnownKeyHelper helper(certificate(), fixture_session_keys().at(tc.message));
    // The kind of error is left open, since a missing octet may be noticed by the framing or by
    // the integrity check.
    EXPECT_FALSE(decrypt_all(message, helper).plaintext.has_value());
}

// The cases pair each encrypted packet with its PKESK version: seipd2 messages come with v6, the
// seipd1 and aead ones with v3. The aead ones are the only ones here that name an algorithm and
// still use a v3 PKESK.
INSTANTIATE_TEST_SUITE_P(
    OpenPgpJs, Fixture,
    ::testing::Values(
        FixtureCase{"seipd2-ocb-ecdh.pgp", "v4-curve25519legacy", 6, PublicKeyAlgorithm::Ecdh, AeadAlgorithm::Ocb},
        FixtureCase{"seipd2-eax-ecdh.pgp", "v4-curve25519legacy", 6, PublicKeyAlgorithm::Ecdh, AeadAlgorithm::Eax},
        FixtureCase{"seipd2-gcm-ecdh.pgp", "v4-curve25519legacy", 6, PublicKeyAlgorithm::Ecdh, AeadAlgorithm::Gcm},
        FixtureCase{"seipd1-x25519-v3pkesk.pgp", "v4-x25519", 3, PublicKeyAlgorithm::X25519, std::nullopt},
        FixtureCase{"seipd1-zlib-x25519.pgp", "v4-x25519", 3, PublicKeyAlgorithm::X25519, std::nullopt,
                    CompressionAlgorithm::Zlib},
        FixtureCase{"seipd2-zip-ecdh.pgp", "v4-curve25519legacy", 6, PublicKeyAlgorithm::Ecdh, AeadAlgorithm::Ocb,
                    CompressionAlgorithm::Zip},
        FixtureCase{"seipd2-ocb-x25519.pgp", "v6-x25519", 6, PublicKeyAlgorithm::X25519, AeadAlgorithm::Ocb},
        FixtureCase{"seipd2-ocb-x448.pgp", "v6-x448", 6, PublicKeyAlgorithm::X448, AeadAlgorithm::Ocb},
        FixtureCase{"aead-eax-ecdh.pgp", "v5-curve25519", 3, PublicKeyAlgorithm::Ecdh, AeadAlgorithm::Eax},
        FixtureCase{"aead-ocb-ecdh.pgp", "v5-curve25519", 3, PublicKeyAlgorithm::Ecdh, AeadAlgorithm::Ocb}),
    [](const auto& param_info) {
        // Test names may hold only letters, digits and underscores, so seipd2-ocb-ecdh.pgp turns
        // into seipd2_ocb_ecdh_pgp. File names that differ in punctuation alone would collide.
        std::string name = param_info.param.message;
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(FixtureStructure, SignedMessageIsRefusedByTheStructureCheck) {
    auto certs = parse_certificates(read_file(data_path("test-only-v6-x25519.cert")));
    ASSERT_TRUE(certs.has_value());
    KnownKeyHelper helper(certs->at(0), fixture_session_keys().at("seipd2-ocb-signed.pgp"));
    auto out = decrypt_all(read_file(data_path("seipd2-ocb-signed.pgp")), helper);
    ASSERT_FALSE(out.plaintext.has_value());
    EXPECT_EQ(out.plaintext.error().kind, ErrorKind::Callback);
    EXPECT_EQ(out.plaintext.error().message, "unsupported message structure");
    // The key was right and the message opened, so the refusal is due to its layers and nothing
    // earlier. The helper stores the layers before judging them, which is why they can be examined
    // below.
    EXPECT_TRUE(helper.session_key_accepted);
    ASSERT_GE(helper.seen_layers.size(), 2u);
    EXPECT_EQ(helper.seen_layers[0].kind, LayerKind::Encryption);
    EXPECT_TRUE(std::ranges::any_of(helper.seen_layers, [](const Layer& l) { return l.kind == LayerKind::Signature; }));
}

TEST(FixtureCertificates, V6CertificatesHaveSha256Fingerprints) {
    for (const char* name : {"test-only-v6-x25519.cert", "test-only-v6-x448.cert"}) {
        auto certs = parse_certificates(read_file(data_path(name)));
        ASSERT_TRUE(certs.has_value()) << name;
        const Certificate& c = certs->at(0);
        EXPECT_EQ(c.primary.version, 6);
        EXPECT_EQ(c.fingerprint().bytes.size(), 32u);
        // The stored Key ID has to agree with the one computed from the fingerprint, as recipients
        // may be matched by either.
        EXPECT_EQ(c.primary.key_id, c.fingerprint().key_id());
        EXPECT_FALSE(c.has_secret_key_material());
        ASSERT_EQ(c.subkeys.size(), 1u);
        EXPECT_EQ(c.subkeys[0].key.fingerprint.bytes.size(), 32u);
        // Cuts the four letters of "cert" and keeps the dot, so test-only-v6-x448.cert leads to
        // test-only-v6-x448.key.
        auto secret = parse_certificates(read_file(data_path(std::string(name, std::strlen(name) - 4) + "key")));
        ASSERT_TRUE(secret.has_value());
        EXPECT_TRUE(secret->at(0).has_secret_key_material());
        // A fingerprint covers only the public fields, so the secret export must yield the same
        // one. SecretKeyDecryptor::load relies on this to find its key.
        EXPECT_EQ(secret->at(0).fingerprint(), c.fingerprint());
    }
}

TEST(FixtureCertificates, NotValidBeforeTheyWereMade) {
    auto certs = parse_certificates(read_file(data_path("test-only-v6-x25519.cert")));
    ASSERT_TRUE(certs.has_value());
    // The fixtures were made on 2024-06-01.
    using namespace std::chrono;
    // The same parsed certificate is judged at two moments, one on each side of its creation, so
    // only the policy's time can account for the different results.
    EXPECT_FALSE(validate_certificate(certs->at(0), Policy::standard(sys_days{2024y / 5 / 1})).has_value());
    EXPECT_TRUE(validate_certificate(certs->at(0), Policy::standard(sys_days{2024y / 6 / 2})).has_value());
}

TEST(FixtureCertificates, TamperedSelfSignatureInvalidatesTheCertificate) {
    Bytes cert = read_file(data_path("test-only-v4-curve25519legacy.cert"));
    auto certs = parse_certificates(cert);
    ASSERT_TRUE(certs.has_value());
    // Shows that the certificate is valid as it stands, so the refusal at the end can be put down
    // to the changed octet.
    ASSERT_TRUE(validate_certificate(certs->at(0), Policy::standard_now()).has_value());
    // Change the User ID's last character: its certification no longer holds.
    const std::string marker = "example.invalid>";
    // The marker has 16 characters, so offset 16 - 2 = 14 is the d before the closing bracket, and
    // flipping its lowest bit makes it an e. The length stays the same, so the packets still parse
    // and the fault shows only when the signature is checked.
    auto it = std::search(cert.begin(), cert.end(), marker.begin(), marker.end());
    ASSERT_NE(it, cert.end());
    *(it + static_cast<std::ptrdiff_t>(marker.size()) - 2) ^= 0x01;
    auto tampered = parse_certificates(cert);
    ASSERT_TRUE(tampered.has_value());
    EXPECT_FALSE(validate_certificate(tampered->at(0), Policy::standard_now()).has_value());
}

TEST(Messages, RefusesUnprotectedAndUnencryptedData) {
    struct NoHelper : DecryptionHelper {
        // Set once the decryptor asks for a session key. One helper serves all the inputs, so a
        // single request in any round makes the final check fail.
        bool called = false;
        Result<Certificate> decrypt(std::span<const Pkesk>, std::span<const Skesk>, std::optional<SymmetricAlgorithm>,
                                    const SessionKeyTrial&) override {
            called = true;
            return std::unexpected(Error{ErrorKind::Callback, "no"});
        }
        // Agrees to any structure, so that a refusal can't come from here and must be the
        // decryptor's own.
        Result<void> check_structure(std::span<const Layer>) override { return {}; }
    } helper;
    // Tag 9 (Symmetrically Encrypted Data), a bare Literal Data packet, and
    // nothing at all.
    for (const char* hex : {"C9 05 0102030405", "CB 07 62 00 00000000 78", ""}) {
        auto d = Decryptor::create(from_hex(hex), Policy::standard_now(), helper);
        EXPECT_FALSE(d.has_value()) << hex;
    }
    EXPECT_FALSE(helper.called);
}

TEST(Messages, MarkerAndPaddingAreSkippedAndSkeskReported) {
    Bytes message = from_hex("CA 03 504750");          // Marker "PGP"
    Bytes skesk = from_hex("C3 04 04 09 00 08");        // SKESK v4 (never used)
    Bytes padding = from_hex("D5 03 000000");            // Padding
    Bytes body = read_file(data_path("seipd2-ocb-x25519.pgp"));
    // The marker comes first, then the SKESK and the padding, and the real message last, so the
    // decryptor has to get past all three before it meets the PKESK.
    message.insert(message.end(), skesk.begin(), skesk.end());
    message.insert(message.end(), padding.begin(), padding.end());
    message.insert(message.end(), body.begin(), body.end());
    auto certs = parse_certificates(read_file(data_path("test-only-v6-x25519.cert")));
    KnownKeyHelper helper(certs->at(0), fixture_session_keys().at("seipd2-ocb-x25519.pgp"));
    auto out = decrypt_all(message, helper);
    ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
    // The SKESK is counted although the PKESK opens the message, while marker and padding show up
    // in neither list.
    EXPECT_EQ(helper.seen_skesks, 1u);
    EXPECT_EQ(helper.seen_pkesks.size(), 1u);
}

TEST(Messages, ReadStopsAtTheEndAndReportsProcessed) {
    auto certs = parse_certificates(read_file(data_path("test-only-v6-x25519.cert")));
    KnownKeyHelper helper(certs->at(0), fixture_session_keys().at("seipd2-ocb-x25519.pgp"));
    auto d = Decryptor::create(read_file(data_path("seipd2-ocb-x25519.pgp")), Policy::standard_now(), helper);
    ASSERT_TRUE(d.has_value());
    // One octet short of the plaintext: the first read fills all 243 octets and leaves one behind,
    // so the message can't count as processed yet.
    std::vector<std::uint8_t> buf(fixture_plaintext.size() - 1);
    EXPECT_EQ(d->read(buf).value(), buf.size());
    EXPECT_FALSE(d->message_processed());
    EXPECT_EQ(d->read(buf).value(), 1u);
    // Becomes true with the read that hands out the last octet. A caller needn't wait for the read
    // that returns 0, and that read reports the end, not an error.
    EXPECT_TRUE(d->message_processed());
    EXPECT_EQ(d->read(buf).value(), 0u);
}

}  // namespace
}  // namespace openpgp::test
