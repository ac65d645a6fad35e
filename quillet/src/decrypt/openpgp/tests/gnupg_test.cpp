// Certificates and messages made by a real GnuPG at test time, in a private
// GNUPGHOME: every key type GnuPG 2.2 makes, every compression it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "gnupg_rig.hpp"
#include "support.hpp"

namespace openpgp::test {
namespace {

// Makes an owned copy, so it can take the output of a temporary RunResult and keep the octets
// after that result is gone.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Reads the line gpg prints for --show-session-key: a decimal algorithm number, a colon and the
// key in hex. '9:00FF' would give algorithm 9 and the two octets 00 FF. Returns nullopt when no
// such line is present, for example when gpg could not decrypt.
std::optional<KnownSessionKey> session_key_from(const std::string& gpg_stderr) {
    static const std::regex re("session key: '([0-9]+):([0-9A-Fa-f]+)'");
    std::smatch m;
    if (!std::regex_search(gpg_stderr, m, re)) return std::nullopt;
    return KnownSessionKey{static_cast<SymmetricAlgorithm>(std::stoi(m[1].str())), from_hex(m[2].str())};
}

// One row of the key matrix: the names handed to gpg and what the parser should report for the
// result. Curve::Unknown marks the RSA rows, and the test branches on it.
struct KeyType {
    const char* name;
    const char* primary;
    const char* subkey;
    PublicKeyAlgorithm sign_algorithm;
    PublicKeyAlgorithm encrypt_algorithm;
    Curve curve;       // of the encryption subkey
    std::size_t bits;  // of the encryption subkey
};

class GnupgKeys : public ::testing::TestWithParam<KeyType> {};

// Follows one key type from generation through parsing, validation and decryption, with gpg's own
// output as the reference at each stage. Each parameter gets a new rig and so an empty keyring.
TEST_P(GnupgKeys, CertificatesParseValidateAndMessagesDecrypt) {
    const KeyType& kt = GetParam();
    GnupgRig rig;
    const std::string uid = std::string("Test ") + kt.name + " <test@example.invalid>";
    const std::string fpr = rig.make_key(uid, kt.primary, kt.subkey);
    const auto fprs = rig.fingerprints(fpr);
    // The primary comes first and its subkey second; the indexes 0 and 1 below depend on this.
    ASSERT_EQ(fprs.size(), 2u);

    // The certificate: fingerprints as gpg computes them, one valid
    // encryption subkey, no secret material.
    const auto exported = rig.gpg({"--export", fpr});
    ASSERT_EQ(exported.status, 0);
    auto certs = parse_certificates(bytes_of(exported.out));
    ASSERT_TRUE(certs.has_value()) << certs.error().message;
    ASSERT_EQ(certs->size(), 1u);
    // cert refers into certs, and sub further down is reached through valid, so both results have
    // to stay in scope for the rest of the test.
    const Certificate& cert = certs->at(0);
    EXPECT_FALSE(cert.has_secret_key_material());
    // The comparison is of text, so hex() has to produce uppercase digits as gpg does.
    EXPECT_EQ(cert.fingerprint().hex(), fprs[0]);
    EXPECT_EQ(cert.primary.algorithm, kt.sign_algorithm);
    ASSERT_EQ(cert.subkeys.size(), 1u);
    EXPECT_EQ(cert.subkeys[0].key.fingerprint.hex(), fprs[1]);
    // A version 4 key ID is the last 8 octets of the 20-octet fingerprint. In hex that is the last
    // 16 of 40 characters, starting at 24.
    EXPECT_EQ(cert.subkeys[0].key.key_id.hex(), fprs[1].substr(24));
    auto valid = validate_certificate(cert, Policy::standard_now());
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    ASSERT_EQ(valid->encryption_subkeys.size(), 1u);
    const PublicKey& sub = valid->encryption_subkeys[0]->key;
    EXPECT_EQ(sub.algorithm, kt.encrypt_algorithm);
    EXPECT_EQ(sub.curve, kt.curve);
    EXPECT_EQ(sub.bits(), kt.bits);
    if (kt.curve == Curve::Unknown) {
        EXPECT_FALSE(sub.rsa_n.empty());
        // An OpenPGP integer is stored without leading zero octets, so the first octet of the
        // modulus must not be zero.
        EXPECT_NE(sub.rsa_n[0], 0);
        // 010001 is 65537, the public exponent gpg uses for the RSA keys it makes.
        EXPECT_EQ(sub.rsa_e, from_hex("010001"));
    } else {
        // The first octet tells the point's encoding: 0x40 marks the native Curve25519 form, 0x04
        // an uncompressed point with both coordinates, as used for the NIST and Brainpool curves.
        EXPECT_EQ(sub.ecc_point[0], kt.curve == Curve::Curve25519Legacy ? 0x40 : 0x04);
        // An ECDH key also names the hash and cipher used to unwrap the session key. Without them
        // the derivation below could not be done.
        EXPECT_TRUE(sub.ecdh_kdf.has_value());
    }

    // The same key with its private part, to check that secret material is noticed and to get the
    // subkey's private key for the second decryption below. The key was made with an empty
    // passphrase, so loading it takes none.
    const auto secret_export = rig.gpg({"--export-secret-keys", fpr});
    ASSERT_EQ(secret_export.status, 0);
    auto secret_certs = parse_certificates(bytes_of(secret_export.out));
    ASSERT_TRUE(secret_certs.has_value());
    EXPECT_TRUE(secret_certs->at(0).has_secret_key_material());
    // Selected by the subkey's fingerprint, since the export holds the primary's secret key as
    // well and that one does not decrypt messages.
    auto secret_key = SecretKeyDecryptor::load(bytes_of(secret_export.out), sub.fingerprint);
    ASSERT_TRUE(secret_key.has_value());

    // Messages, from standard input (so gpg writes partial body lengths),
    // with each compression GnuPG offers.
    std::string plaintext = std::string("pw-") + kt.name + "\nuser: someone\n";
    // Adds 2,690 octets: 10 lines of 12, 90 of 13 and 100 of 14. The repetition gives the
    // compressors something to work on.
    for (int i = 0; i < 200; ++i) plaintext += "note line " + std::to_string(i) + "\n";
    // `args` go to gpg, and `layer` is the compression packet that should then appear. nullopt
    // means that the literal data sits directly inside the encryption.
    struct Compression {
        std::vector<std::string> args;
        std::optional<CompressionAlgorithm> layer;
    };
    // The first entry passes no option and so checks gpg's default choice, which is expected to be
    // zlib.
    const Compression compressions[] = {
        {{}, CompressionAlgorithm::Zlib},
        {{"--compress-algo", "none"}, std::nullopt},
        {{"--compress-algo", "zip"}, CompressionAlgorithm::Zip},
        {{"--compress-algo", "bzip2"}, CompressionAlgorithm::Bzip2},
    };
    for (const auto& comp : compressions) {
        SCOPED_TRACE(comp.args.empty() ? "default" : comp.args[1]);
        // Trusting each key outright keeps the trust database from deciding whether gpg accepts
        // the recipient, as batch mode cannot ask.
        std::vector<std::string> args{"--trust-model", "always", "-e", "-r", fpr};
        args.insert(args.end(), comp.args.begin(), comp.args.end());
        const auto enc = rig.gpg(args, plaintext);
        ASSERT_EQ(enc.status, 0) << enc.err;
        // gpg opens its own message first. This proves the input good before our reader is judged
        // by it, and yields the session key on stderr.
        const auto shown = rig.gpg({"--show-session-key", "-d"}, enc.out);
        ASSERT_EQ(shown.status, 0) << shown.err;
        ASSERT_EQ(shown.out, plaintext);
        const auto known = session_key_from(shown.err);
        ASSERT_TRUE(known.has_value()) << shown.err;

        // The first pass hands over the session key gpg reported. It covers packet parsing,
        // symmetric decryption and decompression without any private-key step, so a failure here
        // is not one of key derivation.
        KnownKeyHelper helper(cert, known);
        auto out = decrypt_all(bytes_of(enc.out), helper);
        ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
        EXPECT_EQ(*out.plaintext, plaintext);
        EXPECT_TRUE(out.processed);
        ASSERT_EQ(helper.seen_pkesks.size(), 1u);
        EXPECT_EQ(helper.seen_pkesks[0].version, 3);
        // A version 3 PKESK names its recipient by the 8-octet key ID alone, so it is matched
        // against the full fingerprint with aliases() and not compared for equality.
        EXPECT_TRUE(helper.seen_pkesks[0].recipient.aliases(sub.fingerprint));
        // Layers are recorded from the outside in: encryption first, then compression if there is
        // any. An uncompressed message therefore gives one layer and the others two.
        ASSERT_EQ(helper.seen_layers.size(), comp.layer ? 2u : 1u);
        EXPECT_EQ(helper.seen_layers[0].kind, LayerKind::Encryption);
        EXPECT_EQ(helper.seen_layers[0].symmetric, known->algorithm);
        if (comp.layer) {
            EXPECT_EQ(helper.seen_layers[1].kind, LayerKind::Compression);
            EXPECT_EQ(helper.seen_layers[1].compression, *comp.layer);
        }

        // The real private-key math: decrypt_pkesk over what the agent would
        // return gives gpg's session key.
        KnownKeyHelper via_pkesk(cert, std::nullopt);
        // With nullopt as the known key, the session key has to come from the PKESK through this
        // private key. The helper holds a pointer, so secret_key must outlive it.
        via_pkesk.private_key = &*secret_key;
        auto out2 = decrypt_all(bytes_of(enc.out), via_pkesk);
        ASSERT_TRUE(out2.plaintext.has_value()) << out2.plaintext.error().message;
        EXPECT_EQ(*out2.plaintext, plaintext);
        ASSERT_TRUE(via_pkesk.derived.has_value());
        EXPECT_EQ(via_pkesk.derived->algorithm, known->algorithm);
        // The derived key is copied into Bytes so that the two can be compared octet by octet.
        EXPECT_EQ(Bytes(via_pkesk.derived->key.begin(), via_pkesk.derived->key.end()), known->key);

        // A bit flipped in the encrypted data (which ends the message; the
        // PKESK before it may be half of a short RSA-4096 message) is caught.
        for (std::size_t back : {30u, 5u}) {
            // In a version 1 encrypted packet the last 22 octets are the MDC packet: 2 of header
            // and 20 of SHA-1. So 5 back aims at the digest itself, and 30 back at the data it
            // covers.
            std::string tampered = enc.out;
            // XOR with 0x04 changes one bit and leaves the length alone. The cast is needed
            // because the operands are promoted to int.
            tampered[tampered.size() - back] = static_cast<char>(tampered[tampered.size() - back] ^ 0x04);
            KnownKeyHelper tampered_helper(cert, known);
            auto bad = decrypt_all(bytes_of(tampered), tampered_helper);
            // Damage must leave no plaintext at all in the result, not a partial text beside an
            // error.
            ASSERT_FALSE(bad.plaintext.has_value());
            // gpg writes partial body lengths, so the flip may hit a length
            // octet instead of ciphertext.
            const auto kind = bad.plaintext.error().kind;
            EXPECT_TRUE(kind == ErrorKind::Integrity || kind == ErrorKind::Malformed) << bad.plaintext.error().message;
        }
    }
}

// The NIST and Brainpool rows use one curve name for both keys, while the last row needs two,
// since signing takes ed25519 and encryption cv25519. The final argument names each test after its
// row, so row names must be unique and hold just letters, digits or underscores, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Gpg22, GnupgKeys,
    ::testing::Values(
        KeyType{"rsa2048", "rsa2048", "rsa2048", PublicKeyAlgorithm::RsaEncryptSign, PublicKeyAlgorithm::RsaEncryptSign,
                Curve::Unknown, 2048},
        KeyType{"rsa3072", "rsa3072", "rsa3072", PublicKeyAlgorithm::RsaEncryptSign, PublicKeyAlgorithm::RsaEncryptSign,
                Curve::Unknown, 3072},
        KeyType{"rsa4096", "rsa4096", "rsa4096", PublicKeyAlgorithm::RsaEncryptSign, PublicKeyAlgorithm::RsaEncryptSign,
                Curve::Unknown, 4096},
        KeyType{"nistp256", "nistp256", "nistp256", PublicKeyAlgorithm::Ecdsa, PublicKeyAlgorithm::Ecdh,
                Curve::NistP256, 256},
        KeyType{"nistp384", "nistp384", "nistp384", PublicKeyAlgorithm::Ecdsa, PublicKeyAlgorithm::Ecdh,
                Curve::NistP384, 384},
        KeyType{"nistp521", "nistp521", "nistp521", PublicKeyAlgorithm::Ecdsa, PublicKeyAlgorithm::Ecdh,
                Curve::NistP521, 521},
        KeyType{"brainpoolP256r1", "brainpoolP256r1", "brainpoolP256r1", PublicKeyAlgorithm::Ecdsa,
                PublicKeyAlgorithm::Ecdh, Curve::BrainpoolP256r1, 256},
        KeyType{"brainpoolP384r1", "brainpoolP384r1", "brainpoolP384r1", PublicKeyAlgorithm::Ecdsa,
                PublicKeyAlgorithm::Ecdh, Curve::BrainpoolP384r1, 384},
        KeyType{"brainpoolP512r1", "brainpoolP512r1", "brainpoolP512r1", PublicKeyAlgorithm::Ecdsa,
                PublicKeyAlgorithm::Ecdh, Curve::BrainpoolP512r1, 512},
        KeyType{"ed25519", "ed25519", "cv25519", PublicKeyAlgorithm::EddsaLegacy, PublicKeyAlgorithm::Ecdh,
                Curve::Curve25519Legacy, 256}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(GnupgMessages, SignedMessagesReachTheStructureCheckAndAreRefused) {
    GnupgRig rig;
    const std::string fpr = rig.make_key("Signer <s@example.invalid>", "ed25519", "cv25519");
    auto certs = parse_certificates(bytes_of(rig.gpg({"--export", fpr}).out));
    ASSERT_TRUE(certs.has_value());
    // With zlib the signature packets sit inside a compressed packet, with none directly inside
    // the encryption. The refusal must be the same at either depth.
    for (const auto& compress : {"zlib", "none"}) {
        SCOPED_TRACE(compress);
        const auto enc = rig.gpg(
            {"--trust-model", "always", "--compress-algo", compress, "-s", "-e", "-u", fpr, "-r", fpr}, "secret\n");
        ASSERT_EQ(enc.status, 0) << enc.err;
        const auto known = session_key_from(rig.gpg({"--show-session-key", "-d"}, enc.out).err);
        ASSERT_TRUE(known.has_value());
        KnownKeyHelper helper(certs->at(0), known);
        auto out = decrypt_all(bytes_of(enc.out), helper);
        ASSERT_FALSE(out.plaintext.has_value());
        // The exact wording is part of the check, so a change to the message has to be made here
        // too.
        EXPECT_EQ(out.plaintext.error().message, "unsupported message structure");
        // An accepted session key shows that the data was decrypted and that the refusal came
        // afterwards, from what was inside. The layer check below confirms that the signature was
        // reported to the helper before the message was turned down.
        EXPECT_TRUE(helper.session_key_accepted);
        EXPECT_TRUE(std::ranges::any_of(helper.seen_layers,
                                        [](const Layer& l) { return l.kind == LayerKind::Signature; }));
    }
}

// SEIPD v1 with each cipher gpg can be told to use: the supported ones open,
// the others are refused when the session key is tried. (IDEA depends on
// whether OpenSSL's legacy provider was built with it; Debian's is not.)
TEST(GnupgMessages, EveryCipherGnupgWrites) {
    GnupgRig rig;
    const std::string fpr = rig.make_key("Ciphers <c@example.invalid>", "ed25519", "cv25519");
    auto certs = parse_certificates(bytes_of(rig.gpg({"--export", fpr}).out));
    ASSERT_TRUE(certs.has_value());
    struct Case {
        const char* name;
        SymmetricAlgorithm algorithm;
        bool supported;
    };
    // `supported` says whether the reader is expected to open the cipher. Twofish is the one row
    // marked false; gpg still writes it, so the refusal is tested on a genuine message.
    const Case cases[] = {
        {"AES", SymmetricAlgorithm::Aes128, true},          {"AES192", SymmetricAlgorithm::Aes192, true},
        {"AES256", SymmetricAlgorithm::Aes256, true},       {"CAMELLIA128", SymmetricAlgorithm::Camellia128, true},
        {"CAMELLIA192", SymmetricAlgorithm::Camellia192, true}, {"CAMELLIA256", SymmetricAlgorithm::Camellia256, true},
        {"3DES", SymmetricAlgorithm::TripleDes, true},       {"CAST5", SymmetricAlgorithm::Cast5, true},
        {"BLOWFISH", SymmetricAlgorithm::Blowfish, true},   {"TWOFISH", SymmetricAlgorithm::Twofish, false},
    };
    // GnuPG 2.4 writes the 64-bit block ciphers (3DES, CAST5, Blowfish) only
    // when allowed to; stores still hold entries that earlier releases wrote
    // with them. GnuPG 2.2 has no such option and writes them as asked.
    std::vector<std::string> encrypt = {"--trust-model", "always"};
    // --dump-options prints one option per line. Including the line end in the search matches the
    // complete name and not the start of a longer one.
    if (rig.gpg({"--dump-options"}).out.find("--allow-old-cipher-algos\n") != std::string::npos)
        encrypt.emplace_back("--allow-old-cipher-algos");
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A copy for each cipher, so that one row's --cipher-algo does not carry over to the next.
        std::vector<std::string> args = encrypt;
        args.insert(args.end(), {"--cipher-algo", tc.name, "-e", "-r", fpr});
        const auto enc = rig.gpg(args, "pw\n");
        ASSERT_EQ(enc.status, 0) << enc.err;
        const auto known = session_key_from(rig.gpg({"--show-session-key", "-d"}, enc.out).err);
        ASSERT_TRUE(known.has_value());
        // Confirms that gpg really used the cipher it was asked for. Had it chosen another from
        // the key's preferences, the row would test the wrong algorithm.
        ASSERT_EQ(known->algorithm, tc.algorithm);
        KnownKeyHelper helper(certs->at(0), known);
        auto out = decrypt_all(bytes_of(enc.out), helper);
        if (tc.supported) {
            ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
            EXPECT_EQ(*out.plaintext, "pw\n");
            EXPECT_EQ(helper.seen_layers.at(0).symmetric, tc.algorithm);
        } else {
            EXPECT_FALSE(out.plaintext.has_value());
            // The refusal has to happen at the session key, before any data is decrypted. A
            // failure later on would leave this flag set.
            EXPECT_FALSE(helper.session_key_accepted);
        }
    }
}

// gpg --armor's messages, with the checksum gpg computes, dearmor to the
// same bytes as gpg's own --dearmor gives and open like binary ones.
TEST(GnupgMessages, ArmoredMessagesDearmorAsGnupgDoes) {
    GnupgRig rig;
    const std::string fpr = rig.make_key("Armor <a@example.invalid>", "ed25519", "cv25519");
    auto certs = parse_certificates(bytes_of(rig.gpg({"--export", fpr}).out));
    ASSERT_TRUE(certs.has_value());
    for (const auto& compress : {"zlib", "none"}) {
        SCOPED_TRACE(compress);
        const auto enc = rig.gpg(
            {"--trust-model", "always", "--compress-algo", compress, "--armor", "-e", "-r", fpr}, "pw\n");
        ASSERT_EQ(enc.status, 0) << enc.err;
        ASSERT_TRUE(enc.out.starts_with("-----BEGIN PGP MESSAGE-----\n")) << enc.out;
        // Armor lines hold 64 characters, a multiple of 4, so padding does not begin a line and
        // "\n=" can only be the checksum. Without one, the comparison below would no longer
        // exercise the checksum path.
        ASSERT_NE(enc.out.find("\n="), std::string::npos) << "gpg wrote no checksum line";
        // gpg's own decoding serves as the reference, so the expected octets do not come from the
        // code under test.
        const auto binary = rig.gpg({"--dearmor"}, enc.out);
        ASSERT_EQ(binary.status, 0) << binary.err;

        auto ours = dearmor_message(bytes_of(enc.out), 1 << 20);
        ASSERT_TRUE(ours.has_value()) << ours.error().message;
        EXPECT_EQ(*ours, bytes_of(binary.out));
        // gpg detects armor by itself, so it is given the armored text, while our decryption works
        // from the dearmored octets.
        const auto known = session_key_from(rig.gpg({"--show-session-key", "-d"}, enc.out).err);
        ASSERT_TRUE(known.has_value());
        KnownKeyHelper helper(certs->at(0), known);
        auto out = decrypt_all(*ours, helper);
        ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
        EXPECT_EQ(*out.plaintext, "pw\n");
    }
}

TEST(GnupgMessages, SeveralRecipientsGiveOnePkeskEach) {
    GnupgRig rig;
    const std::string a = rig.make_key("A <a@example.invalid>", "ed25519", "cv25519");
    const std::string b = rig.make_key("B <b@example.invalid>", "nistp256", "nistp256");
    // One encrypted body with two PKESKs in front, one for each recipient, both wrapping the same
    // session key. The recipients use different curves, so the PKESKs differ in size and form.
    const auto enc = rig.gpg({"--trust-model", "always", "-e", "-r", a, "-r", b}, "shared\n");
    ASSERT_EQ(enc.status, 0);
    const auto known = session_key_from(rig.gpg({"--show-session-key", "-d"}, enc.out).err);
    // The single session key must open the message whichever recipient's certificate the helper
    // holds.
    for (const auto& fpr : {a, b}) {
        auto certs = parse_certificates(bytes_of(rig.gpg({"--export", fpr}).out));
        ASSERT_TRUE(certs.has_value());
        KnownKeyHelper helper(certs->at(0), known);
        auto out = decrypt_all(bytes_of(enc.out), helper);
        ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
        EXPECT_EQ(*out.plaintext, "shared\n");
        // Both PKESKs are offered to the helper in either run, including the one meant for the
        // other recipient. Picking the right one is left to the helper.
        EXPECT_EQ(helper.seen_pkesks.size(), 2u);
    }
}

// SHA-1 binding signatures count only when made before 2023-02-01; RSA keys
// below 2048 bits are refused.
TEST(GnupgPolicy, OldSha1BindingsAcceptedNewOnesAndSmallRsaRefused) {
    GnupgRig rig;
    // make_key puts these options before both of its commands, so the primary's self-signature and
    // the first subkey's binding are both SHA-1 and dated 2020, ahead of the cutoff.
    const std::vector<std::string> in_2020{"--faked-system-time", "20200101T000000", "--cert-digest-algo", "SHA1"};
    const std::string fpr = rig.make_key("Old <old@example.invalid>", "ed25519", "cv25519", in_2020);
    // The same digest but today's date, so this binding differs from the first subkey's in its
    // age.
    auto r = rig.gpg({"--cert-digest-algo", "SHA1", "--passphrase", "", "--quick-add-key", fpr, "cv25519", "encr",
                      "never"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Uses gpg's default digest, which leaves the 1024-bit size as the reason for leaving this
    // subkey out.
    r = rig.gpg({"--passphrase", "", "--quick-add-key", fpr, "rsa1024", "encr", "never"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = rig.gpg({"--passphrase", "", "--quick-add-key", fpr, "ed25519", "sign", "never"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto fprs = rig.fingerprints(fpr);
    // The primary and four subkeys in the order they were added: the 2020 one at index 1, then the
    // new SHA-1 binding, RSA-1024 and the signing subkey at index 4.
    ASSERT_EQ(fprs.size(), 5u);

    auto certs = parse_certificates(bytes_of(rig.gpg({"--export", fpr}).out));
    ASSERT_TRUE(certs.has_value());
    // The certificate as a whole must stay valid: its 2020 self-signature still counts, and an
    // unacceptable subkey is dropped without spoiling the others.
    auto valid = validate_certificate(certs->at(0), Policy::standard_now());
    ASSERT_TRUE(valid.has_value()) << valid.error().message;
    // Only the 2020 subkey: the new SHA-1 binding, the RSA-1024 subkey and
    // the signing-only subkey are all left out.
    ASSERT_EQ(valid->encryption_subkeys.size(), 1u);
    EXPECT_EQ(valid->encryption_subkeys[0]->key.fingerprint.hex(), fprs[1]);

    // A certificate whose only self-signature is a recent SHA-1 one is invalid.
    const std::string fresh = rig.make_key("New <new@example.invalid>", "ed25519", "cv25519",
                                           {"--cert-digest-algo", "SHA1"});
    auto fresh_certs = parse_certificates(bytes_of(rig.gpg({"--export", fresh}).out));
    ASSERT_TRUE(fresh_certs.has_value());
    EXPECT_FALSE(validate_certificate(fresh_certs->at(0), Policy::standard_now()).has_value());
    // ... and so is one with an RSA-1024 primary key.
    const std::string small = rig.make_key("Small <small@example.invalid>", "rsa1024", "cv25519");
    // The cv25519 subkey and the default digest would pass on their own, so the size of the
    // primary is what invalidates this certificate.
    auto small_certs = parse_certificates(bytes_of(rig.gpg({"--export", small}).out));
    ASSERT_TRUE(small_certs.has_value());
    EXPECT_FALSE(validate_certificate(small_certs->at(0), Policy::standard_now()).has_value());
}

TEST(GnupgCertificates, ManyCertificatesInOneExport) {
    GnupgRig rig;
    const std::string a = rig.make_key("A <a@example.invalid>", "ed25519", "cv25519");
    const std::string b = rig.make_key("B <b@example.invalid>", "nistp384", "nistp384");
    auto certs = parse_certificates(bytes_of(rig.gpg({"--export", a, b}).out));
    ASSERT_TRUE(certs.has_value());
    ASSERT_EQ(certs->size(), 2u);
    std::vector<std::string> got{certs->at(0).fingerprint().hex(), certs->at(1).fingerprint().hex()};
    // Both lists are sorted because the test does not depend on the order in which gpg exports the
    // keys.
    std::ranges::sort(got);
    std::vector<std::string> want{a, b};
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
    // Truncating the export anywhere inside a packet is an error.
    const auto whole = rig.gpg({"--export", a}).out;
    // Dropping 3 octets leaves the last packet shorter than the length its header declares. The
    // parser must fail outright and not return the packets that came before it.
    EXPECT_FALSE(parse_certificates(bytes_of(whole.substr(0, whole.size() - 3))).has_value());
}

}  // namespace
}  // namespace openpgp::test
