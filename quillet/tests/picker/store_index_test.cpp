// The store walk on real trees made by each test in its own temporary
// directory.
#include "store_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace quillet {
namespace {

// What the picker would receive: the batch sizes, every entry in order, and
// Finished when the thread body ran.
struct Received {
    // One element per batch message, so {128, 1} stands for two messages carrying 129 entries.
    std::vector<std::size_t> batch_sizes;
    std::vector<StoreEntry> entries;
    // Empty until a Finished message arrives, then its `failed` flag. Comparing it with false
    // therefore also proves that Finished came.
    std::optional<bool> finished_failed;
    bool disconnected = false;
    bool finished_last = true;
};

// Takes messages until the channel reports Empty or Disconnected and never waits, so whatever is
// to be seen must be queued before the call. Only Disconnected sets the flag, which tells a sender
// that is gone from one that is merely quiet.
Received drain(IndexReceiver& receiver) {
    Received got;
    std::optional<IndexMessage> message;
    for (;;) {
        const ReceiveStatus status = receiver.try_receive(message);
        if (status == ReceiveStatus::Empty) break;
        if (status == ReceiveStatus::Disconnected) {
            got.disconnected = true;
            break;
        }
        // Tested before the current message is handled, so Finished does not count against itself,
        // but a batch or a second Finished after it does.
        if (got.finished_failed) got.finished_last = false;
        if (auto* batch = std::get_if<IndexMessage::Batch>(&message->content)) {
            got.batch_sizes.push_back(batch->entries.size());
            for (auto& entry : batch->entries) got.entries.push_back(std::move(entry));
        } else {
            got.finished_failed = std::get<IndexMessage::Finished>(message->content).failed;
        }
    }
    return got;
}

// The indexing thread's body, run on this thread: the channel is unbounded,
// so everything is queued when it returns.
Received index_all(const fs::path& root) {
    auto [sender, receiver] = make_index_channel();
    // The sender is moved in and should be gone once the call returns, which is why the drain is
    // expected to end in Disconnected.
    run_indexing(root, std::move(sender));
    return drain(receiver);
}

std::vector<std::string> names(const std::vector<StoreEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

// Works on its own copy. For tests that must not depend on the order in which the system lists a
// directory.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class TempDir {
public:
    TempDir() {
        // A writable array, since `mkdtemp` replaces the six X characters in place with the name
        // it made.
        char pattern[] = "/tmp/qcore-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        path_ = pattern;
    }
    // Gives the owner full rights on directories before removing the tree, because tests leave
    // some locked. Errors are dropped so that cleanup cannot throw out of a destructor.
    ~TempDir() {
        std::error_code ignored;
        // Make locked directories removable again first.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
             it != fs::recursive_directory_iterator(); it.increment(ignored)) {
            // The iterator enters a directory only on its next increment, so a locked one is
            // opened up here just in time to be walked. Symbolic links are left out because
            // `chmod` would change their target.
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
        }
        chmod(path_.c_str(), 0700);
        for (const auto& entry : fs::directory_iterator(path_, ignored)) {
            if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) chmod(entry.path().c_str(), 0700);
        }
        fs::remove_all(path_, ignored);
    }
    // A copy would remove the same directory a second time, while the first object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

class StoreIndex : public ::testing::Test {
protected:
    TempDir temp;
    // Only the path: the directory appears with the first `add`, so a test without entries has to
    // create it itself.
    fs::path store() const { return temp.path() / "store"; }
    void add(const std::string& relative) const { touch(store() / relative); }
};

// For both variables nullopt means unset, while "" means set to an empty string; the two lead to
// different roots.
struct RootCase {
    std::optional<std::string> store_dir;  // PASSWORD_STORE_DIR
    std::optional<std::string> home;       // HOME
    std::string expected;
};

class StoreRoot : public ::testing::TestWithParam<RootCase> {};

TEST_P(StoreRoot, ComesFromTheEnvironment) {
    // Cleared first, so that neither the caller's environment nor the case before decides the
    // result.
    unsetenv("PASSWORD_STORE_DIR");
    unsetenv("HOME");
    if (GetParam().store_dir) setenv("PASSWORD_STORE_DIR", GetParam().store_dir->c_str(), 1);
    if (GetParam().home) setenv("HOME", GetParam().home->c_str(), 1);
    // Compares the raw strings. As paths, "/home/u//.password-store" and "/home/u/.password-store"
    // would be equal, and a doubled slash would pass.
    EXPECT_EQ(store_root().native(), GetParam().expected);
}

// PASSWORD_STORE_DIR wins whenever it is set and is taken byte for byte: no tilde expansion, no
// trimming, no UTF-8 check. Otherwise .password-store is joined to HOME with a single slash, and
// an empty or unset HOME leaves a relative path.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreRoot,
    ::testing::Values(RootCase{"/srv/pass", "/home/u", "/srv/pass"},
                      RootCase{"", "/home/u", ""},  // set but empty: kept, and the walk fails
                      RootCase{"~/pass", "/home/u", "~/pass"}, RootCase{"rel/pass", std::nullopt, "rel/pass"},
                      RootCase{"/srv/pass/", std::nullopt, "/srv/pass/"},
                      RootCase{"/srv/\xff", std::nullopt, "/srv/\xff"},
                      RootCase{std::nullopt, "/home/u", "/home/u/.password-store"},
                      RootCase{std::nullopt, "/home/u/", "/home/u/.password-store"},
                      RootCase{std::nullopt, "", ".password-store"},
                      RootCase{std::nullopt, std::nullopt, ".password-store"},
                      RootCase{std::nullopt, "/", "/.password-store"}));

// An empty directory is a success with nothing to send, unlike a root that cannot be listed.
TEST_F(StoreIndex, EmptyStoreGivesNoBatchAndSucceeds) {
    fs::create_directories(store());
    const Received got = index_all(store());
    EXPECT_TRUE(got.batch_sizes.empty());
    EXPECT_EQ(got.finished_failed, false);
    EXPECT_TRUE(got.disconnected);
}

struct BatchCase {
    std::size_t files;
    std::vector<std::size_t> batches;
};

// Takes the parameter through `WithParamInterface` because `StoreIndex` already brings the `Test`
// base; `TestWithParam` would add a second one.
class Batches : public StoreIndex, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batches, AreFullExceptTheLast) {
    for (std::size_t i = 0; i < GetParam().files; ++i) add("e" + std::to_string(i) + ".gpg");
    const Received got = index_all(store());
    EXPECT_EQ(got.batch_sizes, GetParam().batches);
    EXPECT_EQ(got.finished_failed, false);
    EXPECT_TRUE(got.finished_last);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < GetParam().files; ++i) expected.push_back("e" + std::to_string(i));
    // Both sides are sorted as text, so e10 comes before e2 in each and the listing order drops
    // out.
    EXPECT_EQ(sorted(names(got.entries)), sorted(expected));
}

// The sizes sit around the limit of 128: exactly 128 gives one batch with no empty one after it,
// 129 spills a single entry, and 300 splits into 128 + 128 + 44.
INSTANTIATE_TEST_SUITE_P(Sizes, Batches,
                         ::testing::Values(BatchCase{1, {1}}, BatchCase{127, {127}}, BatchCase{128, {128}},
                                           BatchCase{129, {128, 1}}, BatchCase{256, {128, 128}},
                                           BatchCase{300, {128, 128, 44}}));

// An entry is a regular file ending in lower-case ".gpg" with something before it, named by its
// path below the store without that ending. So "..gpg" becomes "." and "x..gpg" becomes "x.",
// while ".gpg" alone is skipped. Directories are walked whatever they are called, "old.gpg" and
// hidden ones included.
TEST_F(StoreIndex, NamesAndPathsFollowTheSkipRules) {
    for (const char* file : {"a.b.gpg", "X.GPG", "notes.gpg.txt", ".gpg", ".gpg-id", "gpg", "a.gpg.", "a.pgp",
                             "old.gpg/inner.gpg", ".old.gpg", ".hidden/deep/er/x.gpg", "mail/work/alice.gpg",
                             "sp ace/\u00e9t\u00e9 \u2603.gpg", "mail/.gpg-id", "..gpg", "x..gpg"}) {
        add(file);
    }
    fs::create_directories(store() / "empty");
    // Symbolic links are never followed or listed, whatever they point at.
    fs::create_symlink(store() / "a.b.gpg", store() / "link.gpg");
    // If followed, this link would list alice a second time, as maillink/work/alice.
    fs::create_symlink(store() / "mail", store() / "maillink");
    fs::create_symlink(store() / "missing.gpg", store() / "dangling.gpg");
    // The name ends correctly, but a pipe is not a regular file.
    ASSERT_EQ(mkfifo((store() / "pipe.gpg").c_str(), 0600), 0);

    const Received got = index_all(store());
    EXPECT_EQ(got.finished_failed, false);
    EXPECT_EQ(sorted(names(got.entries)),
              sorted({"a.b", "old.gpg/inner", ".old", ".hidden/deep/er/x", "mail/work/alice",
                      "sp ace/\u00e9t\u00e9 \u2603", ".", "x."}));
    for (const StoreEntry& entry : got.entries) {
        EXPECT_EQ(entry.path, store() / (entry.name + ".gpg"));
        // Path comparison ignores repeated separators, so the exact string is checked as well.
        EXPECT_EQ(entry.path.native(), store().native() + "/" + entry.name + ".gpg");
    }
}

TEST_F(StoreIndex, SocketsAreSkipped) {
    add("real.gpg");
    const fs::path socket_path = store() / "sock.gpg";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating null that `strcpy` writes.
    ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding is what creates the socket file in the store; closing the descriptor later does not
    // remove it.
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const Received got = index_all(store());
    close(fd);
    EXPECT_EQ(names(got.entries), std::vector<std::string>{"real"});
    EXPECT_EQ(got.finished_failed, false);
}

// The walk order: depth first with an explicit stack, each directory listed
// whole in the order the system gives before the most recently found
// directory is taken next. The model below follows those rules with
// std::filesystem, which lists in the same system order.
std::vector<std::string> model_walk(const fs::path& root) {
    std::vector<std::string> found;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        // A copy, since `pop_back` destroys the element.
        const fs::path dir = stack.back();
        stack.pop_back();
        for (const auto& entry : fs::directory_iterator(dir)) {
            // The status of the link itself, so a symbolic link counts as neither directory nor
            // file.
            const auto status = entry.symlink_status();
            const std::string file = entry.path().filename().string();
            if (fs::is_directory(status)) {
                // Only pushed here and listed later. A root listed as a/, b/, x.gpg yields x
                // first, then the contents of b, then those of a.
                stack.push_back(entry.path());
            } else if (fs::is_regular_file(status) && entry.path().extension() == ".gpg" && file != ".gpg") {
                const std::string relative = fs::relative(entry.path(), root).string();
                // Cuts the four characters of ".gpg".
                found.push_back(relative.substr(0, relative.size() - 4));
            }
        }
    }
    return found;
}

TEST_F(StoreIndex, WalksDepthFirstInListingOrder) {
    // The fixed seed makes the same names on every run. About one step in four adds a directory,
    // the others a file, each under a randomly picked earlier directory.
    std::mt19937 random(7);
    // The empty string stands for the store itself. Every other element ends in a slash, so a name
    // can be appended directly.
    std::vector<std::string> dirs{""};
    for (int i = 0; i < 400; ++i) {
        const std::string& parent = dirs[random() % dirs.size()];
        if (random() % 4 == 0) {
            // `parent` refers into `dirs`, and `push_back` may move the storage. The new string is
            // built before that happens, and `parent` must not be used afterwards.
            dirs.push_back(parent + "d" + std::to_string(i) + "/");
            fs::create_directories(store() / dirs.back());
        } else {
            add(parent + "f" + std::to_string(i) + ".gpg");
        }
    }
    const Received got = index_all(store());
    EXPECT_EQ(got.finished_failed, false);
    // Deliberately unsorted, as the order is what is being tested.
    EXPECT_EQ(names(got.entries), model_walk(store()));
}

TEST_F(StoreIndex, RelativeRootGivesRelativePaths) {
    add("site/user.gpg");
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    const Received got = index_all("store");
    // The working directory is shared by the whole process, so it is put back before the
    // assertions, which may leave the test early.
    fs::current_path(previous);
    ASSERT_EQ(got.entries.size(), 1U);
    EXPECT_EQ(got.entries[0].name, "site/user");
    EXPECT_EQ(got.entries[0].path, fs::path("store/site/user.gpg"));
}

TEST_F(StoreIndex, RootWithTrailingSlashIsJoinedWithoutDoubling) {
    add("site/user.gpg");
    const Received got = index_all(store().native() + "/");
    ASSERT_EQ(got.entries.size(), 1U);
    EXPECT_EQ(got.entries[0].path.native(), store().native() + "/site/user.gpg");
}

// Only the root gets this treatment; links found inside the store are skipped.
TEST_F(StoreIndex, RootThatIsASymbolicLinkIsFollowed) {
    add("a.gpg");
    fs::create_symlink(store(), temp.path() / "link");
    const Received got = index_all(temp.path() / "link");
    EXPECT_EQ(names(got.entries), std::vector<std::string>{"a"});
    EXPECT_EQ(got.finished_failed, false);
}

// An empty path, a path that does not exist and a regular file each give a Finished marked as
// failed, with no batch before it.
TEST_F(StoreIndex, UnusableRootsFailAtOnce) {
    touch(temp.path() / "file");
    for (const fs::path& root : {fs::path(""), temp.path() / "missing", temp.path() / "file"}) {
        const Received got = index_all(root);
        EXPECT_TRUE(got.batch_sizes.empty()) << root;
        EXPECT_EQ(got.finished_failed, true) << root;
        EXPECT_TRUE(got.disconnected);
    }
}

// The result depends on which directory is walked first. With "ok" first, 128 of its 130 entries
// are sent and 2 are dropped; with "bad" first, nothing is sent.
TEST_F(StoreIndex, EntryPathThatIsNotUtf8StopsTheWalk) {
    for (int i = 0; i < 130; ++i) add("ok/e" + std::to_string(i) + ".gpg");
    fs::create_directories(store() / "bad");
    touch(store() / "bad" / "\xff.gpg");
    const Received got = index_all(store());
    EXPECT_EQ(got.finished_failed, true);
    // Whatever had been sent before the bad name stays; the rest of the
    // current batch is dropped, so only whole batches arrive.
    for (std::size_t size : got.batch_sizes) EXPECT_EQ(size, 128U);
}

// Only names that would become part of an entry have to be UTF-8. The text file is no entry, and
// the directory holds none.
TEST_F(StoreIndex, NamesThatAreNotUtf8ButNoEntriesAreSkipped) {
    add("good.gpg");
    touch(store() / "\xff.txt");
    fs::create_directories(store() / "dir\xfe");
    const Received got = index_all(store());
    EXPECT_EQ(got.finished_failed, false);
    EXPECT_EQ(names(got.entries), std::vector<std::string>{"good"});
}

TEST_F(StoreIndex, FailedSendIsNotAnError) {
    for (int i = 0; i < 300; ++i) add("e" + std::to_string(i) + ".gpg");
    auto [sender, receiver] = make_index_channel();
    // Closed before the walk starts, so none of the 300 entries can be delivered, yet the outcome
    // is still Complete.
    receiver.disconnect();
    EXPECT_EQ(index_store(store(), sender), WalkOutcome::Complete);
}

TEST_F(StoreIndex, IndexStoreNeverSendsFinished) {
    add("a.gpg");
    auto [sender, receiver] = make_index_channel();
    EXPECT_EQ(index_store(store(), sender), WalkOutcome::Complete);
    const Received got = drain(receiver);
    EXPECT_EQ(got.batch_sizes, std::vector<std::size_t>{1});
    EXPECT_FALSE(got.finished_failed.has_value());
    // The sender is still alive in this scope, so the drain stops at Empty.
    EXPECT_FALSE(got.disconnected);
}

// ---------------------------------------------------------------------------
// The permission case runs in a child under an unprivileged user, since root
// reads every directory. The child is this test program itself (copied where
// that user may run it), started with --index-child ROOT; it prints what it
// received.

constexpr const char* child_flag = "--index-child";

// The permission tests compare this output as one exact string, so the wording and line breaks
// here must change together with theirs.
int index_child(const char* root) {
    const Received got = index_all(root);
    std::printf("batches");
    for (std::size_t size : got.batch_sizes) std::printf(" %zu", size);
    std::printf("\nentries %zu\nfailed %d\n", got.entries.size(), got.finished_failed.value_or(false) ? 1 : 0);
    return 0;
}

// Runs a command found through PATH and returns its standard output, with a note added if it did
// not exit with 0. Standard error is not captured.
std::string run_capture(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        // `execvp` wants non-const pointers. They point into `argv`, which has to stay unchanged
        // until the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if the program could not be started. `_exit` skips the exit handlers and
        // stdio buffers copied from the parent.
        _exit(127);
    }
    // While the parent holds a write end itself, `read` would never report the end of the output.
    close(pipe_fds[1]);
    std::string out;
    char chunk[512];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    // Waits only after reading to the end; a child blocked on a full pipe would otherwise never
    // exit.
    waitpid(pid, &status, 0);
    // Adds the raw wait status, not the exit code: on Linux, exit code 127 shows as 32512, which
    // is 127 * 256. The extra text makes the caller's comparison fail visibly.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "exit status " + std::to_string(status);
    return out;
}

// Runs the walk of `root` as the unprivileged user (or as this user when it
// is not root) and returns what the child received.
std::string index_unprivileged(const TempDir& temp, const fs::path& root) {
    // Everything the child needs must be reachable for that user.
    chmod(temp.path().c_str(), 0755);
    const fs::path program = temp.path() / "child";
    // Placed beside the store, not in it, so the walk does not meet it. The copy follows the link
    // and holds the program itself.
    fs::copy_file("/proc/self/exe", program);
    chmod(program.c_str(), 0755);
    std::vector<std::string> argv{program.string(), child_flag, root.string()};
    if (geteuid() == 0) {
        // Put in front, so `setpriv` changes the user and then runs the rest as its command.
        // Clearing the groups keeps root's supplementary groups from granting access.
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return run_capture(argv);
}

// Makes the result independent of the umask. Call it before locking anything, since it would reset
// the lock.
void open_up(const fs::path& store) {
    chmod(store.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    }
}

TEST_F(StoreIndex, UnreadableSubdirectoryStopsTheWalkKeepingSentBatches) {
    // 200 entries in the root are found before the locked directory is
    // listed: 128 were sent, the other 72 are lost with the failure.
    for (int i = 0; i < 200; ++i) add("e" + std::to_string(i) + ".gpg");
    touch(store() / "locked" / "hidden.gpg");
    open_up(store());
    // Mode 0 shuts out the owner too, so the case also works when the tests run as an ordinary
    // user.
    ASSERT_EQ(chmod((store() / "locked").c_str(), 0), 0);
    EXPECT_EQ(index_unprivileged(temp, store()), "batches 128\nentries 128\nfailed 1\n");
}

TEST_F(StoreIndex, UnreadableRootFailsAtOnce) {
    for (int i = 0; i < 3; ++i) add("e" + std::to_string(i) + ".gpg");
    open_up(store());
    // Searchable but not readable: the entries could be opened by name, but
    // the store cannot be listed.
    ASSERT_EQ(chmod(store().c_str(), 0311), 0);
    // "batches" stands without a number because no batch arrived.
    EXPECT_EQ(index_unprivileged(temp, store()), "batches\nentries 0\nfailed 1\n");
}

TEST_F(StoreIndex, ReadableTreeWalksTheSameUnprivileged) {
    // The same rig on an open tree, so the two cases above fail for the
    // permissions and not for the rig.
    for (int i = 0; i < 129; ++i) add("d/e" + std::to_string(i) + ".gpg");
    open_up(store());
    // The 129 entries split into 128 and 1, and the added exit note would show here if the child
    // had not started.
    EXPECT_EQ(index_unprivileged(temp, store()), "batches 128 1\nentries 129\nfailed 0\n");
}

}  // namespace
}  // namespace quillet

int main(int argc, char** argv) {
    // Handled before GoogleTest sees the arguments, so the child prints its result and runs no
    // tests. The three arguments are the program, the flag and the root.
    if (argc == 3 && std::strcmp(argv[1], quillet::child_flag) == 0) return quillet::index_child(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
