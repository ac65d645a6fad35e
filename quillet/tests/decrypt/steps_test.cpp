// The steps before any cryptography: bounded reads (the entry's own among
// them, binary or armored), the `.gpg-id` search, the two GnuPG programs and
// their bounds, and the agent's wire formats.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "agent_client.hpp"
#include "entry_ciphertext.hpp"
#include "gnupg_tools.hpp"
#include "key_ids.hpp"
#include "decrypt_limits.hpp"
#include "pass_decrypt.hpp"
#include "read_bounded.hpp"
#include "rig.hpp"
#include "sexp.hpp"

namespace {

namespace fs = std::filesystem;
using quillet::DecryptError;
using quillet::read_bounded;
using namespace quillet::pass_decrypt;

// A string literal passed here ends at its first NUL byte, so data containing one needs an
// explicit string_view.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(ReadBounded, AcceptsOneToLimitBytesOfRegularFilesOnly) {
    rig::TempDir dir;
    const auto& d = dir.path();
    rig::write_file(d / "empty", "");
    rig::write_file(d / "four", "abcd");
    rig::write_file(d / "five", "abcde");
    fs::create_directory(d / "dir");
    fs::create_symlink(d / "four", d / "link");
    fs::create_symlink(d / "missing", d / "dangling");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a reader that just opened it would hang the test.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);

    EXPECT_FALSE(read_bounded(d / "empty", 4));
    // The limit is inclusive: four bytes pass a limit of 4 and five do not. An empty file is
    // refused whatever the limit.
    EXPECT_EQ(read_bounded(d / "four", 4), bytes_of("abcd"));
    EXPECT_FALSE(read_bounded(d / "five", 4));
    EXPECT_EQ(read_bounded(d / "five", 5), bytes_of("abcde"));
    EXPECT_FALSE(read_bounded(d / "dir", 4));
    // A link is judged by its target, so this one reads the regular file and the dangling one
    // fails.
    EXPECT_EQ(read_bounded(d / "link", 4), bytes_of("abcd"));
    EXPECT_FALSE(read_bounded(d / "dangling", 4));
    EXPECT_FALSE(read_bounded(d / "fifo", 4));  // refused, not waited on
    EXPECT_FALSE(read_bounded(d / "absent", 4));
}

TEST(ReadBounded, LargeFileAtTheEntryBound) {
    rig::TempDir dir;
    // Checks at the real entry limit that a large file arrives whole, and that a single byte more
    // is refused and not cut off.
    rig::write_file(dir.path() / "big", std::string(quillet::entry_limit, 'x'));
    rig::write_file(dir.path() / "bigger", std::string(quillet::entry_limit + 1, 'x'));
    auto big = read_bounded(dir.path() / "big", quillet::entry_limit);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), quillet::entry_limit);
    EXPECT_FALSE(read_bounded(dir.path() / "bigger", quillet::entry_limit));
}

// ASCII armor of `data` as gpg lays it out, with `width` base64 characters
// per line, `eol` after each line and `headers` before the blank line.
std::string armored(const std::string& data, std::size_t width = 64, const std::string& eol = "\n",
                    const std::string& headers = "") {
    // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, plus a NUL: 3 bytes
    // need 4 * (5 / 3) + 1 = 5. Its return value leaves the NUL out, so the resize below drops it.
    std::string body(4 * ((data.size() + 2) / 3) + 1, '\0');
    body.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                                         reinterpret_cast<const unsigned char*>(data.data()),
                                                         static_cast<int>(data.size()))));
    // `headers` must end its own lines; the `eol` after it is the blank line that separates
    // headers from data.
    std::string out = "-----BEGIN PGP MESSAGE-----" + eol + headers + eol;
    // Empty data has no base64 characters, so the armor then has no lines between the blank one
    // and the end marker.
    for (std::size_t at = 0; at < body.size(); at += width) out += body.substr(at, width) + eol;
    return out + "-----END PGP MESSAGE-----" + eol;
}

// The entry file holds 1 byte to 1 MiB of message, binary or armored; the
// armored file itself may be up to 2 MiB.
TEST(ReadEntryCiphertext, BinaryAndArmoredAtTheirBounds) {
    rig::TempDir dir;
    const auto& d = dir.path();
    // A binary message starts with a packet header, whose top bit is set.
    const std::string message(quillet::entry_limit, '\xC1');
    const std::string one_more = message + '\xC1';
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::size_t> size;  // of the message read, if accepted
    };
    const std::vector<Case> cases{
        {"binary at the bound", message, quillet::entry_limit},
        {"binary one byte over", one_more, std::nullopt},
        {"armored at the bound", armored(message), quillet::entry_limit},
        {"armored one byte over", armored(one_more), std::nullopt},
        {"armored with CR LF and 5-character lines", armored(message, 5, "\r\n"), quillet::entry_limit},
        {"armored, one byte", armored("\xC1"), 1},
        {"armored, empty", armored(""), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        rig::write_file(d / "entry.gpg", c.file);
        const auto read = read_entry_ciphertext(d / "entry.gpg");
        // Compares acceptance first, so the size is looked at only when both sides have one. The
        // message prints the file's size, as its content may run to megabytes.
        ASSERT_EQ(read.has_value(), c.size.has_value()) << c.name << " (" << c.file.size() << " bytes)";
        if (read) {
            EXPECT_EQ(read->size(), *c.size) << c.name;
        }
    }
    // Confirms that the armored file accepted above is itself larger than the message limit, so
    // that limit must apply to the decoded bytes and not to the file.
    EXPECT_GT(armored(message).size(), quillet::entry_limit);

    // The armored file's own bound: armor headers fill a small message's
    // armor up to exactly 2 MiB, then one byte more.
    const std::string small = armored("\xC1\xC2\xC3");
    const std::string filler = "Comment: \n";
    // The added header costs its fixed part, "Comment: " and the newline, plus the x's. Taking the
    // small armor and the fixed part from the limit leaves the number of x's that fills the file
    // exactly.
    const std::size_t room = armored_entry_limit - small.size() - filler.size();
    const std::string at_bound =
        armored("\xC1\xC2\xC3", 64, "\n", "Comment: " + std::string(room, 'x') + "\n");
    // Guards the sum above; if the layout of armored() changed, the two checks below would no
    // longer sit on either side of the limit.
    ASSERT_EQ(at_bound.size(), armored_entry_limit);
    rig::write_file(d / "entry.gpg", at_bound);
    EXPECT_EQ(read_entry_ciphertext(d / "entry.gpg"), bytes_of("\xC1\xC2\xC3"));
    rig::write_file(d / "entry.gpg",
                    armored("\xC1\xC2\xC3", 64, "\n", "Comment: " + std::string(room + 1, 'x') + "\n"));
    EXPECT_FALSE(read_entry_ciphertext(d / "entry.gpg"));
}

TEST(ReadBounded, UnreadableFileAsAnotherUser) {
    rig::TempDir dir;
    // mkdtemp makes the directory accessible to its owner alone, so without this the other user
    // could not reach either file.
    fs::permissions(dir.path(), fs::perms(0755));
    rig::write_file(dir.path() / "secret", "abc", fs::perms(0600));
    rig::write_file(dir.path() / "open", "abc", fs::perms(0644));
    // The check runs in a child under an unprivileged user, since root reads anything.
    auto self = fs::read_symlink("/proc/self/exe");
    // The "open" row is the control: it shows that the child can start and reach the directory, so
    // the failure on "secret" comes from the file's mode.
    for (auto [name, expect] : {std::pair{"secret", 1}, std::pair{"open", 0}}) {
        // Changing the user needs privileges, so this test has to run as root. The groups are
        // cleared so that no inherited group gives access. The child is this same program, which
        // exits with 0 if it read the file.
        auto result = rig::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.string(),
                                "--read-bounded-probe", (dir.path() / name).string()});
        EXPECT_EQ(result.status, expect) << name << result.err;
    }
}

// A plain string prefix test would accept "/a/bc/d.gpg" under "/a/b", which the third part from
// the left rules out here. Doubled slashes, "." and a trailing slash make no difference, and a
// path counts as starting with itself.
TEST(PathComponents, ComparedByStructure) {
    EXPECT_TRUE(starts_with_components("/a/b/c.gpg", "/a/b"));
    EXPECT_TRUE(starts_with_components("/a//b/./c.gpg", "/a/b/"));
    EXPECT_TRUE(starts_with_components("/a/b", "/a/b"));
    EXPECT_FALSE(starts_with_components("/a/bc/d.gpg", "/a/b"));
    EXPECT_FALSE(starts_with_components("/a/d.gpg", "/a/b"));
    EXPECT_FALSE(starts_with_components("a/b/c.gpg", "/a/b"));
    EXPECT_FALSE(starts_with_components("/a/b/../../etc/c.gpg", "/a/c"));
}

TEST(ParseGpgId, WordsCommentsAndLimits) {
    struct Case {
        std::string content;
        std::optional<std::vector<std::string>> ids;
    };
    std::string sixty_four, sixty_five;
    // K0 to K63 make exactly 64 IDs, the most that is accepted; K64 below is one too many, and the
    // whole file is then refused instead of being cut to 64.
    for (int i = 0; i < 64; ++i) sixty_four += "K" + std::to_string(i) + "\n";
    sixty_five = sixty_four + "K64";
    std::vector<std::string> many;
    for (int i = 0; i < 64; ++i) many.push_back("K" + std::to_string(i));
    // White space includes Unicode's: C2 A0 is a no-break space and E2 80 A8 a line separator. The
    // literal is split after them because a hex escape would swallow the letters that follow. A
    // "#" starts a comment even inside a word, so "BBBB#backup key" gives BBBB. FF and the
    // overlong C0 AF are not valid UTF-8, and one such sequence refuses the whole file, valid
    // words included.
    const std::vector<Case> cases = {
        {"AAAA BBBB", std::vector<std::string>{"AAAA", "BBBB"}},
        {"AAAA\nBBBB\n", std::vector<std::string>{"AAAA", "BBBB"}},
        {"  AAAA\t\r\n\n BBBB  ", std::vector<std::string>{"AAAA", "BBBB"}},
        {"AAAA\xC2\xA0"
         "BBBB\xE2\x80\xA8"
         "CCCC",
         std::vector<std::string>{"AAAA", "BBBB", "CCCC"}},
        {"ABCDEF0123456789 # laptop\nBBBB#backup key\n# only a comment\n",
         std::vector<std::string>{"ABCDEF0123456789", "BBBB"}},
        {"# nothing but comments\n#  AAAA\n", std::nullopt},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {"AAAA \xFF", std::nullopt},
        {"AAAA \xC0\xAF", std::nullopt},
        {sixty_four, many},
        {sixty_five, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_gpg_id(bytes_of(c.content)), c.ids) << c.content;
}

TEST(TrimUtf8, UnicodeWhiteSpace) {
    EXPECT_EQ(trim_utf8("\xE3\x80\x80 /run/x \n"), std::optional<std::string_view>("/run/x"));
    // Text of white space alone trims to an empty view, which differs from the nullopt that
    // invalid UTF-8 gives below.
    EXPECT_EQ(trim_utf8(" \n "), std::optional<std::string_view>(""));
    EXPECT_FALSE(trim_utf8("/run/\xFF"));
}

// The store lies one level below the temporary directory, so tests can also place files above the
// root. The entry file is never created: the search works from its path.
class KeyIdSearch : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "store";
        fs::create_directories(root / "a" / "b");
        entry = root / "a" / "b" / "e.gpg";
    }
    std::expected<std::vector<std::string>, DecryptError> search() { return find_key_ids(entry, root); }
    rig::TempDir dir;
    fs::path root, entry;
};

// The files are added from the root downwards and the earlier ones stay, so each new result shows
// the nearer file taking over.
TEST_F(KeyIdSearch, NearestFileWins) {
    rig::write_file(root / ".gpg-id", "ROOT\n");
    EXPECT_EQ(search(), std::vector<std::string>{"ROOT"});
    rig::write_file(root / "a" / ".gpg-id", "GRANDPARENT\n");
    EXPECT_EQ(search(), std::vector<std::string>{"GRANDPARENT"});
    rig::write_file(root / "a" / "b" / ".gpg-id", "PARENT\n");
    EXPECT_EQ(search(), std::vector<std::string>{"PARENT"});
}

TEST_F(KeyIdSearch, BadNearestFileDoesNotFallBackUpward) {
    rig::write_file(root / ".gpg-id", "ROOT\n");
    // The entry's own directory has no `.gpg-id`, so this one is the nearest, with a good one
    // above it. Falling back would return ROOT instead of an error.
    const fs::path near = root / "a" / ".gpg-id";
    std::string sixty_five;
    // 65 words take only 130 bytes, so it is their number that is refused and not the file's size.
    for (int i = 0; i < 65; ++i) sixty_five += "K ";
    // Each fault is a function because all of them occupy the same path and can be created only
    // once the previous one is gone.
    const std::vector<std::pair<std::string, std::function<void()>>> faults = {
        {"empty", [&] { rig::write_file(near, ""); }},
        {"8193 bytes", [&] { rig::write_file(near, "K" + std::string(8192, ' ')); }},
        {"65 words", [&] { rig::write_file(near, sixty_five); }},
        {"not UTF-8", [&] { rig::write_file(near, "K\xFF\n"); }},
        {"directory", [&] { fs::create_directory(near); }},
        {"dangling link", [&] { fs::create_symlink(dir.path() / "nowhere", near); }},
    };
    for (const auto& [name, make] : faults) {
        // The previous fault may be a file, a directory or a link; remove_all clears each of them,
        // and does nothing when the path is absent.
        fs::remove_all(near);
        make();
        EXPECT_EQ(search(), std::unexpected(DecryptError::KeyIdsUnavailable)) << name;
    }
    fs::remove_all(near);
    // One letter and 8191 spaces make 8192 bytes, the largest size accepted; the 8193-byte case
    // above is one over.
    rig::write_file(near, "K" + std::string(8191, ' '));
    EXPECT_EQ(search(), std::vector<std::string>{"K"});
}

TEST_F(KeyIdSearch, NothingUpToTheRoot) {
    // The search ends at the root, so this file is not used although it is the only one there is.
    rig::write_file(dir.path() / ".gpg-id", "ABOVE_ROOT\n");
    EXPECT_EQ(search(), std::unexpected(DecryptError::KeyIdsUnavailable));
}

TEST_F(KeyIdSearch, EntryOutsideTheRoot) {
    rig::write_file(root / ".gpg-id", "ROOT\n");
    fs::create_directory(dir.path() / "other");
    rig::write_file(dir.path() / "other" / ".gpg-id", "OTHER\n");
    // The entry has a `.gpg-id` right beside it, but being outside the root is refused before that
    // counts.
    EXPECT_EQ(find_key_ids(dir.path() / "other" / "e.gpg", root),
              std::unexpected(DecryptError::KeyIdsUnavailable));
    EXPECT_EQ(find_key_ids("/", "/"), std::unexpected(DecryptError::KeyIdsUnavailable));
    EXPECT_EQ(find_key_ids(root / "e.gpg", root), std::vector<std::string>{"ROOT"});
}

TEST(CaptureOutput, StatusAndBound) {
    rig::StandIns bin;
    bin.add("emit", "head -c \"$1\" /dev/zero; exit \"$2\"");
    EXPECT_EQ(capture_output({"emit", "10", "0"}, 10), std::vector<std::uint8_t>(10, 0));
    EXPECT_FALSE(capture_output({"emit", "11", "0"}, 10));
    // A non-zero exit status discards the output even though it is within the bound.
    EXPECT_FALSE(capture_output({"emit", "3", "1"}, 10));
    // No output with status 0 is a success holding an empty vector, not a nullopt. Callers that
    // need data must check for that themselves.
    EXPECT_EQ(capture_output({"emit", "0", "0"}, 10), std::vector<std::uint8_t>{});
    EXPECT_FALSE(capture_output({"no-such-program-here"}, 10));
    // The shell kills itself, which leaves a signal and no exit status.
    bin.add("die", "kill -9 $$");
    EXPECT_FALSE(capture_output({"die"}, 10));
}

TEST(CaptureOutput, StandardStreamsAndArguments) {
    rig::StandIns bin;
    // Prints what its standard input and error are and its arguments, one a line.
    bin.add("probe",
            "readlink /proc/self/fd/0; readlink /proc/self/fd/2; for a; do printf '%s\\n' \"$a\"; done");
    // /proc/self is the readlink process, which inherits its streams from the script. "a b" must
    // arrive as one argument and "#" untouched, which shows that no shell splits or interprets the
    // command.
    auto out = capture_output({"probe", "--", "a b", "#"}, 1000);
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->begin(), out->end()), "/dev/null\n/dev/null\n--\na b\n#\n");
}

TEST(ExportCertificates, FourMebibyteBoundKillsAndWaitsOnOverflow) {
    rig::StandIns bin;
    rig::TempDir dir;
    const auto log = dir.path() / "argv";
    // Writes N bytes and, when asked, keeps writing forever: only a kill ends it.
    bin.add("gpg", "printf '%s\\n' \"$@\" > " + log.string() +
                       "\nif [ \"$GPG_FAKE_FOREVER\" = 1 ]; then exec cat /dev/zero; fi\n"
                       "exec head -c \"$GPG_FAKE_BYTES\" /dev/zero");
    {
        rig::ScopedEnv bytes("GPG_FAKE_BYTES", std::to_string(quillet::export_limit));
        auto exact = export_certificates({"AAAA", "BBBB"});
        ASSERT_TRUE(exact);
        EXPECT_EQ(exact->size(), quillet::export_limit);
        EXPECT_EQ(rig::read_file(log), "--batch\n--no-armor\n--export\n--\nAAAA\nBBBB\n");
    }
    {
        rig::ScopedEnv bytes("GPG_FAKE_BYTES", std::to_string(quillet::export_limit + 1));
        EXPECT_EQ(export_certificates({"AAAA"}), std::unexpected(DecryptError::CertificatesUnavailable));
    }
    {
        rig::ScopedEnv forever("GPG_FAKE_FOREVER", "1");
        EXPECT_EQ(export_certificates({"AAAA"}), std::unexpected(DecryptError::CertificatesUnavailable));
    }
    {
        // gpg can succeed and export nothing, which also counts as no certificates.
        rig::ScopedEnv bytes("GPG_FAKE_BYTES", "0");
        EXPECT_EQ(export_certificates({"AAAA"}), std::unexpected(DecryptError::CertificatesUnavailable));
    }
}

TEST(AgentSocketPath, AbsoluteTrimmedPathOnly) {
    rig::StandIns bin;
    struct Case {
        std::string script;
        std::optional<std::string> path;
    };
    // White space is trimmed at both ends but kept inside the path. Octal 377 is the byte FF,
    // which is not valid UTF-8. The last script prints a good path and still fails because of its
    // exit status.
    const std::vector<Case> cases = {
        {"printf '/run/user/1000/gnupg/S.gpg-agent\\n'", "/run/user/1000/gnupg/S.gpg-agent"},
        {"printf '  /tmp/x y/S.gpg-agent \\n\\n'", "/tmp/x y/S.gpg-agent"},
        {"printf 'S.gpg-agent\\n'", std::nullopt},
        {"printf ' \\n\\t\\n'", std::nullopt},
        {"printf '/tmp/S\\377\\n'", std::nullopt},
        {"printf '/tmp/S.gpg-agent\\n'; exit 2", std::nullopt},
    };
    for (const auto& c : cases) {
        // The script exits with 9 for any other arguments, so the accepted cases also check the
        // command line. Each round replaces the script of the round before.
        bin.add("gpgconf", "[ \"$*\" = '--list-dirs agent-socket' ] || exit 9\n" + c.script);
        auto got = agent_socket_path();
        if (c.path)
            EXPECT_EQ(got, fs::path(*c.path)) << c.script;
        else
            EXPECT_EQ(got, std::unexpected(DecryptError::AgentUnavailable)) << c.script;
    }
}

TEST(Sexp, CiphertextForm) {
    SexpWriter rsa;
    const std::vector<std::uint8_t> c{0x01, 0x02, 0xFF};
    // Each atom is written as its length in decimal, a colon and the raw bytes, so "enc-val"
    // becomes 7:enc-val and the byte FF needs no escaping.
    rsa.open().atom("enc-val").open().atom("rsa").open().atom("a").atom(c).close().close().close();
    EXPECT_EQ(std::string(rsa.bytes().begin(), rsa.bytes().end()), "(7:enc-val(3:rsa(1:a3:\x01\x02\xFF)))");
}

TEST(Sexp, ValueReplies) {
    auto parse = [](std::string_view text) -> std::optional<std::string> {
        auto value = parse_value_reply({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        if (!value) return std::nullopt;
        return std::string(value->begin(), value->end());
    };
    using namespace std::string_view_literals;
    EXPECT_EQ(parse("(5:value3:abc)"), "abc");
    // One NUL after the closing parenthesis is tolerated, and two are refused below. The sv suffix
    // keeps the NUL in the text, where a plain literal would end at it.
    EXPECT_EQ(parse("(5:value3:abc)\0"sv), "abc");
    EXPECT_EQ(parse("(5:value0:)"), "");
    // The length decides where the value ends, so the parenthesis inside these three bytes is
    // data.
    EXPECT_EQ(parse("(5:value3:a)c)"), "a)c");
    // In "(5:value4:abc)" the four bytes take in the parenthesis and nothing is left to close the
    // list. A leading zero in a length is refused, as is a length far beyond the input.
    for (auto bad : {"(5:value3:abc)\0\0"sv, "(5:value4:abc)"sv, "(5:value3:abc"sv, "(5:valuf3:abc)"sv,
                     "(5:value03:abc)"sv, "(5:value3:abc)x"sv, "5:value3:abc"sv, "(5:value)"sv, ""sv,
                     "(5:value9999999999:a)"sv, "(5:value3:abc()"sv, "(5:value:abc)"sv})
        EXPECT_FALSE(parse(bad)) << bad;
}

TEST(SessionOptions, AsGnupgPassesThem) {
    const std::vector<std::string> env = {
        "DISPLAY=:1",
        "WAYLAND_DISPLAY=wayland-1",
        "XDG_SESSION_TYPE=wayland",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "XAUTHORITY=/run/user/1000/xauth",
        "TERM=xterm-256color",
        "LANG=de_DE.UTF-8",
        "LC_MESSAGES=fr_FR.UTF-8",
        "HOME=/home/u",
        "PINENTRY_USER_DATA=x",
        "GTK_IM_MODULE=bad\nline",
    };
    // With no LC_ALL, LANG supplies lc-ctype, while LC_MESSAGES takes precedence over it for
    // lc-messages. HOME is not passed on. Neither is the GTK_IM_MODULE value, whose newline would
    // end the line early in a line-based protocol. The comparison also fixes the order of the
    // options.
    const std::vector<std::string> expected = {
        "ttyname=/dev/pts/3",
        "ttytype=xterm-256color",
        "display=:1",
        "xauthority=/run/user/1000/xauth",
        "putenv=WAYLAND_DISPLAY=wayland-1",
        "putenv=XDG_SESSION_TYPE=wayland",
        "putenv=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "pinentry-user-data=x",
        "lc-ctype=de_DE.UTF-8",
        "lc-messages=fr_FR.UTF-8",
    };
    EXPECT_EQ(session_options(env, "/dev/pts/3"), expected);
    // GPG_TTY wins over the terminal name passed in, and LC_ALL sets both locale options. Without
    // TERM there is no ttytype.
    auto with_tty = session_options({"GPG_TTY=/dev/pts/9", "LC_ALL=C"}, "/dev/pts/3");
    EXPECT_EQ(with_tty, (std::vector<std::string>{"ttyname=/dev/pts/9", "lc-ctype=C", "lc-messages=C"}));
    EXPECT_TRUE(session_options({}, std::nullopt).empty());
}

TEST(AssuanEscape, PlusAndPercent) {
    // A space becomes "+", so a real plus must be written as %2B to stay distinct, and the percent
    // sign itself as %25.
    EXPECT_EQ(assuan_plus_escape("a b+c%d\n\"e\""), "a+b%2Bc%25d%0A%22e%22");
}

}  // namespace
