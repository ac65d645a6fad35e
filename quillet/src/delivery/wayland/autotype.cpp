#include "autotype.hpp"

#include <thread>

#include "log.hpp"
#include "secret_buffer.hpp"

namespace quillet {

namespace {

using Kind = AutotypeStep::Kind;

std::shared_ptr<spdlog::logger> logger() {
    static const auto instance = log::get("quillet::wayland_keyboard");
    return instance;
}

// The pasted text is a single-use copy: it stays until it has been read
// once, which `wait_fetched` then waits for and which ends the copy in any
// case. Whether the copy itself went through is kept: a text that never
// reached the clipboard means no key was sent for it.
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

// A step that did not go in whole ends the autotype: nothing delivered only
// while nothing went in before it.
DeliveryOutcome stopped(bool sent, DeliveryOutcome step) {
    return step == DeliveryOutcome::NotDelivered && !sent ? DeliveryOutcome::NotDelivered
                                                          : DeliveryOutcome::Unverified;
}

std::uint32_t key_of(Kind kind) {
    switch (kind) {
        case Kind::Space: return kKeySpace;
        case Kind::Enter: return kKeyEnter;
        default: return kKeyTab;
    }
}

bool is_key(Kind kind) { return kind == Kind::Tab || kind == Kind::Space || kind == Kind::Enter; }

// The one-time code, made now and waited for as it asks; nothing when it
// cannot be made.
std::optional<SecretBuffer> code_now(AutotypeSequence& sequence) {
    if (!sequence.code) return std::nullopt;
    std::optional<TimedCode> made = sequence.code();
    if (!made) return std::nullopt;
    if (made->wait.count() > 0) {
        logger()->debug("autotype: waiting {} ms for the next one-time code", made->wait.count());
        std::this_thread::sleep_for(made->wait);
    }
    return std::move(made->code);
}

DeliveryOutcome type_code(KeySink& sink, std::string_view want, AutotypeSequence& sequence) {
    std::optional<SecretBuffer> code = code_now(sequence);
    if (!code) return DeliveryOutcome::NotDelivered;
    std::optional<std::vector<Key>> keys = map_password(code->bytes());
    code->release();
    if (!keys) return DeliveryOutcome::NotDelivered;
    const DeliveryOutcome outcome = send_keys(sink, want, *keys);
    wipe_keys(*keys);
    return outcome;
}

}  // namespace

DeliveryOutcome press_key(KeySink& sink, std::string_view want, std::uint32_t code) {
    const auto focus = sink.focus();
    if (!focus || !focus->window || *focus->window != want) {
        logger()->debug("autotype: focus lost before key {} (want {})", code, want);
        return DeliveryOutcome::NotDelivered;
    }
    if (!sink.key(code, true)) {
        // Best effort: never leave the key pressed.
        static_cast<void>(sink.key(code, false));
        return DeliveryOutcome::Unverified;
    }
    if (!sink.key(code, false)) return DeliveryOutcome::Unverified;
    return DeliveryOutcome::Delivered;
}

AutotypeKeys::~AutotypeKeys() { wipe_keys(keys); }

std::expected<AutotypeKeys, std::optional<Untypable>> map_autotype(const AutotypeSequence& sequence,
                                                                   bool bmp_only) {
    if (!sequence.deliverable()) return std::unexpected(std::nullopt);
    std::vector<std::span<const std::uint8_t>> texts;
    for (const AutotypeStep& step : sequence.steps)
        if (step.kind == Kind::Text) texts.push_back(step.text.bytes());
    auto map = map_for_typing(texts, bmp_only);
    if (!map) return std::unexpected(map.error());
    AutotypeKeys keys;
    keys.keys = std::move(map->keys);
    keys.ends = std::move(map->ends);
    keys.keymap = std::move(map->keymap);
    return keys;
}

DeliveryOutcome autotype_keys(KeySink& sink, std::string_view want, AutotypeSequence& sequence,
                              const AutotypeKeys& keys) {
    const SequenceWipe drop(sequence);
    bool sent = false;
    std::size_t text = 0;
    for (AutotypeStep& step : sequence.steps) {
        DeliveryOutcome outcome = DeliveryOutcome::Delivered;
        if (step.kind == Kind::Text) {
            if (text >= keys.ends.size()) return stopped(sent, DeliveryOutcome::NotDelivered);
            const std::size_t begin = text == 0 ? 0 : keys.ends[text - 1];
            outcome = send_keys(sink, want, std::span(keys.keys).subspan(begin, keys.ends[text] - begin));
            ++text;
            step.text.release();
        } else if (is_key(step.kind)) {
            outcome = press_key(sink, want, key_of(step.kind));
        } else if (step.kind == Kind::Code) {
            outcome = type_code(sink, want, sequence);
        } else {
            std::this_thread::sleep_for(step.pause);
            continue;
        }
        if (outcome != DeliveryOutcome::Delivered) {
            logger()->debug("autotype: stopped at a step that did not go in whole; the rest withheld");
            return stopped(sent, outcome);
        }
        sent = true;
    }
    return sent ? DeliveryOutcome::Delivered : DeliveryOutcome::NotDelivered;
}

DeliveryOutcome autotype_with(KeySink& sink, std::string_view want, AutotypeSequence& sequence) {
    const SequenceWipe drop(sequence);
    if (!sequence.deliverable()) return DeliveryOutcome::NotDelivered;
    // The sink carries the US keymap: only printable ASCII has keys there.
    AutotypeKeys keys;
    // One key per byte: reserved whole, so that no grown-out copy of the
    // keys is left unwiped.
    std::size_t total = 0;
    for (const AutotypeStep& step : sequence.steps) total += step.text.size();
    keys.keys.reserve(total);
    for (const AutotypeStep& step : sequence.steps) {
        if (step.kind != Kind::Text) continue;
        std::optional<std::vector<Key>> mapped = map_password(step.text.bytes());
        if (!mapped) return DeliveryOutcome::NotDelivered;
        keys.keys.insert(keys.keys.end(), mapped->begin(), mapped->end());
        wipe_keys(*mapped);
        keys.ends.push_back(keys.keys.size());
    }
    return autotype_keys(sink, want, sequence, keys);
}

DeliveryOutcome autotype_paste(KeySink& sink, FetchedClipboard& text_copy, std::chrono::milliseconds fetch_limit,
                               std::string_view want, bool with_shift, AutotypeSequence& sequence) {
    const SequenceWipe drop(sequence);
    if (!sequence.deliverable()) return DeliveryOutcome::NotDelivered;
    bool sent = false;
    for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
        AutotypeStep& step = sequence.steps[i];
        if (step.kind == Kind::Pause) {
            std::this_thread::sleep_for(step.pause);
            continue;
        }
        if (is_key(step.kind)) {
            const DeliveryOutcome pressed = press_key(sink, want, key_of(step.kind));
            if (pressed != DeliveryOutcome::Delivered) return stopped(sent, pressed);
            sent = true;
            continue;
        }
        SecretBuffer text = step.kind == Kind::Code ? code_now(sequence).value_or(SecretBuffer{}) : std::move(step.text);
        if (text.empty()) return stopped(sent, DeliveryOutcome::NotDelivered);
        KeptUntilRead kept(text_copy);
        const DeliveryOutcome pasted = paste_core(sink, kept, want, with_shift, text.bytes());
        text.release();
        if (kept.copy_failed()) {
            text_copy.clear();
            logger()->debug("autotype: the text could not be copied; nothing more sent");
            return stopped(sent, DeliveryOutcome::NotDelivered);
        }
        if (pasted != DeliveryOutcome::Delivered) {
            text_copy.clear();
            logger()->debug("autotype: text not pasted; the rest withheld");
            return sent ? DeliveryOutcome::Unverified : pasted;
        }
        // The copy stays on offer until it is read, so that the window can
        // take it. Who read it cannot be told: a clipboard manager reads
        // every new copy at once and so uses up the one read, and the
        // window's own read, still pending, would then take whatever came
        // next. So nothing is sent after the first text.
        const bool read = text_copy.wait_fetched(fetch_limit);
        const bool rest = i + 1 < sequence.steps.size();
        logger()->debug("autotype: the text was {}{}", read ? "read once" : "not read",
                        rest ? "; its reader cannot be told, so the rest is withheld" : "");
        return read && !rest ? DeliveryOutcome::Delivered : DeliveryOutcome::Unverified;
    }
    return sent ? DeliveryOutcome::Delivered : DeliveryOutcome::NotDelivered;
}

}  // namespace quillet
