/*
 * Ranks store entries by how often and how recently they were picked, and keeps that ranking on
 * disk with keyed hashes in place of the names. `record_pick` gets or makes the directory's key,
 * hashes the name, folds one more pick into the decayed score, prunes the table and swaps a new
 * record into place. `RecentPicks::load` only reads: it takes key and record together, and `score`
 * then hashes a name under the same key to look it up. The key and the record belong together,
 * since rows hashed under another key match nothing. Files are reached through a descriptor of the
 * opened directory, and failures come back as values that say whether the file may be replaced.
 */
#include "recent_picks.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <span>
#include <utility>
#include <vector>

#include "c_handle.hpp"
#include "environment.hpp"
#include "fd_io.hpp"
#include "log.hpp"
#include "secret_buffer.hpp"
#include "unique_fd.hpp"
#include "random_bytes.hpp"

namespace quillet {

namespace {

namespace fs = std::filesystem;

// First line of a record, compared whole by `parse_record`. A record with any other first line
// counts as unreadable, so the next pick starts a new one in its place.
constexpr std::string_view record_header = "quillet-recent 1";
constexpr const char* record_name = "recent-picks";
constexpr const char* key_name = "key";
constexpr std::size_t key_size = 32;
// Far above what `write_record` produces: 500 rows of well under 100 bytes each stay below 50 KB.
constexpr std::size_t record_size_limit = std::size_t{1} << 20;
// After this many days a score counts half: a score of 4 last touched 14 days ago weighs 2 today,
// and 1 after 28 days.
constexpr double half_life_days = 14.0;
// A score of 1 that is not renewed fades to about 0.051 after 60 days and 0.049 after 61, so it is
// dropped by the first pick recorded from day 61 on.
constexpr double forgotten_below = 0.05;
constexpr std::size_t max_entries = 500;
// A day this far ahead of today cannot come from a clock that was merely
// off; such a record was not written by us.
constexpr std::int64_t max_days_ahead = 366;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("quillet::recent_picks");
}

void warn(const std::string& message) noexcept {
    try {
        logger()->warn("recent picks: {}", message);
    } catch (...) {
        // Diagnostics never stop the program.
    }
}

// The error number comes in by value, so nothing done while the text is built can change which
// error is reported.
std::string system_error(const fs::path& path, const char* what, int error) {
    return path.string() + ": " + what + ": " + std::strerror(error);
}

// Why something could not be read. Refused: it is not ours to touch (a
// symbolic link, another user's file, a directory that will not open), so it
// stays as it is. Unreadable: it is ours but its bytes make no record, so a
// new pick may replace it.
struct ReadError {
    // `record_pick` acts on this: Refused ends the pick with an error, Unreadable lets it go on
    // and replace the file. `load` reports both alike.
    enum class Kind : std::uint8_t { Refused, Unreadable };
    Kind kind;
    std::string message;
};

// The result converts to an `expected` of any value type with this error, so the readers below can
// return it directly whatever they yield.
std::unexpected<ReadError> refused(std::string message) {
    return std::unexpected(ReadError{ReadError::Kind::Refused, std::move(message)});
}
std::unexpected<ReadError> unreadable(std::string message) {
    return std::unexpected(ReadError{ReadError::Kind::Unreadable, std::move(message)});
}

// The path without a trailing "/": a trailing slash would make the kernel
// follow a final symbolic link in spite of O_NOFOLLOW.
fs::path without_trailing_slash(const fs::path& dir) {
    // A lone "/" keeps its slash, because the loop stops at one character; "/a/b//" becomes
    // "/a/b".
    std::string text = dir.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(std::move(text));
}

std::string open_failure(const fs::path& path, int error) {
    if (error == ELOOP) return path.string() + ": is a symbolic link";
    struct stat info {};
    // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a final symbolic link as ENOTDIR,
    // the same as for a plain file. The lstat tells the two apart, and its answer affects nothing
    // but the wording of the message.
    if (error == ENOTDIR && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        return path.string() + ": is a symbolic link";
    }
    return system_error(path, "cannot open", error);
}

std::expected<void, ReadError> check_owner(const fs::path& path, const struct stat& info) {
    // Compares with the effective user and makes no exception for root: run as root, the program
    // refuses a directory that belongs to user 1000.
    if (info.st_uid != ::geteuid()) {
        return refused(path.string() + ": owned by user " + std::to_string(info.st_uid) +
                       ", not by this user");
    }
    return {};
}

// Opens the directory itself, never through a final symbolic link, and
// checks that it is ours. An invalid descriptor when it does not exist.
std::expected<UniqueFd, ReadError> open_existing_dir(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        // ENOENT also covers a missing parent. It is no error here: the caller sees an invalid
        // descriptor and decides whether absence matters.
        if (errno == ENOENT) return UniqueFd();
        return refused(open_failure(dir, errno));
    }
    struct stat info {};
    // Queries the open descriptor, not the path, so the owner checked is that of the very
    // directory later used, even if the path is renamed meanwhile.
    if (::fstat(fd.get(), &info) != 0) return refused(system_error(dir, "cannot query", errno));
    if (auto owned = check_owner(dir, info); !owned) return std::unexpected(owned.error());
    return fd;
}

// Like mkdir -p, but every directory it makes is 0700 (whatever the umask),
// and the last one is made 0700 if it was looser. Parents that exist are
// left as they are.
std::expected<UniqueFd, ReadError> make_private_dir(const fs::path& dir) {
    if (!dir.is_absolute()) return refused(dir.string() + ": not an absolute path");
    fs::path prefix;
    // Walks down from the root: for "/home/u/state" the prefixes tried are "/home", "/home/u" and
    // "/home/u/state".
    for (const fs::path& part : dir) {
        prefix /= part;
        if (part == "/") continue;
        // EEXIST is accepted without a look at what exists. If it is a plain file, the next mkdir
        // below it, or the final open with O_DIRECTORY, fails instead.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return refused(system_error(prefix, "cannot create", errno));
        }
    }
    auto fd = open_existing_dir(dir);
    if (!fd) return fd;
    // An invalid descriptor means the directory is gone again since the loop above made or found
    // it. Here that is an error, as the caller needs somewhere to write.
    if (!fd->valid()) return refused(system_error(dir, "cannot open", ENOENT));
    struct stat info {};
    if (::fstat(fd->get(), &info) != 0) return refused(system_error(dir, "cannot query", errno));
    // The mask takes in the set-id and sticky bits, so any mode but exactly 0700 is reset, 02700
    // and 0500 as well as 0755. The owner has been checked by now, so this changes a directory of
    // this user.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0) {
        return refused(system_error(dir, "cannot make private", errno));
    }
    return fd;
}

// Opens one of the directory's files for reading; an invalid descriptor
// when it does not exist. O_NONBLOCK keeps a planted FIFO from hanging the
// open; the type check refuses it afterwards.
std::expected<UniqueFd, ReadError> open_private_file(int dir_fd, const fs::path& path) {
    // Just the file name is looked up, relative to the open directory; the full path serves the
    // messages. Key and record therefore come from the same directory even if its path changes
    // between the two opens.
    UniqueFd fd(::openat(dir_fd, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return UniqueFd();
        return refused(open_failure(path, errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return refused(system_error(path, "cannot query", errno));
    if (!S_ISREG(info.st_mode)) return refused(path.string() + ": not a regular file");
    if (auto owned = check_owner(path, info); !owned) return std::unexpected(owned.error());
    return fd;
}

// Writes two digits a byte, high half first: 0xAF becomes "af". Lower case matters, as `hex_digit`
// takes no other.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Returns -1 for anything else, capitals included, so a hash has a single valid spelling in the
// record.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<PickHash> parse_hash(std::string_view text) noexcept {
    PickHash hash{};
    // The length is checked first, which keeps both index expressions in the loop within the text.
    if (text.size() != hash.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For the digits "a5" this gives 10 * 16 + 5 = 165.
        hash[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return hash;
}

// A file of the directory written in full under a name of its own, so that
// readers only ever see the old file or the new one. Removed again unless
// it was moved into place.
class TempFile {
public:
    // Takes over the file descriptor but merely borrows the directory's, which must stay open
    // until this object is destroyed, because the destructor unlinks through it.
    TempFile(int dir_fd, std::string name, UniqueFd fd) noexcept
        : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        fd_.reset();
        if (!placed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }

    static std::expected<TempFile, std::string> create(int dir_fd, const fs::path& dir,
                                                       std::string_view stem) {
        // Only a name that is already taken leads to another try; any other failure ends at once,
        // since a new name would not help.
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::array<std::uint8_t, 8> suffix{};
            if (!fill_random(suffix)) return std::unexpected(system_error(dir, "no random bytes", errno));
            std::string name = "." + std::string(stem) + "." + hex(suffix);
            // O_EXCL makes the open fail on an existing name, links included, so the file written
            // to is always one made by this call.
            UniqueFd fd(
                ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd.valid()) {
                if (errno == EEXIST) continue;
                return std::unexpected(system_error(dir / name, "cannot create", errno));
            }
            // Wrapped before the mode is set, so that a failing fchmod still closes and removes
            // the new file.
            TempFile file(dir_fd, std::move(name), std::move(fd));
            // The mode asked of open is cut by the umask; make it exact.
            if (::fchmod(file.fd_.get(), 0600) != 0) {
                return std::unexpected(system_error(dir / file.name_, "cannot set mode", errno));
            }
            return file;
        }
        return std::unexpected(dir.string() + ": no free temporary name");
    }

    // The source is marked as placed, so its destructor does not unlink the name that the new
    // object now answers for.
    TempFile(TempFile&& other) noexcept
        : dir_fd_(other.dir_fd_),
          name_(std::move(other.name_)),
          fd_(std::move(other.fd_)),
          placed_(std::exchange(other.placed_, true)) {}
    TempFile& operator=(TempFile&&) = delete;

    // Writes everything and flushes it to the disk.
    [[nodiscard]] bool write_durably(std::span<const std::uint8_t> bytes) const {
        // The flush has to come before the file takes its final name; otherwise a crash could
        // leave that name pointing at missing or partial contents.
        return write_all(fd_.get(), bytes) && ::fsync(fd_.get()) == 0;
    }

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    // For use after a successful rename, when the temporary name no longer exists. A file that was
    // hard-linked into place is left unmarked, so the destructor removes the extra name and the
    // link stays.
    void mark_placed() noexcept { placed_ = true; }

private:
    int dir_fd_;
    std::string name_;
    UniqueFd fd_;
    bool placed_ = false;
};

// A rename, link or unlink changes the directory, not the file, so it may be lost in a crash until
// the directory itself is flushed.
std::expected<void, std::string> sync_dir(int dir_fd, const fs::path& dir) {
    if (::fsync(dir_fd) != 0) return std::unexpected(system_error(dir, "cannot sync", errno));
    return {};
}

// A view without a copy; the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

using Table = std::unordered_map<PickHash, PickScore, PickHashHasher>;

// Takes the record whole or not at all: the first bad line ends the parse, so a damaged record
// never yields part of a ranking.
std::expected<Table, std::string> parse_record(std::string_view text, std::int64_t today) {
    // An empty text fails here too. Past this check each search for a newline in the loop finds
    // one, so `end` is always a real position.
    if (!text.ends_with('\n')) return std::unexpected("the last line is cut short");
    Table table;
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++line_number;
        const std::string where = "line " + std::to_string(line_number) + ": ";
        if (line_number == 1) {
            if (line != record_header) return std::unexpected(where + "not a \"quillet-recent 1\" record");
            continue;
        }

        const std::size_t first_space = line.find(' ');
        // If the first space is missing, npos is passed on as it is. Adding 1 to it would wrap to
        // 0 and search the line from its start.
        const std::size_t second_space =
            first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
        if (second_space == std::string_view::npos) {
            return std::unexpected(where + "not three fields");
        }
        const std::string_view hash_text = line.substr(0, first_space);
        const std::string_view score_text = line.substr(first_space + 1, second_space - first_space - 1);
        // Everything after the second space, so a fourth field lands in here and is refused below
        // because the number does not fill the text.
        const std::string_view day_text = line.substr(second_space + 1);

        const std::optional<PickHash> hash = parse_hash(hash_text);
        if (!hash) return std::unexpected(where + "not 32 lower-case hex digits");

        double score = 0;
        const auto score_end = score_text.data() + score_text.size();
        const auto [score_stop, score_error] =
            std::from_chars(score_text.data(), score_end, score, std::chars_format::general);
        // The number must use up the whole field: "1.5x" stops early, and "1e999" is reported as
        // out of range. Both are refused.
        if (score_text.empty() || score_error != std::errc() || score_stop != score_end) {
            return std::unexpected(where + "the score is no number");
        }
        // `from_chars` accepts "inf" and "nan" as numbers, and a nan would break the ordering that
        // the sorts rely on.
        if (!std::isfinite(score) || score < 0)
            return std::unexpected(where + "the score is negative or not finite");

        std::int64_t day = 0;
        const auto day_end = day_text.data() + day_text.size();
        const auto [day_stop, day_error] = std::from_chars(day_text.data(), day_end, day);
        if (day_text.empty() || day_error != std::errc() || day_stop != day_end || day < 0) {
            return std::unexpected(where + "the day is no day count");
        }
        // With today at 20000, day 20366 is still taken and 20367 is not. A day ahead within the
        // limit is kept, and `effective_score` counts it as undecayed.
        if (day > today && day - today > max_days_ahead) {
            return std::unexpected(where + "the day is more than a year ahead");
        }

        // `emplace` leaves an existing row alone and reports false, which shows a repeated hash.
        if (!table.emplace(*hash, PickScore{score, day}).second) {
            return std::unexpected(where + "the entry is listed twice");
        }
    }
    return table;
}

std::expected<Table, ReadError> read_record(int dir_fd, const fs::path& dir, std::int64_t today) {
    const fs::path path = dir / record_name;
    auto fd = open_private_file(dir_fd, path);
    if (!fd) return std::unexpected(fd.error());
    // No record yet is a valid state, the same as one without rows.
    if (!fd->valid()) return Table();
    // One byte beyond the limit tells "at the limit" from "over it".
    std::optional<std::string> text = read_up_to<std::string>(fd->get(), record_size_limit + 1);
    if (!text) return unreadable(system_error(path, "cannot read", errno));
    if (text->size() > record_size_limit) return unreadable(path.string() + ": larger than 1 MiB");
    auto table = parse_record(*text, today);
    if (!table) return unreadable(path.string() + ": " + table.error());
    return std::move(*table);
}

// The key of the directory; nothing when there is none yet.
std::expected<std::optional<SecretBuffer>, ReadError> read_key(int dir_fd, const fs::path& dir) {
    const fs::path path = dir / key_name;
    auto fd = open_private_file(dir_fd, path);
    if (!fd) return std::unexpected(fd.error());
    if (!fd->valid()) return std::optional<SecretBuffer>();
    // Reads at most 33 bytes, so a longer file shows a wrong size instead of passing as a key cut
    // off at 32.
    std::optional<SecretBuffer> key = read_up_to<SecretBuffer>(fd->get(), key_size + 1, key_size + 1);
    if (!key) return unreadable(system_error(path, "cannot read", errno));
    if (key->size() != key_size) {
        return unreadable(path.string() + ": " + std::to_string(key->size()) + " bytes, not " +
                          std::to_string(key_size));
    }
    return key;
}

// Makes a new key and puts it in place. A bad key file is replaced; else
// the key is linked in without replacing, so that when two pickers race to
// make the first key, both end up with the one that won.
std::expected<SecretBuffer, std::string> install_new_key(int dir_fd, const fs::path& dir, bool replace) {
    SecretBuffer key(key_size);
    key.resize(key_size);
    if (!fill_random(key.bytes()))
        return std::unexpected(system_error(dir, "no random bytes for a key", errno));
    auto temp = TempFile::create(dir_fd, dir, key_name);
    if (!temp) return std::unexpected(temp.error());
    // The key is complete on disk before it gets its final name, so another picker that opens the
    // key file never reads a short one.
    if (!temp->write_durably(key.bytes()))
        return std::unexpected(system_error(dir / key_name, "cannot write", errno));
    if (replace) {
        if (::renameat(dir_fd, temp->name().c_str(), dir_fd, key_name) != 0) {
            return std::unexpected(system_error(dir / key_name, "cannot replace", errno));
        }
        temp->mark_placed();
    } else if (::linkat(dir_fd, temp->name().c_str(), dir_fd, key_name, 0) != 0) {
        // EEXIST means that another picker placed its key first. Its key is read back and returned
        // in place of ours, because hashes made with a key that is not on disk could not be
        // matched later.
        if (errno != EEXIST) return std::unexpected(system_error(dir / key_name, "cannot create", errno));
        auto theirs = read_key(dir_fd, dir);
        if (!theirs) return std::unexpected(theirs.error().message);
        // The key that stood in the way is gone again, as can happen when `forget_recent_picks`
        // runs at the same moment.
        if (!*theirs) return std::unexpected((dir / key_name).string() + ": vanished while being made");
        key = std::move(**theirs);
    }
    if (auto synced = sync_dir(dir_fd, dir); !synced) return std::unexpected(synced.error());
    return key;
}

std::string format_record(const Table& table, std::int64_t today) {
    std::vector<std::pair<PickHash, PickScore>> rows(table.begin(), table.end());
    // Best first, so the file reads as the ranking does.
    std::sort(rows.begin(), rows.end(), [today](const auto& a, const auto& b) {
        // Ranks by today's weight, not by the stored score: 3 from 28 days ago weighs 0.75 and
        // comes after a 1 from today. Equal weights go by hash, so the same table gives the same
        // text on the same day.
        const double left = effective_score(a.second, today);
        const double right = effective_score(b.second, today);
        return left != right ? left > right : a.first < b.first;
    });
    std::string text(record_header);
    text.push_back('\n');
    for (const auto& [hash, pick] : rows) {
        // to_chars, unlike printf, ignores the locale: GTK sets LC_NUMERIC
        // from the user's, and "1,5" would not read back.
        std::array<char, 32> score{};
        // Nine significant digits with sign, point and exponent take at most 16 characters, so the
        // array of 32 suffices and the error code is not looked at.
        const auto score_end = std::to_chars(score.data(), score.data() + score.size(), pick.score,
                                             std::chars_format::general, 9)
                                   .ptr;
        text += hex(hash);
        text.push_back(' ');
        text.append(score.data(), score_end);
        text.push_back(' ');
        // The score is stored undecayed beside the day it belongs to. Writing today's weight with
        // the old day would apply the decay twice.
        text += std::to_string(pick.day);
        text.push_back('\n');
    }
    return text;
}

// Drops what has faded below the floor, then keeps the best `max_entries`;
// `keep` (the entry just picked) stays whatever its rank.
void prune(Table& table, const PickHash& keep, std::int64_t today) {
    std::erase_if(table, [&](const auto& row) {
        return row.first != keep && effective_score(row.second, today) < forgotten_below;
    });
    // Beyond this point there are at least 501 rows, hence at least 500 others when `keep` is
    // among them and 501 when it is not. `room`, 499 or 500, thus stays within `others`.
    if (table.size() <= max_entries) return;
    std::vector<std::pair<double, PickHash>> others;
    others.reserve(table.size());
    for (const auto& [hash, pick] : table) {
        if (hash != keep) others.emplace_back(effective_score(pick, today), hash);
    }
    const std::size_t room = table.contains(keep) ? max_entries - 1 : max_entries;
    // Splits without a full sort: the best `room` rows end up in front in no set order, and what
    // follows is the surplus. Ties go by hash, so the choice does not depend on the table's
    // iteration order.
    std::nth_element(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(room), others.end(),
                     [](const auto& a, const auto& b) {
                         return a.first != b.first ? a.first > b.first : a.second < b.second;
                     });
    for (auto it = others.begin() + static_cast<std::ptrdiff_t>(room); it != others.end(); ++it)
        table.erase(it->second);
}

std::expected<void, std::string> write_record(int dir_fd, const fs::path& dir, const Table& table,
                                              std::int64_t today) {
    const std::string text = format_record(table, today);
    auto temp = TempFile::create(dir_fd, dir, record_name);
    if (!temp) return std::unexpected(temp.error());
    if (!temp->write_durably(as_bytes(text))) {
        return std::unexpected(system_error(dir / temp->name(), "cannot write", errno));
    }
    // Replaces the old record in one step. Until it succeeds the old record stays intact, and on
    // failure the temporary file is removed when `temp` goes out of scope.
    if (::renameat(dir_fd, temp->name().c_str(), dir_fd, record_name) != 0) {
        return std::unexpected(system_error(dir / record_name, "cannot replace", errno));
    }
    temp->mark_placed();
    return sync_dir(dir_fd, dir);
}

std::expected<void, std::string> unlink_if_present(int dir_fd, const fs::path& dir, const char* name) {
    // A name that is already gone counts as removed, so forgetting twice succeeds.
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
        return std::unexpected(system_error(dir / name, "cannot remove", errno));
    }
    return {};
}

std::string unexpected_failure(const std::exception& error) {
    return std::string("recent picks: ") + error.what();
}

}  // namespace

// HMAC-SHA-256 under one key, with one MAC context re-used for every name:
// setting up the context costs more than hashing a short name.
class PickNameHasher {
public:
    // Returns null when the library offers no HMAC or rejects the setup. The context holds its own
    // keyed state and its own reference to the algorithm, so neither `key` nor `mac` is needed
    // after the return.
    static std::unique_ptr<PickNameHasher> make(std::span<const std::uint8_t> key) {
        const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac) return nullptr;
        Context context(EVP_MAC_CTX_new(mac.get()));
        if (!context) return nullptr;
        // A writable array because the parameter constructor takes a non-const pointer; the size 0
        // passed with it makes the library measure the string.
        char digest[] = "SHA256";
        const std::array<OSSL_PARAM, 2> params{
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(context.get(), key.data(), key.size(), params.data()) != 1) return nullptr;
        return std::unique_ptr<PickNameHasher>(new PickNameHasher(std::move(context)));
    }

    // Though const, each call drives the one shared context through start, update and finish, so
    // two calls on the same object must not overlap.
    [[nodiscard]] std::optional<PickHash> hash(std::string_view name) const noexcept {
        static const std::uint8_t nothing = 0;
        std::array<std::uint8_t, 32> tag{};
        std::size_t tag_size = 0;
        // An empty view may hold a null pointer; the library gets a real address with length 0
        // instead.
        const auto* bytes = name.empty() ? &nothing : reinterpret_cast<const std::uint8_t*>(name.data());
        // Initialising without a key starts over with the key already set.
        const bool made = EVP_MAC_init(context_.get(), nullptr, 0, nullptr) == 1 &&
                          EVP_MAC_update(context_.get(), bytes, name.size()) == 1 &&
                          EVP_MAC_final(context_.get(), tag.data(), &tag_size, tag.size()) == 1 &&
                          tag_size == tag.size();
        if (!made) return std::nullopt;
        PickHash hash{};
        // Keeps the leading bytes of the 32-byte tag. Record rows hold this shortened form, so
        // changing its length makes existing records unreadable.
        std::memcpy(hash.data(), tag.data(), hash.size());
        return hash;
    }

private:
    using Mac = CHandle<EVP_MAC, EVP_MAC_free>;
    // EVP_MAC_CTX_free wipes the keyed state before freeing it.
    using Context = CHandle<EVP_MAC_CTX, EVP_MAC_CTX_free>;

    explicit PickNameHasher(Context context) noexcept : context_(std::move(context)) {}

    Context context_;
};

std::optional<fs::path> recent_picks_dir() {
    const std::optional<std::string> state = env_bytes("XDG_STATE_HOME");
    // An unset, empty or relative value is passed over without an error and HOME is tried under
    // the same conditions. With neither usable there is no directory, and the caller gets nothing.
    if (state && !state->empty() && fs::path(*state).is_absolute()) {
        return without_trailing_slash(fs::path(*state) / "quillet");
    }
    const std::optional<std::string> home = env_bytes("HOME");
    if (home && !home->empty() && fs::path(*home).is_absolute()) {
        return without_trailing_slash(fs::path(*home) / ".local/state/quillet");
    }
    return std::nullopt;
}

std::int64_t today_utc() {
    // The system clock counts Unix time, which has no leap seconds: its days
    // are the UTC days.
    const auto now = std::chrono::system_clock::now();
    // Rounds down to whole days, so 23:59 on 2 January 1970 is still day 1.
    return std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
}

double effective_score(const PickScore& pick, std::int64_t today) noexcept {
    // A pick dated ahead of today counts as made today; a negative age would make the score grow
    // instead of fade.
    const std::int64_t elapsed = today > pick.day ? today - pick.day : 0;
    return pick.score * std::exp2(-static_cast<double>(elapsed) / half_life_days);
}

// These are defaulted here and not where the class is declared, because destroying `hasher_` needs
// the complete `PickNameHasher`, which is defined above.
RecentPicks::RecentPicks() noexcept = default;
RecentPicks::RecentPicks(RecentPicks&&) noexcept = default;
RecentPicks& RecentPicks::operator=(RecentPicks&&) noexcept = default;
RecentPicks::~RecentPicks() = default;

// Creates and repairs nothing. A missing directory, key or record gives an object that scores
// every name 0, while a file that cannot be used is reported as an error.
std::expected<RecentPicks, std::string> RecentPicks::load(const fs::path& dir_path, std::int64_t today) {
    try {
        const fs::path dir = without_trailing_slash(dir_path);
        RecentPicks picks;
        picks.today_ = today;
        auto dir_fd = open_existing_dir(dir);
        if (!dir_fd) return std::unexpected(dir_fd.error().message);
        if (!dir_fd->valid()) return picks;

        auto key = read_key(dir_fd->get(), dir);
        if (!key) return std::unexpected(key.error().message);
        // Without its key a record's lines match no name.
        if (!*key) return picks;

        auto table = read_record(dir_fd->get(), dir, today);
        if (!table) return std::unexpected(table.error().message);
        if (table->empty()) return picks;

        // Made once there are rows to match, so an object without a table has no hasher either,
        // and `score` checks for both.
        picks.hasher_ = PickNameHasher::make((*key)->bytes());
        if (!picks.hasher_)
            return std::unexpected((dir / key_name).string() + ": HMAC-SHA-256 is not available");
        picks.table_ = std::move(*table);
        return picks;
    } catch (const std::exception& error) {
        return std::unexpected(unexpected_failure(error));
    }
}

// Weighs by the day given to `load`, so scores do not shift while the object is in use. A failed
// hash gives 0, the same as a name never picked.
double RecentPicks::score(std::string_view entry_name) const noexcept {
    if (table_.empty() || !hasher_) return 0;
    const std::optional<PickHash> hash = hasher_->hash(entry_name);
    if (!hash) return 0;
    const auto found = table_.find(*hash);
    return found == table_.end() ? 0 : effective_score(found->second, today_);
}

std::expected<void, std::string> record_pick(const fs::path& dir_path, std::string_view entry_name,
                                             std::int64_t today) {
    try {
        const fs::path dir = without_trailing_slash(dir_path);
        auto dir_fd = make_private_dir(dir);
        if (!dir_fd) return std::unexpected(dir_fd.error().message);

        auto key = read_key(dir_fd->get(), dir);
        // A key that is not ours to touch ends the pick. A missing or malformed one falls through
        // and is made anew.
        if (!key && key.error().kind == ReadError::Kind::Refused) return std::unexpected(key.error().message);
        bool fresh_key = false;
        if (!key || !*key) {
            if (!key) warn(key.error().message + "; making a new key");
            // The last argument is true just when a bad key file exists. With no file at all, the
            // new key is linked in without replacing, so a key made by another picker in the
            // meantime survives.
            auto made = install_new_key(dir_fd->get(), dir, !key);
            if (!made) return std::unexpected(made.error());
            key = std::optional<SecretBuffer>(std::move(*made));
            fresh_key = true;
        }

        // The hasher no longer needs the key bytes once it is set up, so the buffer is released
        // right after instead of being held while the files are written.
        const std::unique_ptr<PickNameHasher> hasher = PickNameHasher::make((*key)->bytes());
        (*key)->release();
        if (!hasher) return std::unexpected((dir / key_name).string() + ": HMAC-SHA-256 is not available");
        const std::optional<PickHash> hash = hasher->hash(entry_name);
        if (!hash) return std::unexpected((dir / key_name).string() + ": HMAC-SHA-256 failed");

        Table table;
        // Read even when the key is new and the rows will be dropped: a record that is refused
        // must still stop the pick before anything replaces it.
        auto read = read_record(dir_fd->get(), dir, today);
        if (!read) {
            if (read.error().kind == ReadError::Kind::Refused) return std::unexpected(read.error().message);
            // The hashes of an older key could never match again.
            if (!fresh_key) warn(read.error().message + "; starting a new record");
        } else if (!fresh_key) {
            table = std::move(*read);
        }

        PickScore& pick = table[*hash];
        // Folds the decay so far into the score and restarts it from today: a 2 from 14 days ago
        // becomes 2 * 0.5 + 1 = 2, dated today. A row dated ahead is brought back to today as
        // well.
        pick = PickScore{effective_score(pick, today) + 1, today};
        prune(table, *hash, today);
        return write_record(dir_fd->get(), dir, table, today);
    } catch (const std::exception& error) {
        return std::unexpected(unexpected_failure(error));
    }
}

std::expected<void, std::string> forget_recent_picks(const fs::path& dir_path) {
    try {
        const fs::path dir = without_trailing_slash(dir_path);
        auto dir_fd = open_existing_dir(dir);
        if (!dir_fd) return std::unexpected(dir_fd.error().message);
        if (!dir_fd->valid()) return {};
        // The record goes before the key. If the second removal fails, what is left is a key
        // without a record, which `load` treats as no picks. The directory itself stays.
        if (auto removed = unlink_if_present(dir_fd->get(), dir, record_name); !removed) return removed;
        if (auto removed = unlink_if_present(dir_fd->get(), dir, key_name); !removed) return removed;
        return sync_dir(dir_fd->get(), dir);
    } catch (const std::exception& error) {
        return std::unexpected(unexpected_failure(error));
    }
}

}  // namespace quillet
