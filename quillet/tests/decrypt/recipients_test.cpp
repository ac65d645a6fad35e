// Stores as users have them: several recipients, nested `.gpg-id` files with
// comments, each compression GnuPG writes, and keys behind a passphrase,
// with the prompt's display settings passed through the agent.
#include <gtest/gtest.h>

#include "pass_decrypt.hpp"
#include "rig.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::decrypt_plaintext;
using quillet::decrypt_selected;
using quillet::DecryptError;

// Any error becomes nullopt, so comparing with an expected string fails cleanly instead of reading
// through an absent result. Tests that care which error came back call decrypt_plaintext
// themselves.
std::optional<std::string> plaintext_of(const fs::path& entry, const fs::path& root) {
    auto got = decrypt_plaintext(entry, root);
    if (!got) return std::nullopt;
    return std::string(got->view());
}

// Moves a secret key file out of the agent's reach and back.
class HeldKeys {
public:
    // Keeps a reference, so the home must outlive this object. The position of a keygrip in the
    // list is the position of its flag in hold().
    HeldKeys(rig::GnupgHome& gnupg, std::vector<std::string> grips)
        : gnupg_(gnupg), grips_(std::move(grips)) {}
    // Leaves exactly the keys whose flag is set.
    void hold(const std::vector<bool>& held) {
        // `held` needs at least as many flags as there are keygrips, since it is indexed without a
        // bounds check.
        const auto keys = gnupg_.home() / "private-keys-v1.d";
        for (std::size_t i = 0; i < grips_.size(); ++i) {
            const auto file = keys / (grips_[i] + ".key");
            // Set-aside keys go to the home's parent, inside the same temporary directory, so the
            // rename stays on one filesystem.
            const auto aside = gnupg_.root() / (grips_[i] + ".key");
            // The exists checks let hold() start from whatever state the last call left: going
            // from {true, false} to {false, true} moves one file each way, and a key already in
            // its place is not touched.
            if (held[i] && fs::exists(aside)) fs::rename(aside, file);
            if (!held[i] && fs::exists(file)) fs::rename(file, aside);
        }
    }

private:
    rig::GnupgHome& gnupg_;
    std::vector<std::string> grips_;
};

TEST(SeveralRecipients, FirstKeyTheAgentHoldsOpensTheEntry) {
    rig::GnupgHome gnupg;
    const std::string k1 = gnupg.make_key("k1 <k1@quillet.test>", "nistp256", "nistp256");
    const std::string k2 = gnupg.make_key("k2 <k2@quillet.test>", "ed25519", "cv25519");
    rig::PassStore store(gnupg.root() / "store", {k1, k2});
    const auto entry = store.insert("team/db", "s3cret\n");
    // The message is encrypted to the encryption subkey, not to the primary, so that is the key
    // file to move. make_key adds the subkey last, which puts it at the back of the listing.
    HeldKeys keys(gnupg, {gnupg.keys(k1).back().keygrip, gnupg.keys(k2).back().keygrip});
    struct Case {
        const char* name;
        std::vector<bool> held;
        std::optional<std::string> plaintext;
    };
    // The rows share one entry and run in order. "KEY2 only" follows "KEY1 only", so the first key
    // must go away and the second must come back in the same step.
    for (const auto& c : std::vector<Case>{{"both", {true, true}, "s3cret\n"},
                                           {"KEY1 only", {true, false}, "s3cret\n"},
                                           {"KEY2 only", {false, true}, "s3cret\n"},
                                           {"neither", {false, false}, std::nullopt}}) {
        keys.hold(c.held);
        auto got = decrypt_plaintext(entry, store.root());
        if (c.plaintext) {
            // The assertion stops the test before a failed result is dereferenced on the next
            // line.
            ASSERT_TRUE(got) << c.name << " " << static_cast<int>(got.error());
            EXPECT_EQ(got->view(), *c.plaintext) << c.name;
        } else {
            // A key the agent does not have is reported as AgentUnavailable. A key it has but
            // cannot unlock gives NotUnlocked, as the passphrase test below shows.
            EXPECT_EQ(got, std::unexpected(DecryptError::AgentUnavailable)) << c.name;
        }
    }
}

TEST(SeveralRecipients, TwoSubkeysOfOneCertificate) {
    rig::GnupgHome gnupg;
    const std::string fpr = gnupg.make_key("k <k@quillet.test>", "ed25519", "cv25519");
    gnupg.add_encryption_subkey(fpr, "cv25519");
    const auto all = gnupg.keys(fpr);
    // The primary comes first, then the subkey from make_key, then the one just added, so indexes
    // 1 and 2 below are the two encryption subkeys.
    ASSERT_EQ(all.size(), 3u);
    rig::PassStore store(gnupg.root() / "store", {fpr});
    const auto entry = store.root() / "both.gpg";
    // The "!" makes gpg use exactly the named subkey. Without it, gpg picks one encryption subkey
    // of the certificate itself, and both arguments would lead to the same one.
    rig::run_ok({"gpg", "--batch", "--yes", "-o", entry.string(), "-e", "-r", all[1].fingerprint + "!", "-r",
                 all[2].fingerprint + "!"},
                "pw\n");
    // Tag 1 is a session key encrypted to a public key. Finding it in the second packet as well
    // proves that gpg wrote one for each subkey; with a single recipient the encrypted data would
    // stand there.
    ASSERT_EQ(rig::packet_tag(rig::split_packets(rig::read_file(entry)).at(1)), 1);
    HeldKeys keys(gnupg, {all[1].keygrip, all[2].keygrip});
    // Each subkey is left alone once, so neither the first nor the second session key packet can
    // be the one that is always used.
    for (const auto& held : std::vector<std::vector<bool>>{{true, true}, {false, true}, {true, false}}) {
        keys.hold(held);
        EXPECT_EQ(plaintext_of(entry, store.root()), "pw\n");
    }
    keys.hold({false, false});
    EXPECT_EQ(decrypt_plaintext(entry, store.root()), std::unexpected(DecryptError::AgentUnavailable));
}

TEST(GpgIdFiles, NestedWithCommentsAndTheExportCommand) {
    rig::GnupgHome gnupg;
    const std::string k1 = gnupg.make_key("k1 <k1@quillet.test>", "ed25519", "cv25519");
    const std::string k2 = gnupg.make_key("k2 <k2@quillet.test>", "ed25519", "cv25519");
    rig::PassStore store(gnupg.root() / "store", {k1});
    fs::create_directories(store.root() / "team" / "deep");
    // `pass` itself reads this file too, so the entry below is encrypted to k2.
    rig::write_file(store.root() / "team" / ".gpg-id", "# the team's key\n" + k2 + " # laptop\n");
    const auto nested = store.insert("team/deep/db", "nested\n");
    const auto top = store.insert("top", "top\n");

    // Put in place after the inserts, so the log records what decryption runs and not the gpg
    // calls made by `pass`.
    rig::StandIns bin;
    const auto log = bin.dir() / "argv";
    // The real gpg is started by its absolute path, because a bare name would find this script
    // again through PATH. The log is truncated on each run and so holds the last call's arguments,
    // one per line.
    bin.add("gpg", "printf '%s\\n' \"$@\" > " + log.string() + "; exec /usr/bin/gpg \"$@\"");
    EXPECT_EQ(plaintext_of(nested, store.root()), "nested\n");
    // The whole command line is compared, which also shows that no word of the comments in
    // `.gpg-id` was passed on as a key ID.
    EXPECT_EQ(rig::read_file(log), "--batch\n--no-armor\n--export\n--\n" + k2 + "\n");
    EXPECT_EQ(plaintext_of(top, store.root()), "top\n");
    EXPECT_EQ(rig::read_file(log), "--batch\n--no-armor\n--export\n--\n" + k1 + "\n");

    // Two IDs on one line or on two lines: the same command.
    for (const auto& content : {k1 + " " + k2 + "\n", k1 + "\n" + k2 + "\n", k1 + " #x\n\n" + k2}) {
        // The entry itself stays encrypted to k1 alone. Changing `.gpg-id` alters which
        // certificates are exported, and decryption still succeeds with k2's among them. The third
        // form also has a comment, a blank line and no final newline.
        rig::write_file(store.root() / ".gpg-id", content);
        EXPECT_EQ(plaintext_of(top, store.root()), "top\n");
        EXPECT_EQ(rig::read_file(log), "--batch\n--no-armor\n--export\n--\n" + k1 + "\n" + k2 + "\n")
            << content;
    }
    // Only comments: no key IDs.
    rig::write_file(store.root() / ".gpg-id", "# " + k1 + "\n");
    EXPECT_EQ(decrypt_plaintext(top, store.root()), std::unexpected(DecryptError::KeyIdsUnavailable));
}

TEST(Compression, EveryAlgorithmGnupgWrites) {
    rig::GnupgHome gnupg;
    const std::string fpr = gnupg.make_key("k <k@quillet.test>", "ed25519", "cv25519");
    rig::PassStore store(gnupg.root() / "store", {fpr});
    std::string plaintext = "first line\n";
    // Seven different lines of 20 bytes repeat, giving 4011 bytes with the first line, so the
    // compressing algorithms have something to shrink.
    for (int i = 0; i < 200; ++i) plaintext += "compressible line " + std::to_string(i % 7) + "\n";
    // The empty name leaves the option out and takes gpg's default.
    for (const auto& algo : {std::string(), std::string("none"), std::string("zip"), std::string("zlib"),
                             std::string("bzip2")}) {
        const auto entry = store.root() / ("c-" + (algo.empty() ? std::string("default") : algo) + ".gpg");
        std::vector<std::string> args{"gpg", "--batch", "--yes", "-o", entry.string(), "-e", "-r", fpr};
        if (!algo.empty()) args.insert(args.end(), {"--compress-algo", algo});
        rig::run_ok(args, plaintext);
        EXPECT_EQ(plaintext_of(entry, store.root()), plaintext) << algo;
        // decrypt_selected gives the first line without its newline, where decrypt_plaintext gives
        // the whole content.
        auto line = decrypt_selected(entry, store.root());
        ASSERT_TRUE(line) << algo;
        EXPECT_EQ(line->view(), "first line");
    }
}

// A stand-in pinentry speaking the pinentry protocol: records its arguments,
// environment and commands, then answers GETPIN as the file `mode` says:
// "pin" gives the passphrase, "cancel" cancels, anything else ends it at once.
std::string fake_pinentry(const fs::path& log, const fs::path& mode, const std::string& pin) {
    // The mode file is read at the start and again at each GETPIN, so a test can change the answer
    // without a new script. The environment and argument logs are replaced on each run, while the
    // command log is appended to. `pin` is pasted between single quotes and must not contain one.
    return "[ \"$(cat " + mode.string() + ")\" = pin ] || [ \"$(cat " + mode.string() +
           ")\" = cancel ] || exit 1\n" + "env > " + log.string() + ".env\nprintf '%s\\n' \"$@\" > " +
           log.string() +
           ".args\necho 'OK ready'\nwhile IFS= read -r line; do\n  printf '%s\\n' \"$line\" >> " +
           log.string() + ".cmds\n  case \"$line\" in\n    GETPIN*) if [ \"$(cat " + mode.string() +
           ")\" = pin ]; then printf 'D %s\\nOK\\n' '" + pin +
           "'; else echo 'ERR 83886179 Operation cancelled'; fi;;\n" +
           "    BYE*) echo OK; exit 0;;\n    *) echo OK;;\n  esac\ndone\n";
}

// One passphrase-protected key (making one is slow) serves three ways of
// unlocking it: a cancelled prompt, a prompt on the session's display, and a
// passphrase preset with gpg-preset-passphrase.
TEST(Passphrase, CancelledPromptedAndPreset) {
    // Declared before the home so that it is destroyed after it: the agent is stopped before its
    // pinentry script is removed.
    rig::TempDir tools;
    const auto log = tools.path() / "pinentry";
    const auto mode = tools.path() / "mode";
    rig::write_file(mode, "cancel");
    rig::write_file(tools.path() / "pinentry.sh", "#!/bin/sh\n" + fake_pinentry(log, mode, "pass phrase"),
                    fs::perms(0755));
    // A low protection count keeps making and unlocking the key quick.
    rig::GnupgHome gnupg("s2k-count 65536\nallow-preset-passphrase\npinentry-program " +
                         (tools.path() / "pinentry.sh").string() + "\n");
    const std::string fpr = gnupg.make_key("k <k@quillet.test>", "ed25519", "cv25519", "pass phrase");
    rig::PassStore store(gnupg.root() / "store", {fpr});
    const auto entry = store.insert("site", "behind a passphrase\n");
    auto restart_agent = [&] {  // forgets cached passphrases
        gnupg.stop_agent();
        gnupg.start_agent();
    };
    // Making the key may have left its passphrase cached, and the cancelled prompt would then not
    // be reached.
    restart_agent();

    EXPECT_EQ(decrypt_plaintext(entry, store.root()), std::unexpected(DecryptError::NotUnlocked));

    rig::write_file(mode, "pin");
    // The agent is already running when these are set, so it did not inherit them. Finding them in
    // the pinentry's environment shows that they travelled with the request.
    rig::ScopedEnv display("DISPLAY", ":42");
    rig::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-7");
    rig::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
    rig::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/quillet-test-bus");
    rig::ScopedEnv xauth("XAUTHORITY", "/tmp/quillet-test-xauth");
    rig::ScopedEnv lang("LC_ALL", "C.UTF-8");
    auto line = decrypt_selected(entry, store.root());
    ASSERT_TRUE(line) << static_cast<int>(line.error());
    EXPECT_EQ(line->view(), "behind a passphrase");
    const std::string env = rig::read_file(log.string() + ".env");
    // The newline at the end of each string makes the match cover the value to its end.
    for (auto expected : {"DISPLAY=:42\n", "WAYLAND_DISPLAY=wayland-7\n", "XDG_SESSION_TYPE=wayland\n",
                          "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/quillet-test-bus\n",
                          "XAUTHORITY=/tmp/quillet-test-xauth\n"})
        EXPECT_NE(env.find(expected), std::string::npos) << expected << " not in\n" << env;
    const std::string args = rig::read_file(log.string() + ".args");
    // Arguments are logged one per line, so this matches the option and its value as two
    // neighbouring arguments.
    EXPECT_NE(args.find("--display\n:42\n"), std::string::npos) << args;
    const std::string commands = rig::read_file(log.string() + ".cmds");
    EXPECT_NE(commands.find("OPTION lc-ctype=C.UTF-8"), std::string::npos) << commands;
    // The prompt names the subkey.
    EXPECT_NE(commands.find(gnupg.encryption_subkey(fpr)), std::string::npos) << commands;

    restart_agent();
    // A pinentry started in this mode exits before it can answer, so a successful decryption must
    // have used the preset passphrase.
    rig::write_file(mode, "fail");
    // The prompted unlock left this file behind, and the check for its absence below would find
    // it.
    fs::remove(log.string() + ".cmds");
    // The preset is stored by keygrip, so it has to name the encryption subkey. The agent accepts
    // it because of allow-preset-passphrase in the configuration above.
    rig::run_ok({"/usr/lib/gnupg/gpg-preset-passphrase", "--preset", "-P", "pass phrase",
                 gnupg.keys(fpr).back().keygrip});
    EXPECT_EQ(plaintext_of(entry, store.root()), "behind a passphrase\n");
    EXPECT_FALSE(fs::exists(log.string() + ".cmds"));
}

}  // namespace
