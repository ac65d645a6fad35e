/*
 * Offers a copied secret to other clients by owning Wayland selections through a data-control
 * manager. `connect` binds the globals, `take` announces a source per selection, and `serve_until`
 * runs the event loop in which readers' requests reach `on_send`. Callbacks run only while this
 * connection is dispatched, in a round trip or in the loop, and they report back through `owned`
 * and `finished_`. Serving ends when the selections are lost, the wait ends or the connection
 * fails; `give_up` then empties what is still ours and clears the secret.
 */
#include "data_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "c_handle.hpp"
#include "fd_io.hpp"
#include "log.hpp"
#include "secret_buffer.hpp"
#include "wayland_protocol.hpp"

namespace quillet {

namespace {

// Requests are marshalled by hand, so their opcodes are needed: an opcode is the request's
// position in its interface, and get_registry comes second in wl_display, after sync.
constexpr std::uint32_t kDisplayGetRegistry = 1;
constexpr std::uint32_t kRegistryBind = 0;
// The seat is only passed on as an argument when the device is created and gets no listener, so
// the lowest version is enough.
constexpr std::uint32_t kSeatVersion = 1;

// How long one reader may keep the copy waiting while it drains its pipe;
// the serving goes on for the others afterwards.
constexpr int kWriteStallMs = 1000;

// The text types the copy is offered as, beside the hint.
constexpr std::array<std::string_view, 5> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                                     "STRING", "TEXT"};

spdlog::logger& logger() {
    static const std::shared_ptr<spdlog::logger> instance = log::get("quillet::clipboard");
    return *instance;
}

struct Globals {
    std::optional<std::uint32_t> seat;
    std::optional<std::uint32_t> ext_manager;
    std::optional<std::uint32_t> wlr_manager;
    std::uint32_t wlr_version = 0;
};

void on_global(void* data, wl_registry* /*registry*/, std::uint32_t name, const char* interface,
               std::uint32_t version) {
    auto& globals = *static_cast<Globals*>(data);
    const std::string_view iface(interface != nullptr ? interface : "");
    // The first seat is the one the user types on.
    if (iface == "wl_seat" && !globals.seat) globals.seat = name;
    if (iface == wire::EXT_DATA_CONTROL.manager->name) globals.ext_manager = name;
    if (iface == wire::WLR_DATA_CONTROL.manager->name) {
        globals.wlr_manager = name;
        globals.wlr_version = version;
    }
}

// Empty but required: libwayland aborts the process when an event arrives for a listener entry
// that is null.
void on_global_remove(void* /*data*/, wl_registry* /*registry*/, std::uint32_t /*name*/) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// Frees the client's side only. The registry has no destructor request, and a seat has one only
// from version 5, above the version bound here.
void destroy_proxy(wl_proxy* proxy) noexcept {
    wl_proxy_destroy(proxy);
}

using Display = CHandle<wl_display, wl_display_disconnect>;
using Proxy = CHandle<wl_proxy, destroy_proxy>;

// Sends the interface's destructor request (`opcode`) and frees the proxy.
template <std::uint32_t Opcode>
void destroy_request(wl_proxy* proxy) noexcept {
    wl_proxy_marshal_flags(proxy, Opcode, nullptr, wl_proxy_get_version(proxy), WL_MARSHAL_FLAG_DESTROY);
}
using Manager = CHandle<wl_proxy, destroy_request<wire::kControlManagerDestroy>>;
using Device = CHandle<wl_proxy, destroy_request<wire::kControlDeviceDestroy>>;
using Source = CHandle<wl_proxy, destroy_request<wire::kControlSourceDestroy>>;
using Offer = CHandle<wl_proxy, destroy_request<wire::kControlOfferDestroy>>;

// Writes all of `bytes` into a reader's pipe, waiting at most
// kWriteStallMs for room each time it is full; a reader that went away or
// stalls gets what was written so far.
void write_to_reader(int fd, std::span<const std::uint8_t> bytes) {
    const int flags = ::fcntl(fd, F_GETFL);
    // Without this, a write to a full pipe would block for as long as the reader likes, and the
    // limit on waiting would never apply.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // Writing to a pipe whose reader has closed it raises SIGPIPE, which by default ends the
    // process. With the signal blocked the write fails with EPIPE instead and falls through to the
    // return.
    const SigpipeBlock no_sigpipe;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            // A write may take only part: of 70000 bytes sent into an empty pipe that holds 65536,
            // 4464 remain for the next rounds.
            bytes = bytes.subspan(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            // The limit applies to each wait, not to the whole transfer, so a slow reader that
            // keeps making room is not cut off.
            if (::poll(&room, 1, kWriteStallMs) == 1 && (room.revents & POLLOUT) != 0) continue;
        }
        return;
    }
}

class DataControlOwner final : public SelectionOwner {
public:
    DataControlOwner() = default;
    // The listeners hold pointers to this object and to its `served_` entries, so it must stay at
    // one address. Deleting the copies also rules out moves.
    DataControlOwner(const DataControlOwner&) = delete;
    DataControlOwner& operator=(const DataControlOwner&) = delete;
    ~DataControlOwner() override {
        give_up();
        // Drop order: sources, offers, device, manager, seat, registry,
        // then the connection.
        for (auto& served : served_) served.source.reset();
        offers_.clear();
        device_.reset();
        manager_.reset();
        seat_.reset();
        registry_.reset();
        display_.reset();
    }

    // Connects and binds the seat and a data-control manager; false when
    // the display has none.
    bool connect() {
        display_.reset(wl_display_connect(nullptr));
        if (!display_) {
            logger().debug("data-control: no Wayland display to connect to");
            return false;
        }
        auto* display_proxy = reinterpret_cast<wl_proxy*>(display_.get());
        registry_.reset(wl_proxy_marshal_flags(display_proxy, kDisplayGetRegistry, &wl_registry_interface,
                                               wl_proxy_get_version(display_proxy), 0, nullptr));
        Globals globals;
        // The listener has to be in place before the round trip: when that returns, the globals
        // the compositor had to announce have been delivered to `on_global`.
        if (!registry_ ||
            wl_proxy_add_listener(
                registry_.get(),
                reinterpret_cast<void (**)(void)>(const_cast<wl_registry_listener*>(&kRegistryListener)),
                &globals) != 0 ||
            wl_display_roundtrip(display_.get()) < 0) {
            return false;
        }
        std::uint32_t version = 1;
        std::uint32_t manager_name = 0;
        // When both managers are announced, the ext one wins and is bound at version 1.
        if (globals.ext_manager) {
            protocol_ = &wire::EXT_DATA_CONTROL;
            manager_name = *globals.ext_manager;
        } else if (globals.wlr_manager) {
            protocol_ = &wire::WLR_DATA_CONTROL;
            manager_name = *globals.wlr_manager;
            // Binding a higher version than was announced is a protocol error that ends the
            // connection, hence the lower of the two.
            version = std::min(globals.wlr_version, wire::kControlPrimaryVersion);
        }
        if (protocol_ == nullptr || !globals.seat) {
            logger().debug("data-control: the compositor offers {}; the clipboard tools serve the copy",
                           globals.seat ? "no data-control manager" : "no seat");
            return false;
        }
        primary_ = protocol_ == &wire::EXT_DATA_CONTROL || version >= wire::kControlPrimaryVersion;
        seat_.reset(wl_proxy_marshal_flags(registry_.get(), kRegistryBind, &wl_seat_interface, kSeatVersion,
                                           0, *globals.seat, wl_seat_interface.name, kSeatVersion, nullptr));
        manager_.reset(wl_proxy_marshal_flags(registry_.get(), kRegistryBind, protocol_->manager, version, 0,
                                              manager_name, protocol_->manager->name, version, nullptr));
        if (!seat_ || !manager_) return false;
        device_.reset(wl_proxy_marshal_flags(manager_.get(), wire::kControlGetDevice, protocol_->device,
                                             version, 0, nullptr, seat_.get()));
        // This round trip brings the current selections as offers, and possibly the finished
        // event, which makes the return below false.
        if (!device_ ||
            wl_proxy_add_listener(
                device_.get(),
                reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&kDeviceListener)),
                this) != 0 ||
            wl_display_roundtrip(display_.get()) < 0) {
            return false;
        }
        logger().debug("data-control: serving through {}", protocol_->manager->name);
        return !finished_;
    }

    CopyOutcome take(std::span<const std::uint8_t> secret, std::span<const Selection> selections) override {
        // The secret is stored before any selection is set, because the round trip at the end can
        // already dispatch a reader's request.
        secret_.clear();
        secret_.append(secret);
        // A selection that cannot be taken turns the outcome to `Failed` but does not stop the
        // others. Asked for both without primary support, the clipboard is still taken and stays
        // ours until `give_up` or until another client takes it.
        bool all = true;
        for (const Selection selection : selections) {
            if (selection == Selection::Primary && !primary_) {
                logger().debug("data-control: the compositor's version has no primary selection");
                all = false;
                continue;
            }
            Served& served = served_[index(selection)];
            served.owner = this;
            served.selection = selection;
            served.source.reset(wl_proxy_marshal_flags(manager_.get(), wire::kControlCreateSource,
                                                       protocol_->source,
                                                       wl_proxy_get_version(manager_.get()), 0, nullptr));
            if (!served.source || wl_proxy_add_listener(served.source.get(),
                                                        reinterpret_cast<void (**)(void)>(
                                                            const_cast<SourceListener*>(&kSourceListener)),
                                                        &served) != 0) {
                served.source.reset();
                all = false;
                continue;
            }
            const std::uint32_t version = wl_proxy_get_version(served.source.get());
            // The types must all be offered before the source is set as a selection; offering one
            // afterwards is a protocol error. `data()` can serve as a C string because these views
            // come from literals.
            for (const std::string_view type : kTextTypes) {
                wl_proxy_marshal_flags(served.source.get(), wire::kControlSourceOffer, nullptr, version, 0,
                                       type.data());
            }
            wl_proxy_marshal_flags(served.source.get(), wire::kControlSourceOffer, nullptr, version, 0,
                                   kPasswordManagerHint.data());
            set(selection, served.source.get());
            // Set before the compositor has answered; `on_cancelled` clears it again if the round
            // trip below brings a cancellation.
            served.owned = true;
        }
        // The compositor has the selections once it has answered; one it
        // cancelled at once was not taken.
        if (wl_display_roundtrip(display_.get()) < 0) return CopyOutcome::Failed;
        for (const Selection selection : selections) {
            if (!served_[index(selection)].owned) all = false;
        }
        return all && !finished_ ? CopyOutcome::Copied : CopyOutcome::Failed;
    }

    void serve_until(std::chrono::steady_clock::time_point deadline) override {
        wl_display* display = display_.get();
        while (owns_any() && !finished_) {
            // Earlier round trips may have left events in the queue, so these are dispatched
            // before any waiting. Their callbacks can end the ownership, hence the second check.
            if (wl_display_dispatch_pending(display) < 0) break;
            if (!owns_any() || finished_) break;
            // EAGAIN only means that the socket has no room right now; the requests stay buffered.
            if (wl_display_flush(display) < 0 && errno != EAGAIN) break;
            // A nonzero result means that events are still queued, so the loop goes back to
            // dispatch them. After a zero result the read must be either done or cancelled.
            if (wl_display_prepare_read(display) != 0) continue;
            const ServingWait::Woken woken = wait_.wait(wl_display_get_fd(display), deadline);
            if (woken != ServingWait::Woken::Readable) {
                wl_display_cancel_read(display);
                break;
            }
            if (wl_display_read_events(display) < 0) break;
        }
        // Reached from each way out of the loop. On a broken connection the round trip inside
        // fails, and just the local clean-up is done.
        give_up();
    }

    // Touches only the wait, no Wayland state. A write to a reader in progress does not look at
    // it, so the loop ends after that write.
    void stop() noexcept override { wait_.raise(); }

private:
    // The state of one selection. Its address is the source listener's data, which is how a
    // callback finds both the selection and its owner.
    struct Served {
        DataControlOwner* owner = nullptr;
        Selection selection = Selection::Clipboard;
        Source source;
        bool owned = false;
    };

    // libwayland treats the listener as an array of function pointers indexed by event opcode. The
    // members must therefore keep the protocol's event order and signatures, and the same holds
    // for `SourceListener`.
    struct DeviceListener {
        void (*data_offer)(void*, wl_proxy*, wl_proxy*);
        void (*selection)(void*, wl_proxy*, wl_proxy*);
        void (*finished)(void*, wl_proxy*);
        void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
    };
    struct SourceListener {
        void (*send)(void*, wl_proxy*, const char*, std::int32_t);
        void (*cancelled)(void*, wl_proxy*);
    };

    // Offers of other clients' copies are never read: each is destroyed
    // once a newer selection has been announced, and at the end.
    static void on_data_offer(void* data, wl_proxy* /*device*/, wl_proxy* offer) {
        // The offer is announced before the selection event that names it, so it is held here
        // until `keep_offer` decides.
        static_cast<DataControlOwner*>(data)->offers_.emplace_back(offer);
    }
    static void on_selection(void* data, wl_proxy* /*device*/, wl_proxy* offer) {
        static_cast<DataControlOwner*>(data)->keep_offer(offer, 0);
    }
    static void on_primary_selection(void* data, wl_proxy* /*device*/, wl_proxy* offer) {
        static_cast<DataControlOwner*>(data)->keep_offer(offer, 1);
    }
    static void on_finished(void* data, wl_proxy* /*device*/) {
        logger().debug("data-control: the device is gone");
        static_cast<DataControlOwner*>(data)->finished_ = true;
    }
    // The descriptor is ours to close, and closing it is what tells the reader that the text is
    // complete. A reader asking for the hint gets the hint's value, not the secret; an unknown
    // type gets an empty stream. Writing happens inside the dispatch, so other readers wait
    // meanwhile.
    static void on_send(void* data, wl_proxy* /*source*/, const char* mime_type, std::int32_t fd) {
        auto& served = *static_cast<Served*>(data);
        const std::string_view type(mime_type != nullptr ? mime_type : "");
        if (type == kPasswordManagerHint) {
            write_to_reader(fd, {reinterpret_cast<const std::uint8_t*>(kPasswordManagerHintValue.data()),
                                 kPasswordManagerHintValue.size()});
        } else if (std::ranges::find(kTextTypes, type) != kTextTypes.end()) {
            write_to_reader(fd, served.owner->secret_.bytes());
        }
        ::close(fd);
    }
    static void on_cancelled(void* data, wl_proxy* /*source*/) {
        auto& served = *static_cast<Served*>(data);
        if (served.owned) logger().debug("data-control: another client took the selection; left to it");
        served.owned = false;
        served.source.reset();
    }

    static constexpr DeviceListener kDeviceListener{on_data_offer, on_selection, on_finished,
                                                    on_primary_selection};
    static constexpr SourceListener kSourceListener{on_send, on_cancelled};

    static std::size_t index(Selection selection) { return selection == Selection::Primary ? 1 : 0; }

    [[nodiscard]] bool owns_any() const { return served_[0].owned || served_[1].owned; }

    void keep_offer(wl_proxy* offer, std::size_t which) {
        // The new offer is recorded first, so the one it replaces no longer matches and is
        // destroyed. With A as clipboard and B as primary, a new clipboard offer C drops A and
        // keeps B. A null offer means the selection is empty.
        current_offer_[which] = offer;
        std::erase_if(offers_, [this](const Offer& each) {
            return each.get() != current_offer_[0] && each.get() != current_offer_[1];
        });
    }

    // A null source empties the selection.
    void set(Selection selection, wl_proxy* source) {
        const std::uint32_t opcode =
            selection == Selection::Primary ? wire::kControlSetPrimary : wire::kControlSetSelection;
        wl_proxy_marshal_flags(device_.get(), opcode, nullptr, wl_proxy_get_version(device_.get()), 0,
                               source);
    }

    // Empties each selection still ours. The round trip first brings in
    // every cancellation the compositor has sent, so a copy another client
    // made in the meantime is left alone.
    void give_up() {
        // There is no display when the connection attempt failed, and the destructor still comes
        // through here.
        if (!display_) return;
        if (owns_any() && wl_display_roundtrip(display_.get()) >= 0 && !finished_) {
            for (Served& served : served_) {
                if (!served.owned) continue;
                // The cancellation this brings is our own doing.
                served.owned = false;
                set(served.selection, nullptr);
            }
            // Waits until the compositor has handled the emptying, since the connection may be
            // closed right afterwards.
            static_cast<void>(wl_display_roundtrip(display_.get()));
        }
        // Done even when the connection is broken. It may be repeated: after `serve_until` the
        // destructor finds nothing owned and has little left to do.
        for (Served& served : served_) {
            served.owned = false;
            served.source.reset();
        }
        static_cast<void>(wl_display_flush(display_.get()));
        // Cleared last, because the round trips above can still dispatch a reader's request, which
        // would otherwise get an empty text.
        secret_.clear();
    }

    // Declared from the connection outwards, so that reverse destruction would follow the same
    // order as the destructor.
    Display display_;
    Proxy registry_;
    Proxy seat_;
    Manager manager_;
    Device device_;
    const wire::DataControl* protocol_ = nullptr;
    bool primary_ = false;
    bool finished_ = false;
    std::vector<Offer> offers_;
    // Not owning: these point at proxies held in `offers_`, with the clipboard at 0 and primary at
    // 1, as in `served_`.
    std::array<wl_proxy*, 2> current_offer_{nullptr, nullptr};
    std::array<Served, 2> served_;
    SecretBuffer secret_;
    ServingWait wait_;
};

}  // namespace

std::unique_ptr<SelectionOwner> open_data_control_owner() {
    auto owner = std::make_unique<DataControlOwner>();
    // A null result tells the caller that no data-control owner is available; whatever was already
    // connected is released by the destructor.
    if (!owner->connect()) return nullptr;
    return owner;
}

}  // namespace quillet
