// Messages GnuPG 2.2 cannot write (PKESK v6 with SEIPD v2 in OCB, EAX and
// GCM; the AEAD Encrypted Data packet), made by OpenPGP.js for the OpenPGP
// module's tests, opened as store entries through the real agent holding the
// committed TEST-ONLY keys; and entries for keys the agent cannot hold.
#include <gtest/gtest.h>

#include "pass_decrypt.hpp"
#include "rig.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path data_dir = QUILLET_OPENPGP_FIXTURES;

TEST(OpenpgpJsFixtures, DecryptThroughTheAgent) {
    const std::string plaintext = "TEST-ONLY fixture line\n" + [] {
        std::string filler;
        for (int i = 0; i < 30; ++i) filler += "filler ";
        return filler;
    }() + "\nlast line\n";
    struct Fixture {
        const char* key;
        std::vector<const char*> messages;
    };
    const std::vector<Fixture> fixtures = {
        {"test-only-v4-curve25519legacy.key",
         {"seipd2-ocb-ecdh.pgp", "seipd2-eax-ecdh.pgp", "seipd2-gcm-ecdh.pgp"}},
        {"test-only-v5-curve25519.key", {"aead-eax-ecdh.pgp", "aead-ocb-ecdh.pgp"}},
    };
    rig::GnupgHome gnupg;
    rig::TempDir stores;
    for (const auto& fixture : fixtures) {
        rig::run_ok({"gpg", "--batch", "--import", (data_dir / fixture.key).string()});
        const std::string listing = rig::run_ok({"gpg", "--batch", "--with-colons", "--import-options",
                                                 "show-only", "--import", (data_dir / fixture.key).string()});
        const auto at = listing.find("\nfpr:");
        ASSERT_NE(at, std::string::npos);
        const std::string fpr = listing.substr(at + 13, 40);
        const fs::path root = stores.path() / fixture.key;
        fs::create_directory(root);
        rig::write_file(root / ".gpg-id", fpr + "\n");
        for (const char* message : fixture.messages) {
            const fs::path entry = root / (std::string(message) + ".gpg");
            fs::copy_file(data_dir / message, entry);
            auto whole = quillet::decrypt_plaintext(entry, root);
            ASSERT_TRUE(whole) << message << " " << static_cast<int>(whole.error());
            EXPECT_EQ(whole->view(), plaintext) << message;
            auto line = quillet::decrypt_selected(entry, root);
            ASSERT_TRUE(line) << message;
            EXPECT_EQ(line->view(), "TEST-ONLY fixture line");
        }
    }
}

// GnuPG 2.2's agent cannot hold X25519 or X448 keys (algorithms 25 and 26 of
// RFC 9580), and its gpg cannot import them either: a stand-in gpg exports
// the committed certificate. An entry encrypted to such a subkey has no
// recipient quillet can use, and fails saying so, not blaming the agent.
TEST(OpenpgpJsFixtures, X25519AndX448RecipientsAreUnusable) {
    rig::GnupgHome gnupg;  // a real agent behind gpgconf's socket
    rig::TempDir stores;
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"test-only-v4-x25519.cert", "seipd1-x25519-v3pkesk.pgp"},
        {"test-only-v6-x448.cert", "seipd2-ocb-x448.pgp"},
    };
    for (const auto& [certificate, message] : cases) {
        const fs::path root = stores.path() / certificate;
        fs::create_directory(root);
        rig::write_file(root / ".gpg-id", "TEST-ONLY\n");
        const fs::path entry = root / (std::string(message) + ".gpg");
        fs::copy_file(data_dir / message, entry);
        rig::StandIns bin;
        bin.add("gpg", "cat " + (data_dir / certificate).string());
        EXPECT_EQ(quillet::decrypt_plaintext(entry, root),
                  std::unexpected(quillet::DecryptError::RecipientUnavailable))
            << message;
    }
}

}  // namespace
