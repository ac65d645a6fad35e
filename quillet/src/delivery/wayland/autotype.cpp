#include "autotype.hpp"

#include <array>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::wayland_keyboard");
    return instance;
}

// The login is a single-use copy: it stays until it has been read once,
// which `wait_fetched` then waits for and which ends the copy in any case.
// Whether the copy itself went through is kept: a login that never reached
// the clipboard means no key was sent for it.
class KeptUntilRead final : public Clipboard {
public:
    explicit KeptUntilRead(FetchedClipboard& copy) : copy_(copy) {}
    CopyOutcome copy(std::span<const std::uint8_t> secret) override {
        copied_ = copy_.copy(secret);
        return copied_;
    }
    void clear() override {}
    [[nodiscard]] bool copy_failed() const { return copied_ == CopyOutcome::Failed; }

private:
    FetchedClipboard& copy_;
    CopyOutcome copied_ = CopyOutcome::Copied;
};

// After the login went in, any stop is Unverified.
DeliveryOutcome after_login(DeliveryOutcome outcome) {
    return outcome == DeliveryOutcome::Delivered ? DeliveryOutcome::Delivered : DeliveryOutcome::Unverified;
}

}  // namespace

DeliveryOutcome press_tab(KeySink& sink, std::string_view want) {
    const auto focus = sink.focus();
    if (!focus || !focus->window || *focus->window != want) {
        logger()->debug("autotype: focus lost before Tab (want {})", want);
        return DeliveryOutcome::NotDelivered;
    }
    if (!sink.key(kKeyTab, true)) {
        // Best effort: never leave Tab pressed.
        static_cast<void>(sink.key(kKeyTab, false));
        return DeliveryOutcome::Unverified;
    }
    if (!sink.key(kKeyTab, false)) return DeliveryOutcome::Unverified;
    return DeliveryOutcome::Delivered;
}

AutotypeKeys::~AutotypeKeys() {
    wipe_keys(login);
    wipe_keys(password);
}

std::expected<AutotypeKeys, std::optional<Untypable>> map_autotype(std::span<const std::uint8_t> login,
                                                                   std::span<const std::uint8_t> password) {
    if (login.empty() || password.empty()) return std::unexpected(std::nullopt);
    auto map = map_for_typing(std::array{login, password});
    if (!map) return std::unexpected(map.error());
    AutotypeKeys keys;
    // Each part's keys in an allocation of its own size, then the whole
    // mapping wiped.
    const auto middle = map->keys.begin() + static_cast<std::ptrdiff_t>(map->ends.at(0));
    keys.login.reserve(map->ends.at(0));
    keys.login.assign(map->keys.begin(), middle);
    keys.password.reserve(map->keys.size() - map->ends.at(0));
    keys.password.assign(middle, map->keys.end());
    wipe_keys(map->keys);
    keys.keymap = std::move(map->keymap);
    return keys;
}

DeliveryOutcome autotype_keys(KeySink& sink, std::string_view want, const AutotypeKeys& keys) {
    const DeliveryOutcome typed_login = send_keys(sink, want, keys.login);
    if (typed_login != DeliveryOutcome::Delivered) {
        logger()->debug("autotype: login not typed whole; password withheld");
        return typed_login;
    }
    if (press_tab(sink, want) != DeliveryOutcome::Delivered) {
        logger()->debug("autotype: stopped after the login, before the password");
        return DeliveryOutcome::Unverified;
    }
    return after_login(send_keys(sink, want, keys.password));
}

DeliveryOutcome autotype_with(KeySink& sink, std::string_view want, std::span<std::uint8_t> login,
                              std::span<std::uint8_t> password) {
    const WipeOnReturn login_wipe(login);
    const WipeOnReturn password_wipe(password);
    if (login.empty() || password.empty()) return DeliveryOutcome::NotDelivered;
    // The sink carries the US keymap: only printable ASCII has keys there.
    AutotypeKeys keys;
    auto login_keys = map_password(login);
    auto password_keys = map_password(password);
    if (login_keys) keys.login = std::move(*login_keys);
    if (password_keys) keys.password = std::move(*password_keys);
    if (!login_keys || !password_keys) return DeliveryOutcome::NotDelivered;
    return autotype_keys(sink, want, keys);
}

DeliveryOutcome autotype_paste(KeySink& sink, FetchedClipboard& login_copy,
                               std::chrono::milliseconds fetch_limit, std::string_view want, bool with_shift,
                               std::span<std::uint8_t> login, std::span<std::uint8_t> password) {
    const WipeOnReturn login_wipe(login);
    const WipeOnReturn password_wipe(password);
    if (login.empty() || password.empty()) return DeliveryOutcome::NotDelivered;
    KeptUntilRead kept(login_copy);
    const DeliveryOutcome pasted_login = paste_core(sink, kept, want, with_shift, login);
    if (kept.copy_failed()) {
        login_copy.clear();
        logger()->debug("autotype: the login could not be copied; nothing sent");
        return DeliveryOutcome::NotDelivered;
    }
    if (pasted_login != DeliveryOutcome::Delivered) {
        login_copy.clear();
        logger()->debug("autotype: login not pasted; password withheld");
        return pasted_login;
    }
    // The copy stays on offer until it is read, so that the window can take
    // it. Who read it cannot be told: a clipboard manager reads every new
    // copy at once and so uses up the one read, and the window's own read,
    // still pending, would then take the password if it came next. So the
    // password is never pasted after the login.
    const bool read = login_copy.wait_fetched(fetch_limit);
    logger()->debug("autotype: the login was {}; its reader cannot be told, so the password is withheld",
                    read ? "read once" : "not read");
    return DeliveryOutcome::Unverified;
}

}  // namespace quillet
