// The record of recent picks on real files, each test in a temporary
// directory of its own.
#include "recent_picks.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quillet {
namespace {

// An arbitrary day (2024-10-04) so that every case reads the same on any date.
constexpr std::int64_t today = 20000;

// Owns a directory that exists exactly as long as the object. Copying is deleted because two
// owners would each remove the same tree.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // and path_ can be taken from it only after the call.
        char pattern[] = "/tmp/qrecent-XXXXXX";
        // A gtest ASSERT cannot be used in a constructor, since it returns a value-less result
        // from a function. Aborting stops the run before a test works on a path that was never
        // made.
        if (mkdtemp(pattern) == nullptr) std::abort();
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        // The error_code overload reports failure without throwing a filesystem error; an
        // exception leaving a destructor would end the process.
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets the process umask for one test, so that modes cannot come from it.
class UmaskFor {
public:
    // umask returns the mask it replaces, so one call both sets the new one and saves the old. The
    // mask belongs to the whole process, hence the restore in the destructor.
    explicit UmaskFor(mode_t mask) : old_(::umask(mask)) {}
    UmaskFor(const UmaskFor&) = delete;
    UmaskFor& operator=(const UmaskFor&) = delete;
    ~UmaskFor() { ::umask(old_); }

private:
    mode_t old_;
};

// Saves one environment variable and puts it back on destruction, keeping "unset" (nullopt) apart
// from "set but empty".
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        // The value is copied into a string because later setenv or unsetenv calls may invalidate
        // the pointer getenv returned.
        if (const char* value = std::getenv(name)) old_ = value;
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;
    ~EnvVar() { set(old_); }
    // Const because it changes the environment and not the object: old_ stays what the constructor
    // saw, however often a test calls this.
    void set(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// A file that cannot be opened reads as an empty string and does not fail the test, so callers
// that need content must check for it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncating an existing file replaces its bytes but keeps its mode and owner. The ASSERT returns
// from this helper alone; the calling test records the failure and carries on.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    // lstat looks at a link itself, not its target. A missing path gives 0, which matches none of
    // the modes the tests expect.
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. A test that cares
// about the last newline has to look at the text itself.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A set, because directories are iterated in no fixed order. The iterator throws if the directory
// is missing, so an empty result means it exists and holds nothing.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string text;
    // Two digits and the terminating NUL.
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// What the record must hold for `name`, worked out apart from the module:
// HMAC-SHA-256 under the key file's bytes, first 16 bytes, in hex.
std::string stored_hash(const fs::path& dir, std::string_view name) {
    // The key is read again on each call, so the result follows the key file when a pick has
    // replaced it. A hash needed for comparison across a key change must be taken beforehand.
    const std::string key = read_file(dir / "key");
    unsigned char tag[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(name.data()), name.size(), tag, &size);
    EXPECT_EQ(size, 32u);
    // 16 of the tag's 32 bytes give the 32 hex digits of a record line.
    return hex(tag, 16);
}

// The hash column of the record, in file order.
std::vector<std::string> stored_hashes(const fs::path& dir) {
    std::vector<std::string> hashes;
    const std::vector<std::string> lines = lines_of(read_file(dir / "recent-picks"));
    // Starting at 1 skips the header line, and also leaves the loop unentered when the file is
    // missing or empty.
    for (std::size_t i = 1; i < lines.size(); ++i) hashes.push_back(lines[i].substr(0, lines[i].find(' ')));
    return hashes;
}

// Returns a value, so it can only use EXPECT: after a failed load the test goes on with an empty
// RecentPicks. The streamed error() is evaluated only when the check has failed, which is when
// there is an error to read.
RecentPicks load_ok(const fs::path& dir, std::int64_t day = today) {
    auto picks = RecentPicks::load(dir, day);
    EXPECT_TRUE(picks.has_value()) << picks.error();
    return picks ? std::move(*picks) : RecentPicks();
}

// Evaluates the expression once, which matters as most uses write files. The do/while makes it one
// statement, so it can be the body of an unbraced for. A failure returns from the enclosing
// function, which must therefore return void.
#define ASSERT_OK(expr)                                                       \
    do {                                                                      \
        const auto result_ = (expr);                                          \
        ASSERT_TRUE(result_.has_value()) << #expr << ": " << result_.error(); \
    } while (false)

class RecentPicksTest : public ::testing::Test {
protected:
    TempDir temp;
    // Two levels below the temporary directory, and neither is created here, so the first pick of
    // a test has to make both "state" and "quillet".
    [[nodiscard]] fs::path dir() const { return temp.path() / "state" / "quillet"; }
    [[nodiscard]] fs::path record() const { return dir() / "recent-picks"; }
    [[nodiscard]] fs::path key() const { return dir() / "key"; }
};

// ---- where the record lives

struct DirCase {
    const char* label;
    // For both variables nullopt means unset and "" means set but empty. A nullopt in expected
    // means that no directory can be named.
    std::optional<std::string> state_home;
    std::optional<std::string> home;
    std::optional<std::string> expected;
};

TEST(RecentPicksDir, FollowsXdgStateHomeThenHome) {
    const DirCase cases[] = {
        {"state home", "/x/state", "/home/u", "/x/state/quillet"},
        {"state home with a slash", "/x/state/", "/home/u", "/x/state/quillet"},
        {"relative state home", "state", "/home/u", "/home/u/.local/state/quillet"},
        {"empty state home", "", "/home/u", "/home/u/.local/state/quillet"},
        {"no state home", std::nullopt, "/home/u", "/home/u/.local/state/quillet"},
        {"home with a slash", std::nullopt, "/home/u/", "/home/u/.local/state/quillet"},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"empty home", std::nullopt, "", std::nullopt},
        {"relative both", "state", "home", std::nullopt},
    };
    // Both guards live outside the loop, and each row sets both variables, so no row depends on
    // the one before or on the caller's environment.
    const EnvVar state_home("XDG_STATE_HOME");
    const EnvVar home("HOME");
    for (const DirCase& c : cases) {
        state_home.set(c.state_home);
        home.set(c.home);
        const std::optional<fs::path> dir = recent_picks_dir();
        if (c.expected) {
            ASSERT_TRUE(dir.has_value()) << c.label;
            // Compared as strings because fs::path equality works by components and would accept a
            // doubled slash, as in "/x/state//quillet".
            EXPECT_EQ(dir->string(), *c.expected) << c.label;
        } else {
            EXPECT_FALSE(dir.has_value()) << c.label << ": " << dir->string();
        }
    }
}

TEST(RecentPicksDay, TodayIsTheUnixDayOfTheSystemClock) {
    // The clock is read on both sides of the call, so the test still holds if midnight UTC passes
    // in between. 86400 is the number of seconds in a day.
    const std::int64_t before = std::time(nullptr) / 86400;
    const std::int64_t day = today_utc();
    const std::int64_t after = std::time(nullptr) / 86400;
    EXPECT_GE(day, before);
    EXPECT_LE(day, after);
}

// ---- ranking

struct Pick {
    const char* name;
    std::int64_t day;
};

struct RankCase {
    const char* label;
    std::vector<Pick> picks;
    // The order matters as well as the scores: the test checks that the loaded scores do not rise
    // along this list.
    std::vector<std::pair<const char*, double>> expected;  // best first
};

TEST_F(RecentPicksTest, PicksRankAfterALoad) {
    // 2^(-60/14) is about 0.051, so three picks come to about 0.154, well below one pick made
    // today.
    const double a_after_60_days = 3 * std::exp2(-60.0 / 14.0);
    // Each pick is worth 1 and halves every 14 days. In "a pick adds to what is left", web/a has
    // faded from 1 to 0.5 when the second pick makes it 1.5, and 14 days later that is 0.75. The
    // single pick of web/b has faded for 7 days to 2^-0.5, about 0.707, so web/a leads narrowly.
    const RankCase cases[] = {
        {"one pick", {{"web/a", today}}, {{"web/a", 1.0}, {"web/b", 0.0}}},
        {"twice beats once",
         {{"web/a", today}, {"web/b", today}, {"web/a", today}},
         {{"web/a", 2.0}, {"web/b", 1.0}, {"web/c", 0.0}}},
        {"thrice sixty days ago loses to once today",
         {{"web/a", today - 60}, {"web/a", today - 60}, {"web/a", today - 60}, {"web/b", today}},
         {{"web/b", 1.0}, {"web/a", a_after_60_days}}},
        {"half-life of fourteen days", {{"web/a", today - 14}}, {{"web/a", 0.5}}},
        {"a pick adds to what is left",
         {{"web/a", today - 28}, {"web/a", today - 14}, {"web/b", today - 7}},
         {{"web/a", 0.75}, {"web/b", std::exp2(-0.5)}}},
        {"a day after today counts as today", {{"web/a", today + 3}}, {{"web/a", 1.0}}},
    };
    for (const RankCase& c : cases) {
        SCOPED_TRACE(c.label);
        // All rows share one directory, so each starts by clearing it. For the first row there is
        // no directory yet, and forgetting must succeed all the same.
        ASSERT_OK(forget_recent_picks(dir()));
        for (const Pick& pick : c.picks) ASSERT_OK(record_pick(dir(), pick.name, pick.day));

        // Always loaded as of `today`, whatever day the picks carry; the distance between the two
        // is what fades the scores.
        const RecentPicks picks = load_ok(dir());
        std::vector<std::pair<std::string, double>> ranked;
        for (const auto& [name, expected] : c.expected) {
            EXPECT_NEAR(picks.score(name), expected, 1e-6) << name;
            ranked.emplace_back(name, picks.score(name));
        }
        // With ">" as the order, this fails only if a later score is strictly higher than the one
        // before it; ties pass.
        EXPECT_TRUE(std::is_sorted(ranked.begin(), ranked.end(),
                                   [](const auto& x, const auto& y) { return x.second > y.second; }));
    }
}

TEST_F(RecentPicksTest, LookupsAgreeWithTheStoredKeyedHashes) {
    // Names shorter and longer than a SHA-256 block, and not ASCII.
    const std::vector<std::string> names = {"a", "web/github.com/alice", std::string(200, 'n') + "/deep",
                                            "mail/ünïcode", "bank/pin"};
    for (const std::string& name : names) ASSERT_OK(record_pick(dir(), name, today));
    // Six picks of five names: the repeat must raise the existing line to 2 and not add a sixth.
    ASSERT_OK(record_pick(dir(), names[1], today));

    const std::vector<std::string> hashes = stored_hashes(dir());
    // Must stop the test on a mismatch, since front() on an empty vector is undefined.
    ASSERT_EQ(hashes.size(), names.size());
    // Best first: the twice-picked name leads.
    EXPECT_EQ(hashes.front(), stored_hash(dir(), names[1]));
    for (const std::string& name : names) {
        EXPECT_NE(std::find(hashes.begin(), hashes.end(), stored_hash(dir(), name)), hashes.end()) << name;
    }

    // One MAC context serves every lookup: interleaved and repeated lookups
    // give the same answers.
    const RecentPicks picks = load_ok(dir());
    EXPECT_EQ(picks.size(), names.size());
    // Each hit is followed by a miss on a longer name with the same beginning. State left over
    // from one lookup would show up as a wrong score in the next or in a later round.
    for (int round = 0; round < 3; ++round) {
        for (const std::string& name : names) {
            EXPECT_DOUBLE_EQ(picks.score(name), name == names[1] ? 2.0 : 1.0) << name;
            EXPECT_EQ(picks.score(name + "x"), 0.0) << name;
        }
    }
}

// ---- what is on disk

TEST_F(RecentPicksTest, FilesArePrivateAndNameNoEntry) {
    // With a mask of 0 nothing is taken away from the modes the module asks for. Under a mask such
    // as 077 the checks below would pass even if it asked for too much.
    const UmaskFor open_umask(0);
    // Each holds a letter that no hex digit is, so no hash can contain it
    // by chance.
    const std::vector<std::string> names = {"web/github.com/alice", "mail/bob", "x"};
    for (const std::string& name : names) ASSERT_OK(record_pick(dir(), name, today));

    // The pick created this parent too, so it must be private as well; a parent that already
    // existed is a different case, tested below.
    EXPECT_EQ(mode_of(temp.path() / "state"), 0700u);
    EXPECT_EQ(mode_of(dir()), 0700u);
    EXPECT_EQ(mode_of(key()), 0600u);
    EXPECT_EQ(mode_of(record()), 0600u);
    EXPECT_EQ(fs::file_size(key()), 32u);
    // The temporary files of the atomic writes are gone.
    EXPECT_EQ(listing(dir()), (std::set<std::string>{"key", "recent-picks"}));

    const std::string text = read_file(record());
    // The search runs over the whole file, header included. "quillet-recent 1" contains no x, so
    // even the one-letter name can be looked for.
    for (const std::string& name : names) EXPECT_EQ(text.find(name), std::string::npos) << name;
    const std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), names.size() + 1);
    EXPECT_EQ(lines[0], "quillet-recent 1");
    // regex_match has to cover the full line, so extra fields or spaces fail. One pick on the same
    // day is written as a plain "1".
    const std::regex entry_line("[0-9a-f]{32} 1 " + std::to_string(today));
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], entry_line)) << lines[i];
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(RecentPicksTest, LooseDirectoryIsMadePrivate) {
    const UmaskFor open_umask(0);
    fs::create_directories(dir());
    // With a mask of 0 create_directories leaves 0777, so both directories are set to a known 0755
    // first; the parent is later compared with that value.
    ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((temp.path() / "state").c_str(), 0755), 0);

    ASSERT_OK(record_pick(dir(), "web/a", today));
    EXPECT_EQ(mode_of(dir()), 0700u);
    // A parent that was there already is not ours to change.
    EXPECT_EQ(mode_of(temp.path() / "state"), 0755u);
}

// ---- unreadable records

std::string entry_line(std::string_view hash, std::string_view score, std::int64_t day) {
    return std::string(hash) + " " + std::string(score) + " " + std::to_string(day) + "\n";
}

// A record over 1 MiB whose lines are each well formed.
std::string huge_record() {
    std::string text = "quillet-recent 1\n";
    char hash[33];
    // The hash is the counter in 32 digits, so no two lines repeat and size is the only thing
    // wrong. A line takes 41 bytes and the header 17, so the loop stops after 25575 entries at
    // 1048592 bytes, 16 over the limit.
    for (unsigned i = 0; text.size() <= (1u << 20); ++i) {
        std::snprintf(hash, sizeof hash, "%032x", i);
        text += entry_line(hash, "1", today);
    }
    return text;
}

struct CorruptCase {
    const char* label;
    // A function and not a string, because the hash depends on the key, and each row gets a new
    // key after its forget.
    std::function<std::string(const std::string& hash)> record;
    const char* said;  // part of the error
};

TEST_F(RecentPicksTest, UnreadableRecordIsAnErrorAndTheNextPickStartsOver) {
    const std::string header = "quillet-recent 1\n";
    // Each row spoils one thing and keeps the rest valid, so the expected message shows which
    // check fired. The replaced digits keep the hash at 32 characters, for example, while "short
    // hash" leaves 31. "cut mid-line" keeps 20 of a line's 41 bytes and has no newline, unlike
    // "cut before the day", which ends properly but lacks a field. The garbage is given with its
    // length, 13, because its first byte is NUL and would otherwise end the string.
    const CorruptCase cases[] = {
        {"cut mid-line",
         [&](const std::string& h) { return header + entry_line(h, "1", today).substr(0, 20); }, "cut short"},
        {"cut before the day", [&](const std::string& h) { return header + h + " 1\n"; }, "line 2"},
        {"other version",
         [&](const std::string& h) { return "quillet-recent 2\n" + entry_line(h, "1", today); }, "line 1"},
        {"no header", [&](const std::string& h) { return entry_line(h, "1", today); }, "line 1"},
        {"empty file", [](const std::string&) { return std::string(); }, "cut short"},
        {"garbage bytes", [](const std::string&) { return std::string("\x00\xff\x13garbage\n\x7f\n", 13); },
         "line 1"},
        {"over 1 MiB", [](const std::string&) { return huge_record(); }, "1 MiB"},
        {"negative score", [&](const std::string& h) { return header + entry_line(h, "-1", today); },
         "negative"},
        {"score not a number", [&](const std::string& h) { return header + entry_line(h, "nan", today); },
         "not finite"},
        {"infinite score", [&](const std::string& h) { return header + entry_line(h, "inf", today); },
         "not finite"},
        {"score with a comma", [&](const std::string& h) { return header + entry_line(h, "1,5", today); },
         "no number"},
        {"hex digit out of range",
         [&](const std::string& h) { return header + entry_line("g" + h.substr(1), "1", today); }, "hex"},
        {"upper-case hex",
         [&](const std::string& h) { return header + entry_line("ABCDEF" + h.substr(6), "1", today); },
         "hex"},
        {"short hash", [&](const std::string& h) { return header + entry_line(h.substr(1), "1", today); },
         "hex"},
        {"day over a year ahead",
         [&](const std::string& h) { return header + entry_line(h, "1", today + 367); }, "year"},
        {"negative day", [&](const std::string& h) { return header + entry_line(h, "1", -1); }, "day"},
        {"fourth field",
         [&](const std::string& h) { return header + h + " 1 " + std::to_string(today) + " 0\n"; }, "day"},
        {"empty line", [&](const std::string& h) { return header + "\n" + entry_line(h, "1", today); },
         "line 2"},
        {"same entry twice",
         [&](const std::string& h) { return header + entry_line(h, "1", today) + entry_line(h, "2", today); },
         "twice"},
    };
    for (const CorruptCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_OK(forget_recent_picks(dir()));
        // This pick creates the directory, the key and a private record. Only then can the hash be
        // worked out and the record's content replaced.
        ASSERT_OK(record_pick(dir(), "web/a", today));
        const std::string hash = stored_hash(dir(), "web/a");
        write_file(record(), c.record(hash));

        const auto unreadable = RecentPicks::load(dir(), today);
        ASSERT_FALSE(unreadable.has_value());
        EXPECT_NE(unreadable.error().find(c.said), std::string::npos) << unreadable.error();
        // The error must name the file as well as the reason.
        EXPECT_NE(unreadable.error().find(record().string()), std::string::npos) << unreadable.error();

        ASSERT_OK(record_pick(dir(), "web/b", today));
        const RecentPicks picks = load_ok(dir());
        // Nothing is salvaged, not even in rows where the line for web/a is itself well formed:
        // the record holds the new pick alone.
        EXPECT_EQ(picks.size(), 1u);
        EXPECT_EQ(picks.score("web/b"), 1.0);
        EXPECT_EQ(picks.score("web/a"), 0.0);
        EXPECT_EQ(mode_of(record()), 0600u);
    }
}

TEST_F(RecentPicksTest, DayAheadByAtMostAYearIsRead) {
    ASSERT_OK(record_pick(dir(), "web/a", today));
    const std::string hash = stored_hash(dir(), "web/a");
    // 366 days ahead is the last day accepted; the corrupt cases refuse 367. Fading run backwards
    // over that distance would multiply 2.5 by 2^(366/14), to well over a hundred million.
    write_file(record(), "quillet-recent 1\n" + entry_line(hash, "2.5", today + 366));
    const RecentPicks picks = load_ok(dir());
    // The clock was behind when it was written: no growth until that day.
    EXPECT_EQ(picks.score("web/a"), 2.5);
}

TEST_F(RecentPicksTest, BadKeyIsAnErrorAndTheNextPickMakesANewOne) {
    ASSERT_OK(record_pick(dir(), "web/a", today));
    const std::string old_key = read_file(key());
    // Empty, one byte short and one byte long: only exactly 32 bytes make a key.
    for (const std::string& bad : {std::string(), std::string(31, 'k'), std::string(33, 'k')}) {
        SCOPED_TRACE(bad.size());
        write_file(key(), bad);
        const auto unreadable = RecentPicks::load(dir(), today);
        ASSERT_FALSE(unreadable.has_value());
        EXPECT_NE(unreadable.error().find(key().string()), std::string::npos) << unreadable.error();

        // From the second round on, the record already holds web/b hashed under the previous
        // round's key. If that line survived, the hash column checked below would have two
        // entries.
        ASSERT_OK(record_pick(dir(), "web/b", today));
        const std::string new_key = read_file(key());
        EXPECT_EQ(new_key.size(), 32u);
        EXPECT_NE(new_key, old_key);
        EXPECT_EQ(mode_of(key()), 0600u);
        // Hashes under the old key mean nothing now: only the new pick is left.
        EXPECT_EQ(stored_hashes(dir()), std::vector<std::string>{stored_hash(dir(), "web/b")});
    }
}

// ---- bounds

TEST_F(RecentPicksTest, RecordKeepsTheBestFiveHundredAndTheNewPick) {
    ASSERT_OK(record_pick(dir(), "seed", today));
    // 600 entries scored 1 to 600 under made-up hashes.
    std::string text = "quillet-recent 1\n";
    // made_up[i] is the hash of the entry scored i + 1, which lets the checks below go from index
    // to score.
    std::vector<std::string> made_up;
    char hash[33];
    for (unsigned i = 0; i < 600; ++i) {
        std::snprintf(hash, sizeof hash, "%032x", i + 1);
        made_up.emplace_back(hash);
        text += entry_line(hash, std::to_string(i + 1), today);
    }
    write_file(record(), text);

    // The new pick scores 1, below 499 others, and stays all the same.
    ASSERT_OK(record_pick(dir(), "fresh", today));
    const std::vector<std::string> kept = stored_hashes(dir());
    // The full-size check comes before front() is used and fixes the limit at 500 with the new
    // pick counted in.
    ASSERT_EQ(kept.size(), 500u);
    const std::set<std::string> kept_set(kept.begin(), kept.end());
    EXPECT_TRUE(kept_set.contains(stored_hash(dir(), "fresh")));
    for (unsigned i = 0; i < 600; ++i) {
        // The new pick takes one of the 500 places, leaving 499 for the old entries: scores 102 to
        // 600, which are indexes 101 to 599.
        EXPECT_EQ(kept_set.contains(made_up[i]), i >= 101) << "score " << i + 1;
    }
    EXPECT_EQ(kept.front(), made_up[599]);
    // A line with a three-digit score takes 43 bytes, so 500 of them and the 17-byte header come
    // to 21517 bytes, far below the bound.
    EXPECT_LT(fs::file_size(record()), 40u * 1024);

    const RecentPicks picks = load_ok(dir());
    EXPECT_EQ(picks.size(), 500u);
    EXPECT_EQ(picks.score("fresh"), 1.0);
}

struct FadeCase {
    int picks_of_a;
    std::int64_t days_later;
    // Whether web/a is still in the record once the later pick of web/b has been saved.
    bool a_kept;
};

TEST_F(RecentPicksTest, EntriesFadedBelowOneTwentiethAreDroppedOnSave) {
    // One pick falls below 0.05 after 60.5 days, two after 74.5.
    const FadeCase cases[] = {{1, 60, true}, {1, 61, false}, {2, 74, true}, {2, 75, false}};
    // The rows sit on either side of the limit: one pick is worth about 0.0513 after 60 days and
    // 0.0488 after 61. A second pick doubles the score and so buys exactly one more half-life,
    // moving the edge by 14 days.
    for (const FadeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.picks_of_a) + " picks, " + std::to_string(c.days_later) + " days");
        ASSERT_OK(forget_recent_picks(dir()));
        for (int i = 0; i < c.picks_of_a; ++i) ASSERT_OK(record_pick(dir(), "web/a", today));
        // Dropping happens on save, so a pick on the later day is needed to trigger it. Loading as
        // of that same day then gives web/b exactly 1.
        ASSERT_OK(record_pick(dir(), "web/b", today + c.days_later));

        const RecentPicks picks = load_ok(dir(), today + c.days_later);
        EXPECT_EQ(picks.size(), c.a_kept ? 2u : 1u);
        EXPECT_EQ(picks.score("web/a") > 0, c.a_kept);
        EXPECT_EQ(picks.score("web/b"), 1.0);
    }
}

// ---- forgetting

TEST_F(RecentPicksTest, ForgetRemovesRecordAndKey) {
    ASSERT_OK(record_pick(dir(), "web/a", today));
    ASSERT_OK(record_pick(dir(), "web/b", today));
    const std::string old_key = read_file(key());
    // Taken before forgetting, because stored_hash needs the key file that is about to be removed.
    const std::string old_hash = stored_hash(dir(), "web/a");

    ASSERT_OK(forget_recent_picks(dir()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_FALSE(fs::exists(key()));
    // The directory itself stays; listing would throw if it had gone.
    EXPECT_TRUE(listing(dir()).empty());
    const RecentPicks after = load_ok(dir());
    EXPECT_TRUE(after.empty());
    EXPECT_EQ(after.score("web/a"), 0.0);

    // A new key: the same name no longer gives the same line.
    ASSERT_OK(record_pick(dir(), "web/a", today));
    EXPECT_NE(read_file(key()), old_key);
    EXPECT_NE(stored_hashes(dir()), std::vector<std::string>{old_hash});
    EXPECT_EQ(load_ok(dir()).score("web/a"), 1.0);

    // Nothing left to forget is no failure.
    ASSERT_OK(forget_recent_picks(dir()));
    // The call before this one still had the files of the last pick to remove. This one finds an
    // empty directory, and the next a path that does not exist.
    ASSERT_OK(forget_recent_picks(dir()));
    ASSERT_OK(forget_recent_picks(temp.path() / "never-made"));
}

// ---- what is refused

enum class Swap : std::uint8_t { RecordLink, KeyLink, DirLink, DirLinkWithSlash, RecordFifo };

struct RefusedCase {
    const char* label;
    Swap swap;
    // Part of the error expected from both load and record_pick.
    const char* said;
};

TEST_F(RecentPicksTest, LinksAndOddFilesAreRefusedAndLeftAlone) {
    const RefusedCase cases[] = {
        {"record is a symbolic link", Swap::RecordLink, "symbolic link"},
        {"key is a symbolic link", Swap::KeyLink, "symbolic link"},
        {"directory is a symbolic link", Swap::DirLink, "symbolic link"},
        {"directory is a symbolic link, named with a slash", Swap::DirLinkWithSlash, "symbolic link"},
        {"record is a FIFO", Swap::RecordFifo, "not a regular file"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each row, since the name "used" is taken by a directory in some rows
        // and by a link in others.
        TempDir scratch;
        const fs::path real = scratch.path() / "real";
        // The target is a fully valid record, so a refusal can only come from the way it is
        // reached.
        ASSERT_OK(record_pick(real, "web/a", today));
        const std::string real_record = read_file(real / "recent-picks");
        const std::string real_key = read_file(real / "key");

        fs::path used = scratch.path() / "used";
        fs::path linked;
        switch (c.swap) {
            case Swap::RecordLink:
            case Swap::KeyLink:
            case Swap::RecordFifo: {
                fs::create_directory(used);
                ::chmod(used.c_str(), 0700);
                // Both files are copied before one is swapped, so the other stays a real file and
                // cannot be the cause of the refusal.
                fs::copy_file(real / "key", used / "key");
                fs::copy_file(real / "recent-picks", used / "recent-picks");
                const char* name = c.swap == Swap::KeyLink ? "key" : "recent-picks";
                fs::remove(used / name);
                if (c.swap == Swap::RecordFifo) {
                    // No one writes to this FIFO, so a plain blocking open for reading would hang
                    // the test instead of failing it.
                    ASSERT_EQ(::mkfifo((used / name).c_str(), 0600), 0);
                } else {
                    fs::create_symlink(real / name, used / name);
                }
                linked = used / name;
                break;
            }
            case Swap::DirLink:
            case Swap::DirLinkWithSlash:
                fs::create_directory_symlink(real, used);
                linked = used;
                // A trailing slash makes the system resolve the link even for lstat, so this
                // spelling could hide it. `linked` was set before the slash is added and still
                // names the link itself.
                if (c.swap == Swap::DirLinkWithSlash) used = fs::path(used.string() + "/");
                break;
        }

        const auto loaded = RecentPicks::load(used, today);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_NE(loaded.error().find(c.said), std::string::npos) << loaded.error();
        // Unlike a corrupt record, which the next pick replaces, these must make the pick fail
        // too.
        const auto picked = record_pick(used, "web/b", today);
        ASSERT_FALSE(picked.has_value());
        EXPECT_NE(picked.error().find(c.said), std::string::npos) << picked.error();

        // Nothing was written through the link or in its place.
        EXPECT_EQ(read_file(real / "recent-picks"), real_record);
        EXPECT_EQ(read_file(real / "key"), real_key);
        // symlink_status does not follow links, so this shows that the link or FIFO was not
        // replaced by a regular file.
        const fs::file_status status = fs::symlink_status(linked);
        EXPECT_EQ(status.type(), c.swap == Swap::RecordFifo ? fs::file_type::fifo : fs::file_type::symlink);
        if (c.swap == Swap::DirLink || c.swap == Swap::DirLinkWithSlash) {
            // Forgetting through a linked directory would delete files at the target, so it must
            // be refused and the real key must remain.
            EXPECT_FALSE(forget_recent_picks(used).has_value());
            EXPECT_TRUE(fs::exists(real / "key"));
        }
    }
}

TEST_F(RecentPicksTest, SomeoneElsesDirectoryOrRecordIsRefused) {
    // Only root may give a file to another user; other users skip the test.
    if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
    const uid_t nobody = 65534;
    for (const char* owned : {"directory", "record"}) {
        SCOPED_TRACE(owned);
        ASSERT_OK(forget_recent_picks(dir()));
        ASSERT_OK(record_pick(dir(), "web/a", today));
        // Each row gives away just one of the two, so the directory's owner and the record's owner
        // are checked separately.
        const fs::path given = std::string(owned) == "directory" ? dir() : record();
        ASSERT_EQ(::chown(given.c_str(), nobody, nobody), 0);
        const std::string before = read_file(record());

        const auto loaded = RecentPicks::load(dir(), today);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_NE(loaded.error().find("owned by user 65534"), std::string::npos) << loaded.error();
        const auto picked = record_pick(dir(), "web/b", today);
        ASSERT_FALSE(picked.has_value());
        EXPECT_NE(picked.error().find("owned by user 65534"), std::string::npos) << picked.error();
        EXPECT_EQ(read_file(record()), before);

        // Handed back so that the next row can clear the directory and begin with a record of its
        // own.
        ASSERT_EQ(::chown(given.c_str(), 0, 0), 0);
    }
}

// ---- nothing there yet

TEST_F(RecentPicksTest, MissingDirectoryIsAnEmptyRecordAndLoadMakesNothing) {
    const RecentPicks picks = load_ok(dir());
    EXPECT_TRUE(picks.empty());
    EXPECT_EQ(picks.score("web/a"), 0.0);
    EXPECT_FALSE(fs::exists(dir()));
    EXPECT_FALSE(fs::exists(temp.path() / "state"));

    // Second stage: the directory exists but is empty, and loading must not put a key in it.
    fs::create_directories(dir());
    EXPECT_TRUE(load_ok(dir()).empty());
    EXPECT_TRUE(listing(dir()).empty());

    // A default-constructed object has loaded no key, yet lookups must still answer 0.
    const RecentPicks none;
    EXPECT_EQ(none.score("web/a"), 0.0);
}

TEST_F(RecentPicksTest, RecordWithoutKeyOrKeyWithoutRecordIsEmpty) {
    ASSERT_OK(record_pick(dir(), "web/a", today));
    fs::remove(record());
    EXPECT_TRUE(load_ok(dir()).empty());

    ASSERT_OK(record_pick(dir(), "web/a", today));
    // Without the key the stored hashes can be matched to no name, so the record counts as empty.
    // A missing key is not an error here, whereas one of the wrong length is.
    fs::remove(key());
    const RecentPicks keyless = load_ok(dir());
    EXPECT_TRUE(keyless.empty());
    EXPECT_EQ(keyless.score("web/a"), 0.0);

    // The next pick makes a key, and the lines of the lost one go.
    ASSERT_OK(record_pick(dir(), "web/b", today));
    // A size of 1 shows that the line for web/a was really removed and does not just fail to match
    // under the new key.
    const RecentPicks picks = load_ok(dir());
    EXPECT_EQ(picks.size(), 1u);
    EXPECT_EQ(picks.score("web/a"), 0.0);
    EXPECT_EQ(picks.score("web/b"), 1.0);
}

}  // namespace
}  // namespace quillet
