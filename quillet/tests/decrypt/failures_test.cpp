// Every kind of failure, each reached through its real cause with real
// GnuPG, pass and gpg-agent; stand-ins only where a GnuPG program must
// misbehave.
#include <gtest/gtest.h>

#include "decrypt_limits.hpp"
#include "pass_decrypt.hpp"
#include "rig.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::decrypt_plaintext;
using quillet::decrypt_selected;
using quillet::DecryptError;

// One cv25519 key and a store for it; most failures need nothing more.
class Failures : public ::testing::Test {
protected:
    // Runs anew for each test on a fresh fixture, so a test may stop the agent, drop a secret or
    // rewrite .gpg-id without touching the others. The key comes first, because the store is set
    // up with its fingerprint.
    void SetUp() override {
        fpr = gnupg.make_key("k1 <k1@quillet.test>", "ed25519", "cv25519");
        store.emplace(gnupg.root() / "store", std::vector<std::string>{fpr});
        entry = store->insert("site", "pw\n");
    }
    // Passes this store's root even for a path outside it, which is how the first test reaches its
    // refusal.
    std::expected<quillet::SecretBuffer, DecryptError> decrypt(const fs::path& path) {
        return decrypt_plaintext(path, store->root());
    }
    // gpg encrypting stdin to the entry's path with extra arguments.
    void encrypt(const fs::path& out, const std::string& plaintext, const std::vector<std::string>& extra) {
        // --yes lets gpg overwrite an existing file without asking. The passphrase matters for the
        // message that is also encrypted symmetrically with -c.
        std::vector<std::string> args{"gpg",          "--batch", "--yes", "--pinentry-mode", "loopback",
                                      "--passphrase", "x",       "-o",    out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        rig::run_ok(args, plaintext);
    }
    rig::GnupgHome gnupg;
    std::string fpr;
    // Optional because the fingerprint it needs is known only in SetUp. It is declared after gnupg
    // and so destroyed before it, which matters because the store lies inside gnupg's root.
    std::optional<rig::PassStore> store;
    fs::path entry;
};

// The directory outside has a valid .gpg-id and a copy of a good entry, so its place outside the
// store is all that is left to refuse.
TEST_F(Failures, KeyIdsUnavailableStartsNoProgram) {
    rig::TempDir outside;
    rig::write_file(outside.path() / ".gpg-id", fpr + "\n");
    rig::write_file(outside.path() / "e.gpg", rig::read_file(entry));
    rig::StandIns bin;
    const auto log = bin.dir() / "started";
    bin.add("gpg", "echo gpg >> " + log.string() + "; exec /usr/bin/gpg \"$@\"");
    bin.add("gpgconf", "echo gpgconf >> " + log.string() + "; exec /usr/bin/gpgconf \"$@\"");
    EXPECT_EQ(decrypt(outside.path() / "e.gpg"), std::unexpected(DecryptError::KeyIdsUnavailable));
    EXPECT_FALSE(fs::exists(log));
    // The second cause: the entry is inside the store, but no .gpg-id is left to name a key.
    fs::remove(store->root() / ".gpg-id");
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::KeyIdsUnavailable));
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(Failures, CertificatesUnavailable) {
    rig::TempDir scratch;
    const auto secret_export = scratch.path() / "secret";
    rig::write_file(secret_export, rig::run_ok({"gpg", "--batch", "--pinentry-mode", "loopback",
                                                "--passphrase", "", "--export-secret-keys", fpr}));
    const auto public_export = scratch.path() / "public";
    rig::write_file(public_export, gnupg.export_public(fpr));
    // "export fails" prints the full certificate and then exits with 2, so the exit status counts
    // even when the output is complete. "oversized" is one byte past 4 MiB: 4 x 1,048,576 + 1 =
    // 4,194,305.
    const std::vector<std::pair<std::string, std::string>> gpgs = {
        {"export fails", "/usr/bin/gpg \"$@\"; exit 2"},
        {"nothing exported", "exit 0"},
        {"not OpenPGP", "echo garbage"},
        {"secret key", "cat " + secret_export.string()},
        {"65 certificates", "for i in $(seq 65); do cat " + public_export.string() + "; done"},
        {"oversized", "head -c 4194305 /dev/zero"},
    };
    for (const auto& [name, body] : gpgs) {
        // Lives for one round only, so the real gpg is back for the unknown key ID after the loop.
        rig::StandIns bin;
        bin.add("gpg", body);
        EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::CertificatesUnavailable)) << name;
    }
    // A key ID the keyring does not know: the real gpg exports nothing.
    rig::write_file(store->root() / ".gpg-id", "0123456789ABCDEF0123456789ABCDEF01234567\n");
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::CertificatesUnavailable));
    // Up to 64 certificates are accepted (the same one repeated still decrypts).
    rig::write_file(store->root() / ".gpg-id", fpr + "\n");
    rig::StandIns bin;
    bin.add("gpg", "for i in $(seq 64); do cat " + public_export.string() + "; done");
    auto whole = decrypt(entry);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), "pw\n");
}

// Breaks two things at once and sees which is reported. A garbage export with a bad socket name
// gives AgentUnavailable, so the socket is judged before the parse; a failing gpg with the same
// bad socket gives CertificatesUnavailable, so gpg's exit status comes before both.
TEST_F(Failures, AgentSocketIsFoundBeforeCertificatesAreParsed) {
    rig::StandIns bin;
    bin.add("gpg", "echo garbage");
    bin.add("gpgconf", "echo S.gpg-agent");
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::AgentUnavailable));
    bin.add("gpg", "exit 2");
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::CertificatesUnavailable));
}

TEST_F(Failures, AgentUnavailable) {
    // A socket name without a directory, a line with nothing but a blank, and a failing gpgconf
    // all count as having no agent.
    for (const auto& body :
         {std::string("echo S.gpg-agent"), std::string("printf ' \\n'"), std::string("exit 1")}) {
        rig::StandIns bin;
        bin.add("gpgconf", body);
        EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::AgentUnavailable)) << body;
    }
    // The agent holds no secret for the key.
    const auto keys = gnupg.keys(fpr);
    // The certificate can still be exported and the entry still names the key, so the failure
    // arises only when the agent is asked.
    gnupg.forget_secret(keys.back().keygrip);
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::AgentUnavailable));
    // No agent behind the socket.
    gnupg.stop_agent();
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::AgentUnavailable));
}

TEST_F(Failures, RecipientUnavailable) {
    const auto dir = store->root();
    // Encrypted to the right key and to a passphrase as well; the extra passphrase packet alone
    // makes it unusable.
    encrypt(dir / "skesk.gpg", "pw\n", {"-c", "-e", "-r", fpr});
    encrypt(dir / "anonymous.gpg", "pw\n", {"-e", "--throw-keyids", "-r", fpr});
    // This key is made in the same GnuPG home, but .gpg-id does not name it, so a secret being at
    // hand does not make its owner a recipient.
    const std::string other = gnupg.make_key("k2 <k2@quillet.test>", "ed25519", "cv25519");
    encrypt(dir / "other.gpg", "pw\n", {"-e", "-r", other});
    // Too many PKESKs: the message's own PKESK repeated in front of its data.
    auto packets = rig::split_packets(rig::read_file(entry));
    // Tag 1 is a PKESK. The loops below repeat the first packet and treat all that follow as data,
    // which holds only if this is so.
    ASSERT_EQ(rig::packet_tag(packets.front()), 1);
    // Past the 1,024 the OpenPGP module allows by default, too.
    for (const int count : {32, 33, 1025}) {
        std::string message;
        // The copies replace the original packet, as the next loop starts at 1, so the message has
        // exactly count PKESKs: 32 still opens and 33 does not.
        for (int i = 0; i < count; ++i) message += packets.front();
        for (std::size_t i = 1; i < packets.size(); ++i) message += packets[i];
        rig::write_file(dir / (std::to_string(count) + ".gpg"), message);
    }

    for (auto name : {"skesk", "anonymous", "other", "33", "1025"})
        EXPECT_EQ(decrypt(dir / (std::string(name) + ".gpg")),
                  std::unexpected(DecryptError::RecipientUnavailable))
            << name;
    EXPECT_TRUE(decrypt(dir / "32.gpg"));
}

TEST_F(Failures, InvalidCertificateIsNotSkipped) {
    // The certificate with a bit flipped in its only User ID self-signature,
    // exported ahead of the intact one.
    std::string exported = gnupg.export_public(fpr);
    auto packets = rig::split_packets(exported);
    // Tag 13 is the User ID and tag 2 the signature after it. The checks make sure that the bit
    // flipped below is in that signature.
    ASSERT_EQ(rig::packet_tag(packets.at(1)), 13);
    ASSERT_EQ(rig::packet_tag(packets.at(2)), 2);
    packets[2].back() = static_cast<char>(packets[2].back() ^ 0x01);
    std::string broken;
    for (const auto& p : packets) broken += p;
    rig::TempDir scratch;
    rig::write_file(scratch.path() / "broken", broken);
    rig::write_file(scratch.path() / "good", exported);
    rig::StandIns bin;
    bin.add("gpg", "cat " + (scratch.path() / "broken").string() + " " + (scratch.path() / "good").string());
    // The intact copy behind the broken one would open the entry, so this result shows that an
    // invalid certificate ends the attempt instead of being passed over.
    EXPECT_EQ(decrypt(entry), std::unexpected(DecryptError::RecipientUnavailable));
}

TEST_F(Failures, NotUnlockedWhenTheSessionKeyDoesNotOpenTheMessage) {
    // The PKESK of one entry in front of the encrypted data of another.
    const auto second = store->insert("second", "other\n");
    // Both entries are encrypted to the same key, so the first PKESK yields a session key without
    // trouble, but one that does not belong to the second entry's data.
    auto first_packets = rig::split_packets(rig::read_file(entry));
    auto second_packets = rig::split_packets(rig::read_file(second));
    std::string mixed = first_packets.front();
    for (std::size_t i = 1; i < second_packets.size(); ++i) mixed += second_packets[i];
    rig::write_file(store->root() / "mixed.gpg", mixed);
    EXPECT_EQ(decrypt(store->root() / "mixed.gpg"), std::unexpected(DecryptError::NotUnlocked));
    // A flipped bit in the PKESK's wrapped key: the agent's result does not unwrap.
    std::string pkesk = first_packets.front();
    pkesk.back() = static_cast<char>(pkesk.back() ^ 0x01);
    std::string bad = pkesk;
    for (std::size_t i = 1; i < first_packets.size(); ++i) bad += first_packets[i];
    rig::write_file(store->root() / "badkey.gpg", bad);
    EXPECT_EQ(decrypt(store->root() / "badkey.gpg"), std::unexpected(DecryptError::NotUnlocked));
}

TEST_F(Failures, NotAuthenticated) {
    const auto dir = store->root();
    // Properly encrypted to the store's key; the signature inside is what gets it refused.
    encrypt(dir / "signed.gpg", "pw\n", {"-s", "-e", "-u", fpr, "-r", fpr});
    std::string flipped = rig::read_file(entry);
    // The fifth byte from the end lies in the closing integrity check, so the session key is still
    // recovered and only authentication fails.
    flipped[flipped.size() - 5] = static_cast<char>(flipped[flipped.size() - 5] ^ 0x10);
    rig::write_file(dir / "flipped.gpg", flipped);
    rig::write_file(dir / "empty.gpg", "");
    // A good entry with entry_limit zero bytes behind it, so the file exceeds the limit by the
    // entry's own size.
    rig::write_file(dir / "huge.gpg", rig::read_file(entry) + std::string(quillet::entry_limit, '\0'));
    fs::create_directory(dir / "dir.gpg");
    for (auto name : {"signed", "flipped", "empty", "huge", "dir", "absent"})
        EXPECT_EQ(decrypt(dir / (std::string(name) + ".gpg")),
                  std::unexpected(DecryptError::NotAuthenticated))
            << name;
}

// Exactly plaintext_limit bytes come back whole; one more is an error, not a shortened text.
TEST_F(Failures, PlaintextBound) {
    const std::string exact(quillet::plaintext_limit, 'a');
    auto whole = decrypt(store->insert("exact", exact));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->view(), exact);
    EXPECT_EQ(decrypt(store->insert("over", exact + "b")), std::unexpected(DecryptError::NotAuthenticated));
}

TEST_F(Failures, FirstLine) {
    struct Case {
        std::string content;
        std::optional<std::string> line;
    };
    const std::vector<Case> cases = {
        {"abc\nmore\nlines\n", "abc"},   {"abc\n", "abc"},
        {"abc", std::nullopt},           {"\nabc\n", std::nullopt},
        {"abc\r\nmore\n", std::nullopt}, {"abc\nx\r\n", "abc"},
    };
    int i = 0;
    for (const auto& c : cases) {
        const auto path = store->insert("line" + std::to_string(i++), c.content);
        auto got = decrypt_selected(path, store->root());
        if (c.line) {
            ASSERT_TRUE(got) << c.content;
            EXPECT_EQ(got->view(), *c.line);
            // The cut-off tail is gone from the buffer, not just hidden.
            const std::string_view spare(reinterpret_cast<const char*>(got->data()), c.content.size());
            // For "abc\nmore\nlines\n", 15 bytes with a first line of 3, the remaining 12 must be
            // zero. This reads past the view's end, so it relies on the cut keeping the same
            // allocation.
            EXPECT_EQ(spare.substr(c.line->size()), std::string(c.content.size() - c.line->size(), '\0'));
        } else {
            // A message that decrypts well but has no usable first line gives the same error as
            // one that was altered.
            EXPECT_EQ(got, std::unexpected(DecryptError::NotAuthenticated)) << c.content;
        }
    }
}

}  // namespace
