// The store index: a walk of the password store on its own thread that
// streams the entries to the picker in batches of 128.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "channel.hpp"

namespace quillet {

// PASSWORD_STORE_DIR as it is (even empty), else $HOME/.password-store
// (".password-store" when HOME is unset or empty). Bytes, not necessarily
// UTF-8; never made absolute.
std::filesystem::path store_root();

struct StoreEntry {
    std::string name;            // UTF-8 path below the store root, "/"-separated, without ".gpg"
    std::filesystem::path path;  // the file as the walk found it: store root joined with the name + ".gpg"

    friend bool operator==(const StoreEntry&, const StoreEntry&) = default;
};

inline constexpr std::size_t index_batch_size = 128;

// Why a listed regular file gives no entry: it is no entry file (its
// extension is not exactly "gpg"; a name whose only "." leads has none), or
// its path cannot be shown, which stops the walk.
enum class EntryNameError : unsigned char { NotAnEntry, NotUtf8 };

// The entry name of the file `file_name` listed in `relative_dir`, the
// directory's path below the store root ("" or ending in "/"): the relative
// path without its final ".gpg".
[[nodiscard]] std::expected<std::string, EntryNameError> entry_name(std::string_view relative_dir,
                                                                    std::string_view file_name);

struct IndexMessage {
    // 1 to 128 entries, in walk order.
    struct Batch {
        std::vector<StoreEntry> entries;
    };
    // The walk is over; `failed` when it stopped on an error.
    struct Finished {
        bool failed = false;
    };

    std::variant<Batch, Finished> content;
};

using IndexSender = Sender<IndexMessage>;
using IndexReceiver = Receiver<IndexMessage>;

inline std::pair<IndexSender, IndexReceiver> make_index_channel() { return make_channel<IndexMessage>(); }

// How a walk of the store ended.
enum class WalkOutcome : std::uint8_t {
    Complete = 0,
    Stopped = 1,  // on an error; what was not sent yet is dropped
};

// Walks the store depth first and sends every entry in `Batch` messages;
// never sends `Finished`. Stops on an error (unopenable or unreadable
// directory, failing type query, a path that is not UTF-8); the unsent
// entries of the current batch are then dropped. A send that fails because
// the receiver is gone is not an error.
[[nodiscard]] WalkOutcome index_store(const std::filesystem::path& root, IndexSender& sender);

// The indexing thread's body: `index_store`, then `Finished` with its
// result, then the sender is dropped, which disconnects the channel.
void run_indexing(std::filesystem::path root, IndexSender sender);

enum class ThreadStart : std::uint8_t {
    Started = 0,
    Failed = 1,
};

// Starts `run_indexing` on a detached thread.
[[nodiscard]] ThreadStart spawn_indexing_thread(std::filesystem::path root, IndexSender sender);

}  // namespace quillet
