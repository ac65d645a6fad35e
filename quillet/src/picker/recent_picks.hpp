// Recent picks: a private record of which entries the user picked lately,
// so that the picker can put them first on an empty query.
//
// The record never names an entry. Each entry is kept as the first 16 bytes
// of HMAC-SHA-256(key, name) under a random 32-byte key that lives beside
// the record, so the file alone shows neither names nor whether a given name
// was picked; removing the key makes every old line meaningless.
//
// Scores decay with a half-life of 14 days, counted in whole UTC days: a
// pick adds 1 to what is left of the score on that day. On save, entries
// whose score has fallen below 0.05 go, and at most 500 are kept.
//
// The directory holds two files, both 0600 and never followed through a
// symbolic link: "key" (the 32 key bytes) and "recent-picks", text:
//
//   quillet-recent 1
//   <32 lower-case hex digits> <score> <day>
//   ...
//
// where <day> is the day of the last update in days since 1970-01-01 (UTC).
// A record that does not read exactly so, as a whole, is unreadable: load
// says why, and the caller ranks as if nothing had been picked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillet {

// $XDG_STATE_HOME/quillet when XDG_STATE_HOME is absolute, else
// $HOME/.local/state/quillet; nothing when HOME is unset, empty or relative
// too (then nothing is recorded).
[[nodiscard]] std::optional<std::filesystem::path> recent_picks_dir();

// Days since 1970-01-01, UTC, by the system clock.
[[nodiscard]] std::int64_t today_utc();

// How an entry name is stored: its keyed hash, cut to 16 bytes.
using PickHash = std::array<std::uint8_t, 16>;

struct PickHashHasher {
    // The bytes are a MAC's output, so any eight of them are as good a hash
    // as any.
    std::size_t operator()(const PickHash& hash) const noexcept {
        std::size_t value = 0;
        std::memcpy(&value, hash.data(), sizeof value);
        return value;
    }
};

struct PickScore {
    double score = 0;      // as of `day`
    std::int64_t day = 0;  // days since the epoch, UTC
};

// `score` decayed from `day` to `today`; a day after today (the clock went
// back) counts as today.
[[nodiscard]] double effective_score(const PickScore& pick, std::int64_t today) noexcept;

class PickNameHasher;

// The record as read on one day, with the key needed to look names up.
// Default-constructed it is empty: every score is 0. Not for use from two
// threads at once (lookups share one MAC context).
class RecentPicks {
public:
    RecentPicks() noexcept;
    RecentPicks(RecentPicks&&) noexcept;
    RecentPicks& operator=(RecentPicks&&) noexcept;
    RecentPicks(const RecentPicks&) = delete;
    RecentPicks& operator=(const RecentPicks&) = delete;
    ~RecentPicks();

    // Reads the record of `dir` as it stands on `today`. A missing directory,
    // key or record is an empty table. The error says what is wrong (a
    // symbolic link, a foreign owner, a malformed line, ...), for a warning.
    // Creates and changes nothing.
    [[nodiscard]] static std::expected<RecentPicks, std::string> load(const std::filesystem::path& dir,
                                                                      std::int64_t today);

    // The entry's score on the day of the load; 0 when it was not picked.
    [[nodiscard]] double score(std::string_view entry_name) const noexcept;

    // How many entries the record holds.
    [[nodiscard]] std::size_t size() const noexcept { return table_.size(); }
    [[nodiscard]] bool empty() const noexcept { return table_.empty(); }

private:
    std::unordered_map<PickHash, PickScore, PickHashHasher> table_;
    std::unique_ptr<PickNameHasher> hasher_;
    std::int64_t today_ = 0;
};

// Adds a pick of `entry_name` on `today`: makes the directory (0700) and the
// key when missing, reads the record, bumps the entry, and replaces the
// record atomically. A record or key that cannot be read as a whole is
// replaced by a fresh one (with a warning in the log); a directory or file
// that is a symbolic link or someone else's is left alone and refused.
[[nodiscard]] std::expected<void, std::string> record_pick(const std::filesystem::path& dir,
                                                           std::string_view entry_name, std::int64_t today);

// Removes the record and the key. Nothing to remove is success.
[[nodiscard]] std::expected<void, std::string> forget_recent_picks(const std::filesystem::path& dir);

}  // namespace quillet
