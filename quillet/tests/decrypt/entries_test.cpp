// Entries of real `pass` stores, made by real GnuPG with keys made here,
// decrypted through a real gpg-agent.
#include <gtest/gtest.h>

#include "entry_fields.hpp"
#include "helper.hpp"
#include "openpgp.hpp"
#include "pass_decrypt.hpp"
#include "rig.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::decrypt_plaintext;
using quillet::decrypt_selected;
using quillet::DecryptError;

std::string text_of(const quillet::SecretBuffer& buffer) {
    return std::string(buffer.view());
}

struct KeyType {
    const char* name;
    const char* primary;
    const char* subkey;
    friend std::ostream& operator<<(std::ostream& out, const KeyType& type) { return out << type.name; }
};

class EveryKeyType : public ::testing::TestWithParam<KeyType> {};

// One key per type serves both checks, since key generation dominates the time.
TEST_P(EveryKeyType, KeygripsMatchGnupgAndPassEntryDecryptsThroughTheAgent) {
    const auto& type = GetParam();
    rig::GnupgHome gnupg;
    const std::string fpr =
        gnupg.make_key(std::string("k-") + type.name + " <k@quillet.test>", type.primary, type.subkey);

    const std::string exported = gnupg.export_public(fpr);
    auto certificates = openpgp::parse_certificates(
        {reinterpret_cast<const std::uint8_t*>(exported.data()), exported.size()});
    ASSERT_TRUE(certificates);
    ASSERT_EQ(certificates->size(), 1u);
    std::vector<std::pair<std::string, std::string>> ours, gnupgs;
    const auto& certificate = certificates->front();
    auto grip_hex = [](const openpgp::PublicKey& key) {
        auto grip = quillet::pass_decrypt::keygrip_of(key);
        return grip ? quillet::pass_decrypt::keygrip_hex(*grip) : std::string("none");
    };
    ours.emplace_back(certificate.primary.fingerprint.hex(), grip_hex(certificate.primary));
    for (const auto& subkey : certificate.subkeys)
        ours.emplace_back(subkey.key.fingerprint.hex(), grip_hex(subkey.key));
    for (const auto& key : gnupg.keys(fpr)) gnupgs.emplace_back(key.fingerprint, key.keygrip);
    EXPECT_EQ(ours, gnupgs);
    EXPECT_EQ(ours.size(), 2u);

    rig::PassStore store(gnupg.root() / "store", {fpr});
    const auto entry = store.insert("web/mail", "correct horse\nuser: me\n");
    auto whole = decrypt_plaintext(entry, store.root());
    ASSERT_TRUE(whole) << static_cast<int>(whole.error());
    EXPECT_EQ(text_of(*whole), "correct horse\nuser: me\n");
    auto line = decrypt_selected(entry, store.root());
    ASSERT_TRUE(line) << static_cast<int>(line.error());
    EXPECT_EQ(text_of(*line), "correct horse");
}

// GnuPG 2.4 can keep the public keys in keyboxd instead of pubring.kbx (its
// own new homes do, with "use-keyboxd" in common.conf): the recipients'
// certificates that quillet exports through gpg then come from the daemon.
TEST(KeyboxdHome, EntryDecryptsWhenGnupgKeepsTheKeysInKeyboxd) {
    if (!rig::GnupgHome::keyboxd_available())
        GTEST_SKIP() << "this GnuPG has no keyboxd (GnuPG 2.2, as on Debian 12)";
    rig::GnupgHome gnupg;
    gnupg.use_keyboxd();
    const std::string fpr = gnupg.make_key("kbx <kbx@quillet.test>", "ed25519", "cv25519");
    EXPECT_TRUE(fs::is_directory(gnupg.home() / "public-keys.d"));
    EXPECT_FALSE(fs::exists(gnupg.home() / "pubring.kbx"));
    rig::PassStore store(gnupg.root() / "store", {fpr});
    const auto entry = store.insert("web/kbx", "keyboxd horse\n");
    auto line = decrypt_selected(entry, store.root());
    ASSERT_TRUE(line) << static_cast<int>(line.error());
    EXPECT_EQ(text_of(*line), "keyboxd horse");
}

// An entry that holds only a one-time-code URI, as services hand it out
// (the padding percent-encoded): its code is the one oathtool makes for the
// same key at the same time, and Enter without an item option refuses it
// instead of handing out the URI, which holds the key.
TEST(CodeOnlyEntry, GivesItsCodeAndNeverTheUri) {
    rig::GnupgHome gnupg;
    const std::string fpr = gnupg.make_key("k-otp <k@quillet.test>", "ed25519", "cv25519");
    rig::PassStore store(gnupg.root() / "store", {fpr});
    const std::string uri =
        "otpauth://totp/Mail:alice%40example.org?secret=JBSWY3DPEHPK3PXPAE%3D%3D%3D%3D%3D%3D"
        "&issuer=Mail";
    const auto entry = store.insert("mail-otp", uri + "\n");

    auto line = decrypt_selected(entry, store.root());
    EXPECT_EQ(line, std::unexpected(DecryptError::NotAuthenticated));
    auto whole = decrypt_plaintext(entry, store.root());
    ASSERT_TRUE(whole) << static_cast<int>(whole.error());
    using quillet::ItemKind;
    EXPECT_EQ(quillet::entry_items(quillet::parse_entry(whole->view())).size(), 1u);
    const std::chrono::sys_seconds at{std::chrono::seconds(1'700'000'000)};
    auto code = quillet::extract_item(*whole, {ItemKind::OneTimeCode, {}}, at, "mail-otp");
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(text_of(code->secret) + "\n",
              rig::run_ok({"oathtool", "--totp", "-b", "--now", "@1700000000", "JBSWY3DPEHPK3PXPAE"}));
    auto password = quillet::extract_item(*whole, {ItemKind::Password, {}}, at, "mail-otp");
    ASSERT_FALSE(password.has_value());
    EXPECT_EQ(password.error(), quillet::ItemError::PasswordUnusable);
}

INSTANTIATE_TEST_SUITE_P(Keys, EveryKeyType,
                         ::testing::Values(KeyType{"rsa2048", "rsa2048", "rsa2048"},
                                           KeyType{"rsa3072", "rsa3072", "rsa3072"},
                                           KeyType{"nistp256", "nistp256", "nistp256"},
                                           KeyType{"nistp384", "nistp384", "nistp384"},
                                           KeyType{"nistp521", "nistp521", "nistp521"},
                                           KeyType{"brainpoolP256r1", "brainpoolP256r1", "brainpoolP256r1"},
                                           KeyType{"brainpoolP384r1", "brainpoolP384r1", "brainpoolP384r1"},
                                           KeyType{"brainpoolP512r1", "brainpoolP512r1", "brainpoolP512r1"},
                                           KeyType{"cv25519", "ed25519", "cv25519"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
