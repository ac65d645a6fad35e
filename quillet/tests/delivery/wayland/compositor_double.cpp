/*
 * Runs a scripted Wayland compositor inside the test process, together with i3 and Hyprland style
 * IPC sockets, all on one event loop in one thread. The constructor builds the display and its
 * globals before it starts that thread; afterwards other threads hand work to the loop through
 * `post`, which waits until the work is done. Request handlers on the loop record what clients
 * send under `data_mutex`, then call the script's hooks, and the getters copy the records out
 * under the same mutex. The destructor stops and joins the thread before it takes anything apart.
 */
#include "compositor_double.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quillet::testing {

// The double's own description of the virtual keyboard protocol, written
// from the protocol XML independently of the client's tables, so that a
// mistake there shows up as a protocol error here.
extern const wl_interface double_vk_interface;
namespace {
// One entry per argument of the "on" signature: the seat object, then the new keyboard. libwayland
// uses them to check the seat's type and to know the interface of the new id.
const wl_interface* double_create_types[] = {&wl_seat_interface, &double_vk_interface};
// Arguments that are not objects need a null entry each. Four entries cover the longest signature
// that shares this table, "uuuu".
const wl_interface* double_null_types[] = {nullptr, nullptr, nullptr, nullptr};
const wl_message double_manager_requests[] = {
    {"create_virtual_keyboard", "on", double_create_types},
};
// A request's position is its opcode on the wire: keymap 0, key 1, modifiers 2, destroy 3.
// KeyboardImpl must list its handlers in the same order.
const wl_message double_vk_requests[] = {
    {"keymap", "uhu", double_null_types},
    {"key", "uuu", double_null_types},
    {"modifiers", "uuuu", double_null_types},
    {"destroy", "", double_null_types},
};
}  // namespace
// The numbers are the version, the count of requests and, after the table, the count of events. A
// request added to a table is unknown to libwayland until the count is raised with it.
const wl_interface double_manager_interface = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                               double_manager_requests,           0, nullptr};
const wl_interface double_vk_interface = {"zwp_virtual_keyboard_v1", 1, 4, double_vk_requests, 0, nullptr};

namespace {

// libwayland treats an implementation as an array of function pointers indexed by opcode, so these
// structs may hold nothing but handlers, in the order of the message tables.
struct ManagerImpl {
    void (*create_virtual_keyboard)(wl_client*, wl_resource*, wl_resource*, std::uint32_t);
};
struct KeyboardImpl {
    void (*keymap)(wl_client*, wl_resource*, std::uint32_t, std::int32_t, std::uint32_t);
    void (*key)(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*modifiers)(wl_client*, wl_resource*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
    void (*destroy)(wl_client*, wl_resource*);
};

// Codes listed here go into `down` like others, but add nothing to `typed` and do not count as a
// character when released.
bool is_modifier_key(std::uint32_t code) {
    return code == 29 || code == 42 || code == 54 || code == 56 || code == 97 || code == 100 || code == 125;
}

}  // namespace

// While the thread runs, the task fields belong to `tasks_mutex` and the fields from `requests` to
// `xkb_st` to `data_mutex`. The Wayland objects, listeners and IPC clients have no lock: they are
// for the loop thread, and for the constructor and destructor while that thread does not run.
struct CompositorDouble::Impl {
    CompositorDouble* owner = nullptr;
    WaylandScript script;
    std::string dir;
    std::string wayland_path;
    wl_display* display = nullptr;
    wl_event_loop* loop = nullptr;
    wl_protocol_logger* logger = nullptr;
    wl_listener client_created{};
    std::vector<wl_global*> seats;
    wl_global* manager = nullptr;
    std::vector<wl_resource*> seat_resources;
    int wake_fd = -1;
    wl_event_source* wake_source = nullptr;
    std::thread thread;
    bool stop = false;  // server thread only

    std::mutex tasks_mutex;
    std::condition_variable tasks_done;
    std::vector<std::function<void()>> tasks;
    std::size_t tasks_finished = 0;
    std::size_t tasks_posted = 0;

    // One served socket. `hyprland` selects the handler that is used: `hypr` with `request_wait`
    // when true, `i3` when false.
    struct Listener {
        int fd = -1;
        wl_event_source* source = nullptr;
        bool hyprland = false;
        std::chrono::milliseconds request_wait{5000};
        Impl* impl = nullptr;
        I3Handler i3;
        HyprHandler hypr;
    };
    // Held by pointer because the event loop and the I3Client entries keep the Listener's address,
    // which must not change when it moves into the map.
    std::map<std::string, std::unique_ptr<Listener>> listeners;
    // An i3 connection stays open for further requests and so needs an entry here; a Hyprland
    // connection is finished within on_accept.
    struct I3Client {
        Impl* impl;
        Listener* listener;
        int fd;
        wl_event_source* source = nullptr;
    };
    std::set<I3Client*> i3_clients;

    mutable std::mutex data_mutex;
    std::vector<std::string> requests;
    // Index in `requests` of the latest keymap request, empty until one arrives.
    std::optional<std::size_t> keymap_request;
    std::vector<Keymap> keymaps;
    std::string typed;
    // As a set, it counts a key pressed twice as down once, and one release clears it.
    std::set<std::uint32_t> down;
    std::uint32_t depressed = 0;
    std::vector<std::string> ipc_requests;
    xkb_context* xkb = nullptr;
    xkb_keymap* xkb_map = nullptr;
    xkb_state* xkb_st = nullptr;

    void run() {
        while (!stop) {
            // Events queued by the handlers must go out before the loop blocks without a timeout,
            // or a client could wait for them for ever. `stop` is looked at after each dispatch,
            // so the task that sets it also ends the wait.
            wl_display_flush_clients(display);
            wl_event_loop_dispatch(loop, -1);
        }
    }

    // Runs a task on the loop thread and returns when it has finished, so a task may capture the
    // caller's locals by reference. With 3 tasks posted before, this one gets ticket 4 and waits
    // until 4 are finished. Calling it from the loop thread, for example in a script hook, would
    // deadlock: the loop could not reach on_wake.
    void post(std::function<void()> task) {
        std::unique_lock lock(tasks_mutex);
        tasks.push_back(std::move(task));
        const std::size_t ticket = ++tasks_posted;
        const std::uint64_t one = 1;
        if (::write(wake_fd, &one, sizeof(one)) != sizeof(one)) throw std::runtime_error("eventfd write");
        tasks_done.wait(lock, [&] { return tasks_finished >= ticket; });
    }

    static int on_wake(int fd, std::uint32_t /*mask*/, void* data) {
        auto* self = static_cast<Impl*>(data);
        std::uint64_t count = 0;
        // The read sets the eventfd back to zero, so one wake can stand for several posts. The
        // swap below takes whatever is queued, and a later wake may find an empty batch, which is
        // harmless.
        if (::read(fd, &count, sizeof(count)) < 0) return 0;
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard lock(self->tasks_mutex);
            batch.swap(self->tasks);
        }
        // Run without the lock, so that other threads can queue more work meanwhile.
        for (auto& task : batch) task();
        {
            std::lock_guard lock(self->tasks_mutex);
            self->tasks_finished += batch.size();
        }
        // Several threads may wait with different tickets, so each has to check its own.
        self->tasks_done.notify_all();
        return 0;
    }

    // ---- Wayland side ----

    static void log_request(void* data, wl_protocol_logger_type direction,
                            const wl_protocol_logger_message* m) {
        if (direction != WL_PROTOCOL_LOGGER_REQUEST) return;
        auto* self = static_cast<Impl*>(data);
        std::string line = wl_resource_get_class(m->resource);
        line += '.';
        line += m->message->name;
        line += '(';
        int index = 0;
        // '?' and digits in a signature mark nullability and the version and have no argument, so
        // they must not advance `index`. For a key request with signature "uuu" and the values 5,
        // 30 and 1 the line becomes "zwp_virtual_keyboard_v1.key(5,30,1)".
        for (const char* sig = m->message->signature; *sig != '\0'; ++sig) {
            if (*sig == '?' || (*sig >= '0' && *sig <= '9')) continue;
            if (index != 0) line += ',';
            const wl_argument& arg = m->arguments[index];
            switch (*sig) {
                case 'u':
                    line += std::to_string(arg.u);
                    break;
                case 'i':
                    line += std::to_string(arg.i);
                    break;
                case 'f':
                    line += std::to_string(wl_fixed_to_double(arg.f));
                    break;
                case 's':
                    line += '"' + std::string(arg.s != nullptr ? arg.s : "") + '"';
                    break;
                case 'o':
                    // Objects, new ids and descriptors are written as fixed words, since their
                    // numbers can differ from run to run and would spoil comparisons.
                    line += "obj";
                    break;
                case 'n':
                    line += "new";
                    break;
                case 'a':
                    line += "array";
                    break;
                case 'h':
                    line += "fd";
                    break;
                default:
                    line += '?';
                    break;
            }
            ++index;
        }
        line += ')';
        std::lock_guard lock(self->data_mutex);
        // Taken before the push, so the size is the index at which this line will lie. A later
        // keymap replaces the earlier index.
        if (line.starts_with("zwp_virtual_keyboard_v1.keymap")) self->keymap_request = self->requests.size();
        self->requests.push_back(std::move(line));
    }

    static void on_client_created(wl_listener* listener, void* /*client*/) {
        // Steps back from the address of the embedded `client_created` member to the Impl around
        // it; `self` serves in its own initializer for its type alone.
        Impl* self = wl_container_of(listener, self, client_created);
        ++self->owner->wayland_clients_;
    }

    // Stands in for the three requests that create a pointer, keyboard or touch device, as they
    // share one signature. A protocol error is fatal to the client's connection.
    static void seat_no_device(wl_client* /*client*/, wl_resource* resource, std::uint32_t /*id*/) {
        wl_resource_post_error(resource, 0, "the double offers no input devices");
    }
    static void seat_release(wl_client* /*client*/, wl_resource* resource) { wl_resource_destroy(resource); }
    // libwayland calls this both after a release and when the client disconnects, so
    // `seat_resources` keeps no pointer to a destroyed resource.
    static void seat_resource_gone(wl_resource* resource) {
        auto* self = static_cast<Impl*>(wl_resource_get_user_data(resource));
        std::erase(self->seat_resources, resource);
    }
    static constexpr struct wl_seat_interface kSeatImpl = {seat_no_device, seat_no_device, seat_no_device,
                                                           seat_release};

    static void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        auto* self = static_cast<Impl*>(data);
        wl_resource* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        if (resource == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(resource, &kSeatImpl, self, seat_resource_gone);
        self->seat_resources.push_back(resource);
        wl_seat_send_capabilities(resource, self->script.capabilities);
        // The name event exists from version 2 of wl_seat on; a client bound at version 1 would
        // not know the opcode.
        if (version >= 2) wl_seat_send_name(resource, self->script.seat_name.c_str());
    }

    static void vk_keymap(wl_client* /*client*/, wl_resource* resource, std::uint32_t format, std::int32_t fd,
                          std::uint32_t size) {
        auto* self = static_cast<Impl*>(wl_resource_get_user_data(resource));
        Keymap keymap;
        keymap.format = format;
        keymap.size = size;
        std::array<char, 256> name{};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminator, so the returned length is what bounds the name. For a
        // memfd the link shows the name it was created with.
        const ssize_t length = ::readlink(link.c_str(), name.data(), name.size() - 1);
        if (length > 0) keymap.fd_name.assign(name.data(), static_cast<std::size_t>(length));
        keymap.contents.resize(size);
        std::size_t done = 0;
        while (done < size) {
            // pread leaves the file offset alone, which matters because a passed descriptor shares
            // its offset with the client's. A file shorter than `size` ends the loop early, and
            // `contents` is then cut to what was read.
            const ssize_t got =
                ::pread(fd, keymap.contents.data() + done, size - done, static_cast<off_t>(done));
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        keymap.contents.resize(done);
        ::close(fd);
        // Copied because `keymap` is moved into the list below, while the observer gets the text
        // after the lock is released.
        const std::string text = keymap.contents;
        {
            std::lock_guard lock(self->data_mutex);
            if (self->xkb_st != nullptr) xkb_state_unref(self->xkb_st);
            if (self->xkb_map != nullptr) xkb_keymap_unref(self->xkb_map);
            self->xkb_st = nullptr;
            // Reads up to the first NUL, so a terminator counted in `size` does no harm. If the
            // text does not compile, `xkb_st` stays null and later keys leave `typed` unchanged.
            self->xkb_map = xkb_keymap_new_from_string(
                self->xkb, keymap.contents.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            if (self->xkb_map != nullptr) self->xkb_st = xkb_state_new(self->xkb_map);
            self->keymaps.push_back(std::move(keymap));
        }
        // Called after the lock is released: a hook may use the getters, which take `data_mutex`,
        // and that mutex cannot be locked twice by one thread.
        if (self->script.observer) self->script.observer->keymap(resource, text);
        if (self->script.on_keymap) self->script.on_keymap(*self->owner);
    }

    static void vk_key(wl_client* /*client*/, wl_resource* resource, std::uint32_t /*time*/,
                       std::uint32_t key, std::uint32_t state) {
        auto* self = static_cast<Impl*>(wl_resource_get_user_data(resource));
        bool character_done = false;
        {
            std::lock_guard lock(self->data_mutex);
            if (state == 1) {
                self->down.insert(key);
                if (!is_modifier_key(key) && self->xkb_st != nullptr) {
                    std::array<char, 16> text{};
                    // XKB keycodes lie 8 above the kernel's key codes, so key 30 is looked up as
                    // 38. The text follows the modifiers set by the last modifiers request;
                    // pressing a modifier key does not change the XKB state by itself.
                    xkb_state_key_get_utf8(self->xkb_st, key + 8, text.data(), text.size());
                    self->typed += text.data();
                }
            } else {
                self->down.erase(key);
                // Text is added on the press, but a character counts as done on the release, so
                // `after_char` runs when its key is up again.
                character_done = !is_modifier_key(key);
            }
        }
        if (self->script.observer) self->script.observer->key(resource, key, state == 1);
        if (self->script.after_key) self->script.after_key(*self->owner, key, state == 1);
        if (character_done) {
            const std::size_t count = ++self->owner->chars_typed_;
            if (self->script.after_char) self->script.after_char(*self->owner, count);
        }
    }

    static void vk_modifiers(wl_client* /*client*/, wl_resource* resource, std::uint32_t depressed,
                             std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
        auto* self = static_cast<Impl*>(wl_resource_get_user_data(resource));
        std::lock_guard lock(self->data_mutex);
        self->depressed = depressed;
        // The group goes in as the locked layout, with the depressed and latched layouts left at
        // 0. Without a compiled keymap just `depressed` is recorded.
        if (self->xkb_st != nullptr)
            xkb_state_update_mask(self->xkb_st, depressed, latched, locked, 0, 0, group);
        // `data_mutex` is still held here, so an observer must not call the double's getters from
        // `modifiers`.
        if (self->script.observer) self->script.observer->modifiers(resource, depressed, latched, locked, group);
    }

    // Runs for a destroy request and for a client that disconnects or dies. For keyboards still
    // open when the double is destroyed, it runs on the destroying thread, so the observer has to
    // be usable until then.
    static void vk_gone(wl_resource* resource) {
        auto* self = static_cast<Impl*>(wl_resource_get_user_data(resource));
        if (self->script.observer) self->script.observer->destroyed(resource);
    }

    static void vk_destroy(wl_client* /*client*/, wl_resource* resource) { wl_resource_destroy(resource); }

    static constexpr KeyboardImpl kKeyboardImpl = {vk_keymap, vk_key, vk_modifiers, vk_destroy};

    static void create_keyboard(wl_client* client, wl_resource* resource, wl_resource* /*seat*/,
                                std::uint32_t id) {
        auto* self = static_cast<Impl*>(wl_resource_get_user_data(resource));
        wl_resource* keyboard = wl_resource_create(client, &double_vk_interface, 1, id);
        if (keyboard == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(keyboard, &kKeyboardImpl, self, vk_gone);
        if (self->script.observer) {
            // The pid of the process that connected lets the observer tell keyboards of different
            // processes apart.
            pid_t pid = 0;
            wl_client_get_credentials(client, &pid, nullptr, nullptr);
            self->script.observer->created(keyboard, pid);
        }
    }

    static constexpr ManagerImpl kManagerImpl = {create_keyboard};

    static void bind_manager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
        wl_resource* resource =
            wl_resource_create(client, &double_manager_interface, static_cast<int>(version), id);
        if (resource == nullptr) {
            wl_client_post_no_memory(client);
            return;
        }
        // `data` is the Impl given to wl_global_create, passed on for create_keyboard to find.
        // Nothing keeps track of manager resources, so no destroy callback is needed.
        wl_resource_set_implementation(resource, &kManagerImpl, data, nullptr);
    }

    // ---- IPC side ----

    static void remove_i3_client(I3Client* client) {
        // The source goes before the descriptor is closed, so that the loop does not watch a
        // number that may be reused. Erasing from the set is also what lets the destructor's loop
        // over the clients end.
        wl_event_source_remove(client->source);
        ::close(client->fd);
        client->impl->i3_clients.erase(client);
        delete client;
    }

    // Answers one request per call. The 14 header bytes are a magic of 6, a length of 4 and a type
    // of 4, hence the type at offset 10. Magic and length are not looked at and no payload is
    // read, so this suits requests without a payload.
    static int on_i3_readable(int fd, std::uint32_t /*mask*/, void* data) {
        auto* client = static_cast<I3Client*>(data);
        std::array<std::uint8_t, 14> header{};
        std::size_t got = 0;
        while (got < header.size()) {
            // The socket blocks, so a header may arrive in pieces. End of file, an error or the
            // two-second timeout drops the client.
            const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
            if (n <= 0) {
                remove_i3_client(client);
                return 0;
            }
            got += static_cast<std::size_t>(n);
        }
        std::uint32_t type = 0;
        std::memcpy(&type, header.data() + 10, 4);
        {
            std::lock_guard lock(client->impl->data_mutex);
            client->impl->ipc_requests.push_back("type " + std::to_string(type));
        }
        // Called without the lock, so the handler may use the getters.
        const I3Reply reply = client->listener->i3(type);
        std::string bytes = reply.magic;
        // Pads a short magic with NULs and cuts a long one, so the header stays 14 bytes. The
        // optional length and type let a test send a header that contradicts the payload. Left
        // empty, a payload of "[]" gives length 2, the request's own type, and 16 bytes in total.
        bytes.resize(6, '\0');
        const std::uint32_t length = reply.length.value_or(static_cast<std::uint32_t>(reply.payload.size()));
        const std::uint32_t reply_type = reply.type.value_or(type);
        bytes.append(reinterpret_cast<const char*>(&length), 4);
        bytes.append(reinterpret_cast<const char*>(&reply_type), 4);
        bytes += reply.payload;
        send_all(fd, bytes);
        return 0;
    }

    static void send_all(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL turns a peer that has gone into an error return; otherwise SIGPIPE
            // could kill the test process. Errors other than an interruption end the sending
            // without a report.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Bounds each blocking read and send to two seconds, because a silent peer would otherwise
    // hold up the one thread that serves everything.
    static void guard_timeouts(int fd) {
        timeval limit{};
        limit.tv_sec = 2;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }

    static int on_accept(int fd, std::uint32_t /*mask*/, void* data) {
        auto* listener = static_cast<Listener*>(data);
        Impl* self = listener->impl;
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return 0;
        // Counted before anything is read, so a connection that never sends a request counts too.
        ++self->owner->ipc_connections_;
        guard_timeouts(client);
        if (listener->hyprland) {
            pollfd ready{client, POLLIN, 0};
            // Waits on the loop thread, so Wayland clients are not served meanwhile either. A
            // client that sends nothing in time is closed without an entry in `ipc_requests`.
            if (::poll(&ready, 1, static_cast<int>(listener->request_wait.count())) <= 0) {
                ::close(client);
                return 0;
            }
            std::string request;
            std::array<char, 1024> buffer{};
            // Reads at most 1023 of the zeroed 1024 bytes, so the buffer ends in a NUL and can be
            // appended as a C string. A read below 1023 is taken as the end: 1500 bytes come as
            // 1023 and 477. A request of exactly 1023 bytes costs one more read, which ends on end
            // of file or the timeout.
            while (true) {
                buffer.fill(0);
                const ssize_t n = ::read(client, buffer.data(), 1023);
                if (n < 1) break;
                request += buffer.data();
                if (n < 1023) break;
            }
            {
                std::lock_guard lock(self->data_mutex);
                self->ipc_requests.push_back(request);
            }
            send_all(client, listener->hypr(request));
            ::close(client);
            return 0;
        }
        // Created before the source because the loop is given its address as callback data.
        auto* state = new I3Client{self, listener, client, nullptr};
        state->source = wl_event_loop_add_fd(self->loop, client, WL_EVENT_READABLE, on_i3_readable, state);
        self->i3_clients.insert(state);
        return 0;
    }

    // Runs as a posted task since the event loop must not be changed from another thread. When it
    // returns the socket is listening, so a test can connect at once. Serving a path again
    // replaces its listener.
    void serve(const std::string& path, std::unique_ptr<Listener> listener, bool foreign_pid) {
        post([&] {
            if (auto old = listeners.find(path); old != listeners.end()) {
                wl_event_source_remove(old->second->source);
                ::close(old->second->fd);
                listeners.erase(old);
            }
            ::unlink(path.c_str());
            // The unlink comes first, as bind fails on a path that already exists.
            listener->fd = listen_unix(path, foreign_pid);
            listener->impl = this;
            listener->source =
                wl_event_loop_add_fd(loop, listener->fd, WL_EVENT_READABLE, on_accept, listener.get());
            listeners[path] = std::move(listener);
        });
    }
};

// Returns a listening descriptor that the caller owns, and throws on failure.
int listen_unix(const std::string& path, bool foreign_pid) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating NUL, so its length must stay below the size of
    // sun_path.
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
    }
    if (foreign_pid) {
        // The listening socket's credentials are taken from the process
        // that calls listen(): let a child do it.
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork");
        // The child shares the socket, so its listen takes effect for the parent's descriptor as
        // well. It leaves through _exit, without running the test process's exit handlers or
        // flushing its copied buffers.
        if (child == 0) {
            ::listen(fd, 16);
            ::_exit(0);
        }
        // Waiting makes sure that the child's listen call is over before a client is told of the
        // socket, and leaves no zombie.
        int status = 0;
        ::waitpid(child, &status, 0);
    } else if (::listen(fd, 16) != 0) {
        throw std::runtime_error("listen");
    }
    return fd;
}

CompositorDouble::CompositorDouble(WaylandScript script) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.owner = this;
    impl.script = std::move(script);
    std::string templ = "/tmp/qwd-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    impl.dir = templ;
    impl.wayland_path = impl.dir + "/wayland-0";
    // Keeps XKB settings in the environment from changing how keymaps are handled.
    impl.xkb = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);

    impl.display = wl_display_create();
    impl.loop = wl_display_get_event_loop(impl.display);
    impl.logger = wl_display_add_protocol_logger(impl.display, Impl::log_request, &impl);
    impl.client_created.notify = Impl::on_client_created;
    wl_display_add_client_created_listener(impl.display, &impl.client_created);
    for (int i = 0; i < impl.script.seat_count; ++i) {
        impl.seats.push_back(wl_global_create(impl.display, &wl_seat_interface,
                                              static_cast<int>(impl.script.seat_version), &impl,
                                              Impl::bind_seat));
    }
    if (impl.script.offer_manager) {
        impl.manager =
            wl_global_create(impl.display, &double_manager_interface, 1, &impl, Impl::bind_manager);
    }
    // The socket is made here, not by libwayland, so that `foreign_pid` can apply to it. The
    // display then owns the descriptor and closes it when it is destroyed.
    const int socket_fd = listen_unix(impl.wayland_path, impl.script.foreign_pid);
    if (wl_display_add_socket_fd(impl.display, socket_fd) != 0) throw std::runtime_error("add_socket_fd");

    impl.wake_fd = ::eventfd(0, EFD_CLOEXEC);
    impl.wake_source = wl_event_loop_add_fd(impl.loop, impl.wake_fd, WL_EVENT_READABLE, Impl::on_wake, &impl);
    // Started last: what comes before needs no lock because no second thread exists yet.
    impl.thread = std::thread([&impl] { impl.run(); });
}

CompositorDouble::~CompositorDouble() {
    Impl& impl = *impl_;
    // `post` returns after the flag is set, and the loop leaves at its next check. After the join
    // this thread may touch the loop's objects without a lock.
    impl.post([&impl] { impl.stop = true; });
    impl.thread.join();
    while (!impl.i3_clients.empty()) Impl::remove_i3_client(*impl.i3_clients.begin());
    // The i3 clients are gone by now; they had to go first because they point to these listeners.
    for (auto& [path, listener] : impl.listeners) {
        wl_event_source_remove(listener->source);
        ::close(listener->fd);
    }
    impl.listeners.clear();
    wl_event_source_remove(impl.wake_source);
    ::close(impl.wake_fd);
    // Runs the destroy callbacks of resources still open, which use the Impl and its script, so
    // both must still be alive. The event sources are removed earlier because wl_display_destroy
    // takes the loop with it.
    wl_display_destroy_clients(impl.display);
    wl_protocol_logger_destroy(impl.logger);
    wl_display_destroy(impl.display);
    if (impl.xkb_st != nullptr) xkb_state_unref(impl.xkb_st);
    if (impl.xkb_map != nullptr) xkb_keymap_unref(impl.xkb_map);
    xkb_context_unref(impl.xkb);
    std::error_code ignored;
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the process.
    std::filesystem::remove_all(impl.dir, ignored);
}

// Needs no lock: the path is set in the constructor and does not change afterwards.
const std::string& CompositorDouble::dir() const {
    return impl_->dir;
}
std::string CompositorDouble::wayland_socket() const {
    return impl_->wayland_path;
}

// The handler is called on the loop thread, so whatever it shares with the test needs its own
// protection.
void CompositorDouble::serve_i3(const std::string& path, I3Handler handler, bool foreign_pid) {
    auto listener = std::make_unique<Impl::Listener>();
    listener->i3 = std::move(handler);
    impl_->serve(path, std::move(listener), foreign_pid);
}

void CompositorDouble::serve_hyprland(const std::string& path, HyprHandler handler, bool foreign_pid,
                                      std::chrono::milliseconds request_wait) {
    auto listener = std::make_unique<Impl::Listener>();
    listener->hyprland = true;
    listener->request_wait = request_wait;
    listener->hypr = std::move(handler);
    impl_->serve(path, std::move(listener), foreign_pid);
}

std::vector<std::string> CompositorDouble::requests() const {
    std::lock_guard lock(impl_->data_mutex);
    return impl_->requests;
}

std::vector<std::string> CompositorDouble::requests_after_keymap() const {
    std::lock_guard lock(impl_->data_mutex);
    if (!impl_->keymap_request) return {};
    // Skip the keymap itself and the round trip that connect makes after it.
    const std::size_t first = std::min(impl_->requests.size(), *impl_->keymap_request + 2);
    // With 5 requests and the keymap at index 2, `first` is 4 and one request is left. With the
    // keymap last of 3, the 4 is capped to 3, which gives an empty list instead of a range past
    // the end.
    return {impl_->requests.begin() + static_cast<std::ptrdiff_t>(first), impl_->requests.end()};
}

std::vector<Keymap> CompositorDouble::keymaps() const {
    std::lock_guard lock(impl_->data_mutex);
    return impl_->keymaps;
}

std::string CompositorDouble::typed_text() const {
    std::lock_guard lock(impl_->data_mutex);
    return impl_->typed;
}

// The codes come in ascending order, not in the order of the presses.
std::vector<std::uint32_t> CompositorDouble::keys_down() const {
    std::lock_guard lock(impl_->data_mutex);
    return {impl_->down.begin(), impl_->down.end()};
}

std::uint32_t CompositorDouble::depressed_modifiers() const {
    std::lock_guard lock(impl_->data_mutex);
    return impl_->depressed;
}

std::vector<std::string> CompositorDouble::ipc_requests() const {
    std::lock_guard lock(impl_->data_mutex);
    return impl_->ipc_requests;
}

// Works on the display directly instead of through `post`, as do the two methods below, so they
// belong on the loop thread, for example in a script hook. Clients see the global withdrawn, while
// seats they have already bound stay in `seat_resources`.
void CompositorDouble::remove_seat_global() {
    for (wl_global* seat : impl_->seats) wl_global_destroy(seat);
    impl_->seats.clear();
}

void CompositorDouble::remove_manager_global() {
    if (impl_->manager != nullptr) wl_global_destroy(impl_->manager);
    impl_->manager = nullptr;
}

// Goes to each seat resource that is bound at the moment, across clients; `run` flushes the events
// before it blocks again.
void CompositorDouble::send_capabilities(std::uint32_t capabilities) {
    for (wl_resource* seat : impl_->seat_resources) wl_seat_send_capabilities(seat, capabilities);
}

}  // namespace quillet::testing
