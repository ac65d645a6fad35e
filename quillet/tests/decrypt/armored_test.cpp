// ASCII-armored entries, made at test time by the real peers that write
// them: pass with "armor" in gpg.conf, and gpg --armor. Decrypted through a
// real gpg-agent; the damaged forms are refused before the agent is asked.
#include <gtest/gtest.h>

#include "pass_decrypt.hpp"
#include "rig.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::decrypt_plaintext;
using quillet::decrypt_selected;
using quillet::DecryptError;

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

class Armored : public ::testing::Test {
protected:
    void SetUp() override {
        fpr = gnupg.make_key("k1 <k1@quillet.test>", "ed25519", "cv25519");
        store.emplace(gnupg.root() / "store", std::vector<std::string>{fpr});
    }
    std::expected<quillet::SecretBuffer, DecryptError> decrypt(const fs::path& path) {
        return decrypt_plaintext(path, store->root());
    }
    rig::GnupgHome gnupg;
    std::string fpr;
    std::optional<rig::PassStore> store;
};

TEST_F(Armored, PassWithArmorInGpgConf) {
    rig::write_file(gnupg.home() / "gpg.conf", "trust-model always\narmor\n");
    const std::string content = "correct horse\nuser: me\n";
    const fs::path entry = store->insert("web/mail", content);
    const std::string file = rig::read_file(entry);
    ASSERT_TRUE(file.starts_with("-----BEGIN PGP MESSAGE-----\n")) << file;
    // pass itself opens what it wrote.
    EXPECT_EQ(rig::run_ok({"pass", "show", "web/mail"}), content);

    auto whole = decrypt(entry);
    ASSERT_TRUE(whole) << static_cast<int>(whole.error());
    EXPECT_EQ(whole->view(), content);
    auto line = decrypt_selected(entry, store->root());
    ASSERT_TRUE(line) << static_cast<int>(line.error());
    EXPECT_EQ(line->view(), "correct horse");
}

TEST_F(Armored, FormsOfGpgArmorAndTheirDamage) {
    const fs::path dir = store->root();
    const std::string text = rig::run_ok(
        {"gpg", "--batch", "--trust-model", "always", "--armor", "-e", "-r", fpr}, "pw\nurl: u\n");
    // gpg 2.2 writes a checksum line: "=" and four characters before the tail.
    const std::size_t tail = text.find("-----END PGP MESSAGE-----");
    ASSERT_NE(tail, std::string::npos);
    const std::size_t crc = text.rfind("\n=", tail) + 1;
    ASSERT_EQ(tail - crc, 6u) << text;
    const std::string crc_line = text.substr(crc, 6);
    std::string wrong_crc = crc_line;
    wrong_crc[2] = wrong_crc[2] == 'A' ? 'B' : 'A';
    const std::size_t body = text.find("\n\n") + 2;

    const std::vector<std::pair<std::string, std::string>> good{
        {"as gpg writes it", text},
        {"no checksum line", std::string(text).erase(crc, 6)},
        {"CR LF line ends", replaced_all(text, "\n", "\r\n")},
        {"an armor header", std::string(text).insert(body - 1, "Comment: quillet test\n")},
    };
    for (const auto& [name, armored] : good) {
        rig::write_file(dir / "good.gpg", armored);
        auto whole = decrypt(dir / "good.gpg");
        ASSERT_TRUE(whole) << name << ": " << static_cast<int>(whole.error());
        EXPECT_EQ(whole->view(), "pw\nurl: u\n") << name;
    }

    const std::vector<std::pair<std::string, std::string>> bad{
        {"wrong checksum", std::string(text).replace(crc, 6, wrong_crc)},
        {"no tail line", text.substr(0, tail)},
        {"garbage in the body", std::string(text).insert(body + 10, "!")},
        {"a character of the body lost", std::string(text).erase(body + 10, 1)},
        {"another block type", replaced_all(text, "PGP MESSAGE", "PGP SIGNATURE")},
    };
    for (const auto& [name, armored] : bad) {
        rig::write_file(dir / "bad.gpg", armored);
        EXPECT_EQ(decrypt(dir / "bad.gpg"), std::unexpected(DecryptError::NotAuthenticated)) << name;
    }

    // The armor is checked before anything is asked of the agent: with the
    // agent gone, a good entry fails for want of it, a damaged one as damaged.
    gnupg.stop_agent();
    rig::write_file(dir / "good.gpg", text);
    EXPECT_EQ(decrypt(dir / "good.gpg"), std::unexpected(DecryptError::AgentUnavailable));
    rig::write_file(dir / "bad.gpg", std::string(text).replace(crc, 6, wrong_crc));
    EXPECT_EQ(decrypt(dir / "bad.gpg"), std::unexpected(DecryptError::NotAuthenticated));
}

}  // namespace
