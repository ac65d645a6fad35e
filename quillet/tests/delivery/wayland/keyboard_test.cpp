// The virtual keyboard against the compositor double: connecting, the
// keymap, typing and pasting with their exact request order.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <array>

#include "autotype.hpp"
#include "test_support.hpp"
#include "wayland_keyboard.hpp"

namespace quillet {
namespace {

using testing::all_zero;
using testing::bytes_of;
using testing::login_tab;
using testing::CompositorDouble;
using testing::LogCapture;
using testing::RecordingClipboard;
using testing::ScopedEnv;
using testing::WaylandScript;

// The log target that the tests hand to LogCapture and then to logs.of(), so the exact log
// comparisons below see the lines written under this one name.
const std::string kKb = "quillet::wayland_keyboard";

// Builds the 95 characters from space (0x20) to tilde (0x7E) in byte order. The bound has to stay
// below 0x7F: where char is signed, 0x7F is its largest value, so a loop with "<= 0x7F" could not
// end.
std::string all_printable() {
    std::string text;
    for (char c = 0x20; c <= 0x7E; ++c) text += c;
    return text;
}

// A focus getter answering from a list, one entry per call; the last entry
// repeats. nullopt entries are getter failures.
struct ScriptedFocus {
    // Must hold at least one entry, because the getter computes answers.size() - 1 and indexes
    // with the result.
    std::vector<std::optional<Focus>> answers;
    // Shared with the closure rather than copied into it, so a test can still read the count after
    // the getter has been moved into the keyboard. The closure also keeps it alive when the
    // ScriptedFocus was a temporary.
    std::shared_ptr<int> calls = std::make_shared<int>(0);
    FocusGetter getter() {
        return [answers = answers, calls = calls]() -> std::optional<Focus> {
            const auto index = static_cast<std::size_t>((*calls)++);
            // Clamps to the last entry: with the answers {7, 8} the calls 0, 1, 2 and 3 give 7, 8,
            // 8, 8. A single entry therefore means a focus that stays put for the whole test.
            return answers[std::min(index, answers.size() - 1)];
        };
    }
};

// A successful answer naming a window. The scripts set it apart from Focus{}, an answer with no
// window in focus, and from nullopt, a getter that failed.
std::optional<Focus> window(const char* id) {
    return Focus{std::string(id)};
}

// The default seat check. The compositor double's unchanged script passes it, so a test that wants
// a refusal changes either the script's seat name or this check.
bool seat0(std::string_view name) {
    return name == "seat0";
}

// One compositor double with the environment pointing at it. WAYLAND_DISPLAY holds the whole
// socket path, so XDG_RUNTIME_DIR can be unset, and connect() names the test's own process as the
// expected peer because the double serves the socket from there.
struct Rig {
    explicit Rig(WaylandScript script = {})
        : compositor(std::move(script)),
          env({{"WAYLAND_DISPLAY", compositor.wayland_socket()}, {"XDG_RUNTIME_DIR", std::nullopt}}) {}
    std::optional<WaylandKeyboard> connect(FocusGetter getter = nullptr, SeatCheck check = seat0) {
        return WaylandKeyboard::connect(::getpid(), std::move(check), std::move(getter));
    }
    // Has to be declared before env: members are initialised in this order, and env's initialiser
    // asks the compositor for its socket path. On destruction the environment is dealt with first,
    // while the compositor still exists.
    CompositorDouble compositor;
    ScopedEnv env;
};

// ---- map_password and us_keymap ----

TEST(MapPassword, KeysOfTheUsLayout) {
    struct Case {
        char byte;
        Key key;
    };
    // Each Key is an evdev key code and whether Shift is held. The two characters printed on one
    // key share the code and differ in Shift: '0' is {11, false} and ')' is {11, true}.
    const Case cases[] = {
        {'1', {2, false}},  {'9', {10, false}}, {'0', {11, false}}, {')', {11, true}},   {'!', {2, true}},
        {'@', {3, true}},   {'(', {10, true}},  {'-', {12, false}}, {'_', {12, true}},   {'=', {13, false}},
        {'+', {13, true}},  {'q', {16, false}}, {'P', {25, true}},  {'[', {26, false}},  {'}', {27, true}},
        {'a', {30, false}}, {'L', {38, true}},  {';', {39, false}}, {':', {39, true}},   {'\'', {40, false}},
        {'"', {40, true}},  {'`', {41, false}}, {'~', {41, true}},  {'\\', {43, false}}, {'|', {43, true}},
        {'z', {44, false}}, {'v', {47, false}}, {'M', {50, true}},  {',', {51, false}},  {'<', {51, true}},
        {'.', {52, false}}, {'>', {52, true}},  {'/', {53, false}}, {'?', {53, true}},   {' ', {57, false}},
    };
    for (const auto& c : cases) {
        const auto byte = static_cast<std::uint8_t>(c.byte);
        // Maps a span of one byte at a time, so a wrong entry is reported for its own character
        // instead of failing a longer text as a whole.
        const auto keys = map_password(std::span(&byte, 1));
        ASSERT_TRUE(keys.has_value()) << c.byte;
        EXPECT_EQ((*keys)[0], c.key) << "byte '" << c.byte << "'";
    }
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    // The codes stand in alphabetical order of the letters, while evdev numbers follow the rows of
    // the keyboard, which is why they jump: a is 30, b is 48, c is 46.
    const std::uint32_t codes[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
    for (std::size_t i = 0; i < letters.size(); ++i) {
        // An ASCII letter and its capital are 32 apart ('a' is 97, 'A' is 65), so each round maps
        // a pair such as "aA", which must give one code twice, first without and then with Shift.
        const std::string both = {letters[i], static_cast<char>(letters[i] - 32)};
        const auto keys = map_password(bytes_of(both));
        ASSERT_TRUE(keys.has_value());
        EXPECT_EQ((*keys)[0], (Key{codes[i], false})) << letters[i];
        EXPECT_EQ((*keys)[1], (Key{codes[i], true})) << letters[i];
    }
}

TEST(MapPassword, OneUnmappableByteFailsTheWholeSecret) {
    // Covers a tab in the middle, a newline at the end, DEL, a two-byte UTF-8 character, a lone
    // high byte and NUL. The NUL needs the (count, char) constructor, since a string built from a
    // literal would end before it.
    for (const std::string& bad : {std::string("abc\tdef"), std::string("abc\n"), std::string("\x7f"),
                                   std::string("caf\xc3\xa9"), std::string("x\x80"), std::string(1, '\0')}) {
        EXPECT_FALSE(map_password(bytes_of(bad)).has_value()) << bad;
    }
    // The other side of the rule: 0x7E - 0x20 + 1 = 95 bytes give 95 keys, one per byte, with none
    // skipped or merged.
    EXPECT_EQ(map_password(bytes_of(all_printable()))->size(), 95U);
}

TEST(UsKeymap, IsAnXkbKeymapThatTypesEveryPrintableCharacter) {
    // The compositor double compiles the uploaded text and types through it
    // (see Typing.AllPrintableCharacters); here the text itself.
    const auto keymap = us_keymap();
    ASSERT_TRUE(keymap.has_value());
    EXPECT_TRUE(keymap->starts_with("xkb_keymap {")) << keymap->substr(0, 40);
    EXPECT_NE(keymap->find("xkb_symbols"), std::string::npos);
    // The text itself carries no NUL. The upload appends exactly one, which is why the size sent
    // to the compositor is the text's size plus one.
    EXPECT_EQ(keymap->find('\0'), std::string::npos);
}

// ---- map_for_typing: a key per character beyond ASCII ----

// What each key types through the keymap text, with Caps Lock off and on
// (held on another keyboard, as Hyprland hands it over), as a client that
// compiles the keymap reads it.
std::vector<std::string> typed_through(const TypingMap& map) {
    std::vector<std::string> typed;
    // The flag stops libxkbcommon from taking default layout names from the environment, so the
    // settings of the machine running the tests play no part.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    // Parses a C string, so the keymap's bytes must end in a NUL. The map's keymap includes that
    // terminator, as AsciiAloneTypesWithTheUsKeymap checks.
    xkb_keymap* keymap = xkb_keymap_new_from_string(context, reinterpret_cast<const char*>(map.keymap.bytes().data()),
                                                    XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // A keymap that does not compile leaves the result empty. The callers then fail on the
    // comparison or on at(0) instead of passing a null keymap on.
    if (keymap != nullptr) {
        const xkb_mod_index_t caps = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CAPS);
        xkb_state* state = xkb_state_new(keymap);
        // Two passes over the same keys, giving two entries: first nothing locked, then Caps Lock.
        // If Caps Lock changed a key, "jürgen" would come back with capitals in the second entry.
        for (const std::uint32_t locked : {0U, 1U << caps}) {
            std::string text;
            for (const Key& key : map.keys) {
                // Sets the whole modifier state anew for each key, so Shift from one key cannot
                // leak into the next and no release has to be simulated. The arguments after Shift
                // are latched modifiers, locked modifiers and the three layout indexes.
                xkb_state_update_mask(state, key.shift ? kModShift : 0, 0, locked, 0, 0, 0);
                char utf8[16] = {};
                // XKB key codes are evdev codes plus 8, so key 30 (a) is looked up as 38.
                xkb_state_key_get_utf8(state, key.code + 8, utf8, sizeof utf8);
                text += utf8;
            }
            typed.push_back(text);
        }
        xkb_state_unref(state);
        xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return typed;
}

TEST(MapForTyping, EveryCharacterGetsAKeyThatTypesIt) {
    // The login has 16 characters and the password 19, though both take more bytes than that in
    // UTF-8. The positions checked below count characters.
    const std::string login = "jürgen.østergård";
    const std::string password = "Pä$$wörd ß€ñ 中文 😀é€";
    const auto login_bytes = bytes_of(login);
    const auto password_bytes = bytes_of(password);
    // Both texts go into one call because they share one keymap: the free keys are handed out
    // across the login and the password together.
    const std::array texts{std::span<const std::uint8_t>(login_bytes), std::span<const std::uint8_t>(password_bytes)};
    auto map = map_for_typing(texts);
    ASSERT_TRUE(map.has_value());
    // One entry per text, holding the index in map->keys just past that text's last key. Login
    // keys are 0 to 15 and password keys 16 to 34; the sums are cumulative, not lengths.
    EXPECT_EQ(map->ends, (std::vector<std::size_t>{16, 16 + 19}));
    // The same string twice, once for each Caps Lock state that typed_through tries.
    EXPECT_EQ(typed_through(*map), (std::vector<std::string>{login + password, login + password}));
    // X11 key codes end at 255 and are evdev codes plus 8, so 247 is the highest evdev code that
    // still fits.
    for (const Key& key : map->keys) EXPECT_LE(key.code, 247U) << "beyond what X clients receive";
    // The same character reuses its key: the two euro signs.
    EXPECT_EQ(map->keys[16 + 10], map->keys[16 + 18]);
    // The neighbour ñ must have a key of its own. Without this check, a map that put all the extra
    // characters on one key would pass the reuse check above.
    EXPECT_NE(map->keys[16 + 10], map->keys[16 + 11]);
    // The key list spells out the text as plainly as its bytes do, so whoever holds the map wipes
    // it after use.
    wipe_keys(map->keys);
}

// Chromium takes a CJK character or an emoji on F5 for F5 (the page
// reloads, losing what was typed), on F3 for Find and so on: the first
// characters beyond ASCII go on F13 to F24, which no application binds.
TEST(MapForTyping, TheFirstCharactersBeyondAsciiGoOnKeysNoApplicationBinds) {
    // Twelve different characters, as many as there are keys from F13 to F24, with the emoji last
    // so that it takes the twelfth.
    const std::string text = "一丁丂七丄丅丆万丈三上😀";
    const auto bytes = bytes_of(text);
    auto map = map_for_typing(std::array{std::span<const std::uint8_t>(bytes)});
    ASSERT_TRUE(map.has_value());
    std::vector<std::uint32_t> codes;
    for (const Key& key : map->keys) codes.push_back(key.code);
    // The evdev codes of F13 (183) to F24 (194), given out in the order in which the characters
    // first appear: 一 gets 183 and 😀 gets 194.
    EXPECT_EQ(codes,
              (std::vector<std::uint32_t>{183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194}));
    wipe_keys(map->keys);
}

TEST(MapForTyping, AsciiAloneTypesWithTheUsKeymap) {
    const auto ascii = bytes_of(all_printable());
    auto map = map_for_typing(std::array{std::span<const std::uint8_t>(ascii)});
    ASSERT_TRUE(map.has_value());
    // Byte for byte the keymap that connect() uploads, terminator included. Pure ASCII text uses
    // up no extra keys and leads to no different layout.
    EXPECT_EQ(std::string(map->keymap.view()), *us_keymap() + '\0');
    EXPECT_EQ(map->keys, *map_password(bytes_of(all_printable())));
}

TEST(MapForTyping, RefusesWhatCannotBeTyped) {
    // As many different characters as there are free keys, and one more.
    std::string fill;
    // Receives the one character that exceeds the free keys. Kept apart from fill so that the same
    // characters can be tested at the limit and one past it.
    std::string over;
    // The bound is inclusive on purpose: the rounds below extra_key_count() go to fill and the
    // last one goes to over.
    for (std::size_t i = 0; i <= extra_key_count(); ++i) {
        const char32_t c = 0x4E00 + static_cast<char32_t>(i);
        // Encodes the code point as three UTF-8 bytes, which is right from U+0800 to U+FFFF.
        // U+4E00 becomes E4 B8 80. Counting up from there gives a different character each round,
        // so none of them can reuse a key.
        const std::string one{static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        (i < extra_key_count() ? fill : over) += one;
    }
    // Guards the limit cases below: with few or no free keys, fill would be short or empty and
    // "fits exactly" would prove little.
    ASSERT_GT(extra_key_count(), 100U) << "the free key codes of the US keymap";
    struct Case {
        std::string text;
        std::optional<Untypable> refused;
    };
    // Control characters are refused beyond ASCII too (C2 85 is U+0085). Malformed input is a
    // separate refusal: E4 is a lead byte with nothing after it, and C0 AF is an overlong form of
    // '/'. A no-break space and a combining accent are ordinary characters here, each with its own
    // key.
    const Case cases[] = {
        {"tab\there", Untypable::ControlCharacter},
        {"line\n", Untypable::ControlCharacter},
        {"del\x7f", Untypable::ControlCharacter},
        {"next line \xc2\x85", Untypable::ControlCharacter},
        {"latin-1 \xe4", Untypable::NotUtf8},
        {"overlong \xc0\xaf", Untypable::NotUtf8},
        {fill, std::nullopt},
        {fill + over, Untypable::TooManyCharacters},
        {"nbsp\xc2\xa0 and a combining accent e\xcc\x81", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        const auto text = bytes_of(c.text);
        auto map = map_for_typing(std::array{std::span<const std::uint8_t>(text)});
        // An empty refused means that the text must map, and that reading the keys back through
        // the keymap gives the same text.
        if (c.refused) {
            ASSERT_FALSE(map.has_value());
            EXPECT_EQ(map.error(), *c.refused);
        } else {
            ASSERT_TRUE(map.has_value());
            EXPECT_EQ(typed_through(*map).at(0), c.text);
        }
    }
}

// Chromium keeps a typed key's character as one UTF-16 unit, so its
// windows (and its derivatives') get no character beyond U+FFFF typed.
TEST(MapForTyping, WindowsThatCutCharactersBeyondU_FFFFGetNoneOfThem) {
    // Upper and lower case match alike. A name may go on after a hyphen ("google-chrome-beta") but
    // not with more letters ("chromiumos", "operator"), and a reverse-domain name has to match to
    // its end (".extra" does not).
    const std::pair<const char*, bool> classes[] = {
        {"chromium", true},
        {"Chromium", true},
        {"chromium-browser", true},
        {"google-chrome", true},
        {"Google-chrome", true},
        {"google-chrome-beta", true},
        {"chrome-abcdefghijklmnop-Default", true},
        {"brave-browser", true},
        {"microsoft-edge-dev", true},
        {"vivaldi-stable", true},
        {"opera", true},
        {"org.chromium.Chromium", true},
        {"com.brave.Browser", true},
        {"firefox", false},
        {"org.mozilla.firefox", false},
        {"foot", false},
        {"chromiumos", false},
        {"operator", false},
        {"org.chromium.Chromium.extra", false},
        {"", false},
    };
    for (const auto& [window_class, cuts] : classes)
        EXPECT_EQ(cuts_characters_beyond_bmp(window_class), cuts) << window_class;

    // Characters of two and three UTF-8 bytes, each of them a single UTF-16 unit. The emoji below
    // takes four bytes and a surrogate pair, which puts it on the other side of the limit.
    const std::string bmp =
        "\xc3\xa4\xc3\x96\xe2\x82\xac\xe4\xb8\xad\xef\xbf\xbd";  // U+00E4 U+00D6 U+20AC U+4E2D U+FFFD
    const std::string emoji = "pw \xf0\x9f\x98\x80";             // U+1F600
    for (const bool bmp_only : {false, true}) {
        SCOPED_TRACE(bmp_only);
        const auto plain = bytes_of(bmp);
        const auto astral = bytes_of(emoji);
        // Text within U+FFFF must type the same with and without the restriction, so bmp_only
        // refuses and does not alter the mapping of what it accepts.
        auto kept = map_for_typing(std::array{std::span<const std::uint8_t>(plain)}, bmp_only);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(typed_through(*kept).at(0), bmp);
        // One text beyond U+FFFF refuses them all.
        auto both = map_for_typing(
            std::array{std::span<const std::uint8_t>(plain), std::span<const std::uint8_t>(astral)},
            bmp_only);
        // The same two texts map without bmp_only and are refused with it. The refusal covers the
        // call as a whole, so a login that could be typed does not get through beside a password
        // that cannot.
        EXPECT_EQ(both.has_value(), !bmp_only);
        if (bmp_only) {
            EXPECT_EQ(both.error(), Untypable::BeyondBmp);
        }
    }
}

// ---- connect ----

TEST(Connect, DisplaySocketRules) {
    CompositorDouble compositor;
    const std::string dir = compositor.dir();
    struct Case {
        std::optional<std::string> wayland_display;
        std::optional<std::string> runtime_dir;
        bool connects;
    };
    // An absolute WAYLAND_DISPLAY is used as it stands and XDG_RUNTIME_DIR is not consulted. A
    // bare name is looked up in XDG_RUNTIME_DIR, which must then be set and absolute; a trailing
    // slash does no harm. A relative name with a slash, "." , ".." and the empty name are refused
    // even with a good directory.
    const Case cases[] = {
        {std::nullopt, dir, false},
        {"wayland-0", std::nullopt, false},
        {"wayland-0", "relative/dir", false},
        {"wayland-0", dir, true},
        {"wayland-0", dir + "/", true},
        {compositor.wayland_socket(), std::nullopt, true},
        {compositor.wayland_socket(), "relative", true},
        {"./wayland-0", dir, false},
        {"sub/wayland-0", dir, false},
        {".", dir, false},
        {"..", dir, false},
        {"", dir, false},
    };
    for (const auto& c : cases) {
        // Replaces the environment for one round, nullopt standing for an unset variable. This
        // test does not use Rig, which would set both variables itself.
        const ScopedEnv env({{"WAYLAND_DISPLAY", c.wayland_display}, {"XDG_RUNTIME_DIR", c.runtime_dir}});
        const auto keyboard = WaylandKeyboard::connect(::getpid(), seat0, nullptr);
        EXPECT_EQ(keyboard.has_value(), c.connects)
            << "WAYLAND_DISPLAY=" << c.wayland_display.value_or("(unset)")
            << " XDG_RUNTIME_DIR=" << c.runtime_dir.value_or("(unset)");
    }
}

TEST(Connect, SocketServedByAnotherProcessGetsNothing) {
    // The double's own process is the peer, but the backend named another.
    {
        Rig rig;
        const LogCapture logs({kKb});
        // Calls connect directly, since Rig::connect would pass the right process id. The socket
        // and its server are the working ones from the other tests; just the expected id is off by
        // one.
        EXPECT_FALSE(WaylandKeyboard::connect(::getpid() + 1, seat0, nullptr).has_value());
        // The peer is checked before the first request goes out, so the wrong process does not
        // even see a get_registry.
        EXPECT_TRUE(rig.compositor.requests().empty());
        EXPECT_TRUE(logs.of(kKb).empty()) << "peer mismatch fails silently";
    }
    // The socket was made to listen by another process.
    {
        WaylandScript script;
        script.foreign_pid = true;
        Rig rig(script);
        EXPECT_FALSE(rig.connect().has_value());
        EXPECT_TRUE(rig.compositor.requests().empty());
    }
}

TEST(Connect, SuccessLogsEveryStageAndUploadsTheKeymapInAMemfd) {
    Rig rig;
    const LogCapture logs({kKb});
    // No focus getter is needed to connect; the getter comes into play when typing or pasting
    // starts.
    const auto keyboard = rig.connect();
    ASSERT_TRUE(keyboard.has_value());
    EXPECT_TRUE(keyboard->usable());
    EXPECT_EQ(keyboard->modifiers(), 0U);
    // Seat and manager appear here by their registry names, 1 and 2, the same numbers that the
    // bind requests below carry.
    const std::vector<std::string> expected_log = {
        "WaylandKeyboard::connect: display connected",
        "WaylandKeyboard::connect: registry ready, seat=1, manager=2",
        "WaylandKeyboard::connect: seat validated (seat_ok=true, keyboard=true)",
        "WaylandKeyboard::connect: virtual keyboard created",
        "WaylandKeyboard::connect: keymap uploaded, connect ok",
    };
    EXPECT_EQ(logs.of(kKb), expected_log);
    // The three round trips mark the stages. The first collects the globals, the second brings the
    // seat's name and capabilities before a keyboard is created on it, and the third confirms the
    // keymap and notices a seat that changed meanwhile. Dropping or moving one changes what
    // connect() knows at that point.
    const std::vector<std::string> expected_requests = {
        "wl_display.get_registry(new)",
        "wl_display.sync(new)",
        "wl_registry.bind(1,\"wl_seat\",5,new)",
        "wl_registry.bind(2,\"zwp_virtual_keyboard_manager_v1\",1,new)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_manager_v1.create_virtual_keyboard(obj,new)",
        "zwp_virtual_keyboard_v1.keymap(1,fd," + std::to_string(rig.compositor.keymaps().at(0).size) + ")",
        "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests(), expected_requests);

    const auto keymaps = rig.compositor.keymaps();
    ASSERT_EQ(keymaps.size(), 1U);
    const auto text = us_keymap();
    ASSERT_TRUE(text.has_value());
    // Format 1 is the protocol's value for an XKB text keymap of version 1.
    EXPECT_EQ(keymaps[0].format, 1U);
    EXPECT_EQ(keymaps[0].size, text->size() + 1);
    EXPECT_EQ(keymaps[0].contents, *text + '\0');
    // This is how Linux names the descriptor of a memfd: the keymap is passed as anonymous memory
    // and has no path in the file system.
    EXPECT_EQ(keymaps[0].fd_name, "/memfd:quillet-keymap (deleted)");
}

TEST(Connect, RefusesSeatsThatCannotBeVerified) {
    struct Case {
        const char* what;
        WaylandScript script;
        // The last line logged, which tells the stage at which connect() gave up. Checking it as
        // well as the failure shows that each case was refused for its own reason and not by an
        // earlier check.
        const char* last_log;
    };
    // Starts from a default script, which connects, and applies one change, so each case differs
    // from a working setup in a single respect.
    auto script = [](auto change) {
        WaylandScript s;
        change(s);
        return s;
    };
    // Seat version 4 is logged as seat=none because connect() binds version 5 and passes over a
    // seat that cannot offer it. A capabilities value of 1 is a pointer without a keyboard, whose
    // bit is 2.
    const Case cases[] = {
        {"two seats", script([](WaylandScript& s) { s.seat_count = 2; }),
         "WaylandKeyboard::connect: seat_count=2"},
        {"no seat", script([](WaylandScript& s) { s.seat_count = 0; }),
         "WaylandKeyboard::connect: seat_count=0"},
        {"seat version 4", script([](WaylandScript& s) { s.seat_version = 4; }),
         "WaylandKeyboard::connect: registry ready, seat=none, manager=2"},
        {"no manager", script([](WaylandScript& s) { s.offer_manager = false; }),
         "WaylandKeyboard::connect: registry ready, seat=1, manager=none"},
        {"other seat name", script([](WaylandScript& s) { s.seat_name = "seat1"; }),
         "WaylandKeyboard::connect: seat rejected (seat_ok=false, keyboard=true)"},
        {"no keyboard capability", script([](WaylandScript& s) { s.capabilities = 1; }),
         "WaylandKeyboard::connect: seat rejected (seat_ok=true, keyboard=false)"},
        {"manager gone at keymap", script([](WaylandScript& s) {
             // The last three cases change the compositor after the seat has passed, when the
             // keymap arrives. The round trip after the upload must catch this. A withdrawn
             // manager fails it although both logged flags stay true.
             s.on_keymap = [](CompositorDouble& c) { c.remove_manager_global(); };
         }),
         "WaylandKeyboard::connect: post-keymap roundtrip failed (seat_ok=true, keyboard=true)"},
        {"keyboard capability gone at keymap",
         script([](WaylandScript& s) { s.on_keymap = [](CompositorDouble& c) { c.send_capabilities(1); }; }),
         "WaylandKeyboard::connect: post-keymap roundtrip failed (seat_ok=true, keyboard=false)"},
        {"seat gone at keymap",
         script([](WaylandScript& s) { s.on_keymap = [](CompositorDouble& c) { c.remove_seat_global(); }; }),
         "WaylandKeyboard::connect: post-keymap roundtrip failed (seat_ok=true, keyboard=false)"},
    };
    for (const auto& c : cases) {
        // A new double for each case, because removing a global or a capability changes the double
        // itself.
        Rig rig(c.script);
        const LogCapture logs({kKb});
        EXPECT_FALSE(rig.connect().has_value()) << c.what;
        const auto lines = logs.of(kKb);
        ASSERT_FALSE(lines.empty()) << c.what;
        EXPECT_EQ(lines.back(), c.last_log) << c.what;
    }
}

TEST(Connect, HyprlandSeatNameCheckIsTheBackendsChoice) {
    WaylandScript script;
    script.seat_name = "Hyprland";
    Rig rig(script);
    // The default check wants "seat0". The second connect goes to the same compositor with the
    // same seat and differs in the predicate alone, so the name is judged by the caller's check
    // and a refused attempt does not spoil the next one.
    EXPECT_FALSE(rig.connect().has_value());
    EXPECT_TRUE(rig.connect(nullptr, [](std::string_view n) { return n == "Hyprland"; }).has_value());
}

// ---- send_with ----

TEST(Typing, OneUpperCaseLetterSendsShiftAroundItAndOneRoundTrip) {
    Rig rig;
    // The ScriptedFocus is a temporary that ends with this statement. The getter works on because
    // it holds its own copy of the answers and a share of the counter.
    auto keyboard = rig.connect(ScriptedFocus{{window("7")}}.getter());
    ASSERT_TRUE(keyboard.has_value());
    auto secret = bytes_of("Q");
    EXPECT_EQ(send_with(*keyboard, "7", secret), DeliveryOutcome::Delivered);
    // Key 42 is left Shift, 16 is q, and modifier mask 1 is Shift. The mask is sent as a request
    // of its own after Shift goes down and again after it comes up, so the letter falls between
    // the two. A single sync closes the character.
    const std::vector<std::string> expected = {
        "zwp_virtual_keyboard_v1.key(0,42,1)",
        "zwp_virtual_keyboard_v1.modifiers(1,0,0,0)",
        "zwp_virtual_keyboard_v1.key(0,16,1)",
        "zwp_virtual_keyboard_v1.key(0,16,0)",
        "zwp_virtual_keyboard_v1.key(0,42,0)",
        "zwp_virtual_keyboard_v1.modifiers(0,0,0,0)",
        "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests_after_keymap(), expected);
    EXPECT_EQ(rig.compositor.typed_text(), "Q");
    // send_with overwrites the caller's buffer itself. The tests check this for refused and
    // interrupted secrets as well as for delivered ones.
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(keyboard->modifiers(), 0U);
}

TEST(Typing, LowerCaseAndDigitsNeedNoModifiers) {
    Rig rig;
    auto keyboard = rig.connect(ScriptedFocus{{window("7")}}.getter());
    ASSERT_TRUE(keyboard.has_value());
    auto secret = bytes_of("a0 ");
    EXPECT_EQ(send_with(*keyboard, "7", secret), DeliveryOutcome::Delivered);
    // Press, release and a round trip per character, with no modifiers request when Shift is not
    // involved. The round trip after each character lets a vanished seat be noticed before the
    // next one, as RemovedSeatOrManagerStopsTypingAsUnverified relies on.
    const std::vector<std::string> expected = {
        "zwp_virtual_keyboard_v1.key(0,30,1)", "zwp_virtual_keyboard_v1.key(0,30,0)", "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,11,1)", "zwp_virtual_keyboard_v1.key(0,11,0)", "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,57,1)", "zwp_virtual_keyboard_v1.key(0,57,0)", "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests_after_keymap(), expected);
}

TEST(Typing, AllPrintableCharactersArriveThroughTheUploadedKeymap) {
    Rig rig;
    // Kept in a variable, unlike in the tests that pass a temporary, because the call count is
    // read at the end.
    ScriptedFocus focus{{window("0x1")}};
    auto keyboard = rig.connect(focus.getter());
    ASSERT_TRUE(keyboard.has_value());
    // Opened after connect(), so that the capture holds the typing lines alone and can be compared
    // as a whole.
    const LogCapture logs({kKb});
    auto secret = bytes_of(all_printable());
    EXPECT_EQ(send_with(*keyboard, "0x1", secret), DeliveryOutcome::Delivered);
    EXPECT_EQ(rig.compositor.typed_text(), all_printable());
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(*focus.calls, 96) << "once before typing and once per character";
    EXPECT_TRUE(rig.compositor.keys_down().empty());
    EXPECT_EQ(rig.compositor.depressed_modifiers(), 0U);
    // The log gives the number of keys and the window but not the characters, and so can be
    // compared without revealing a secret.
    const std::vector<std::string> expected_log = {"send_keys: typing 95 keys into 0x1", "send_keys: done"};
    EXPECT_EQ(logs.of(kKb), expected_log);
}

TEST(Typing, NothingIsSentForEmptyOrUnmappableSecrets) {
    // The bad byte sits in the middle of both unmappable texts, so an empty request list proves
    // that the whole secret is mapped before the first key goes out. send_with refuses ä although
    // map_for_typing has a key for it.
    for (const std::string& text : {std::string(), std::string("pass\tword"), std::string("p\xc3\xa4ss")}) {
        Rig rig;
        ScriptedFocus focus{{window("7")}};
        auto keyboard = rig.connect(focus.getter());
        ASSERT_TRUE(keyboard.has_value());
        auto secret = bytes_of(text);
        EXPECT_EQ(send_with(*keyboard, "7", secret), DeliveryOutcome::NotDelivered);
        EXPECT_EQ(*focus.calls, 0) << "the focus getter is not asked";
        EXPECT_TRUE(rig.compositor.requests_after_keymap().empty());
        // A refusal is no reason to keep the secret: the buffer is wiped here too, where nothing
        // was typed.
        EXPECT_TRUE(all_zero(secret));
    }
}

TEST(Typing, FocusChecksDecideTheOutcome) {
    struct Case {
        const char* what;
        std::vector<std::optional<Focus>> answers;
        DeliveryOutcome outcome;
        std::string typed;
        // The expected last log line. An empty value means that no line may speak of lost focus,
        // since a getter that failed says nothing about where the focus is.
        std::optional<std::string> log;
    };
    // The first answer is used before typing and each further one before a character. With 7, 7,
    // 7, 8 the start, a and B pass and c is stopped, leaving "aB". The outcome is NotDelivered
    // while no character has gone out and Unverified once one has.
    const Case cases[] = {
        {"other window before typing",
         {window("8")},
         DeliveryOutcome::NotDelivered,
         "",
         "send_keys: focus lost before typing (want 7)"},
        {"no window before typing",
         {Focus{}},
         DeliveryOutcome::NotDelivered,
         "",
         "send_keys: focus lost before typing (want 7)"},
        {"getter fails before typing", {std::nullopt}, DeliveryOutcome::NotDelivered, "", std::nullopt},
        {"focus moves before the first character",
         {window("7"), window("8")},
         DeliveryOutcome::NotDelivered,
         "",
         "send_keys: focus lost mid-typing (want 7)"},
        {"focus moves before the third character",
         {window("7"), window("7"), window("7"), window("8")},
         DeliveryOutcome::Unverified,
         "aB",
         "send_keys: focus lost mid-typing (want 7)"},
        {"getter fails before the third character",
         {window("7"), window("7"), window("7"), std::nullopt},
         DeliveryOutcome::Unverified,
         "aB",
         std::nullopt},
        {"getter fails before the first character",
         {window("7"), std::nullopt},
         DeliveryOutcome::NotDelivered,
         "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto keyboard = rig.connect(ScriptedFocus{c.answers}.getter());
        ASSERT_TRUE(keyboard.has_value());
        const LogCapture logs({kKb});
        auto secret = bytes_of("aBc");
        EXPECT_EQ(send_with(*keyboard, "7", secret), c.outcome) << c.what;
        EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
        // Stopping must not leave anything held: a key or Shift still down would affect whatever
        // the user types next.
        EXPECT_TRUE(rig.compositor.keys_down().empty()) << c.what;
        EXPECT_EQ(rig.compositor.depressed_modifiers(), 0U) << c.what;
        EXPECT_TRUE(all_zero(secret)) << c.what;
        const auto lines = logs.of(kKb);
        if (c.log) {
            ASSERT_FALSE(lines.empty()) << c.what;
            EXPECT_EQ(lines.back(), *c.log) << c.what;
        } else {
            EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) {
                return l.find("focus lost") != std::string::npos;
            })) << c.what;
        }
    }
}

TEST(Typing, RemovedSeatOrManagerStopsTypingAsUnverified) {
    // Three ways to lose the keyboard while the connection stays up: the seat goes, the manager
    // goes, or the seat stays but reports a pointer alone.
    const std::function<void(CompositorDouble&)> removals[] = {
        [](CompositorDouble& c) { c.remove_seat_global(); },
        [](CompositorDouble& c) { c.remove_manager_global(); },
        [](CompositorDouble& c) { c.send_capabilities(1); },
    };
    for (const auto& removal : removals) {
        WaylandScript script;
        script.after_char = [removal](CompositorDouble& c, std::size_t chars) {
            // Acts once, after the second character, so that the text typed so far is exactly
            // "ab".
            if (chars == 2) removal(c);
        };
        Rig rig(script);
        auto keyboard = rig.connect(ScriptedFocus{{window("7")}}.getter());
        ASSERT_TRUE(keyboard.has_value());
        auto secret = bytes_of("abCd");
        // The focus getter keeps answering 7, so it is the lost seat, manager or capability that
        // stops the typing. Two characters have arrived by then, which rules out NotDelivered.
        EXPECT_EQ(send_with(*keyboard, "7", secret), DeliveryOutcome::Unverified);
        EXPECT_EQ(rig.compositor.typed_text(), "ab");
        // The loss lasts beyond the call: the keyboard object reports itself unusable afterwards.
        EXPECT_FALSE(keyboard->usable());
        EXPECT_TRUE(all_zero(secret));
    }
}

// ---- paste_core ----

TEST(Paste, CtrlVChordWithOneRoundTripPerKeyLeavesTheCopyRetained) {
    Rig rig;
    ScriptedFocus focus{{window("7")}};
    auto keyboard = rig.connect(focus.getter());
    ASSERT_TRUE(keyboard.has_value());
    RecordingClipboard clipboard;
    auto secret = bytes_of("hunter2");
    // The flag before the secret chooses the chord: false is Ctrl+V, true is Ctrl+Shift+V.
    EXPECT_EQ(paste_core(*keyboard, clipboard, "7", false, secret), DeliveryOutcome::Delivered);
    // Key 29 is left Ctrl, 47 is v, and mask 4 is Control. Each press and each release has its own
    // round trip, unlike typed characters, which have one per character. That makes ten requests,
    // the number the autotype paste tests count on.
    const std::vector<std::string> expected = {
        "zwp_virtual_keyboard_v1.key(0,29,1)",
        "zwp_virtual_keyboard_v1.modifiers(4,0,0,0)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,47,1)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,47,0)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,29,0)",
        "zwp_virtual_keyboard_v1.modifiers(0,0,0,0)",
        "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests_after_keymap(), expected);
    EXPECT_EQ(clipboard.copies, std::vector<std::string>{"hunter2"});
    // The application may read the offer only later: the copy is left to
    // the clipboard's expiry.
    EXPECT_EQ(clipboard.clears, 0);
    EXPECT_TRUE(clipboard.holding);
    // One check after the copy and one right before the chord. None follows once Ctrl is down.
    EXPECT_EQ(*focus.calls, 2);
    EXPECT_TRUE(all_zero(secret));
    EXPECT_EQ(keyboard->modifiers(), 0U);
}

TEST(Paste, CtrlShiftVChord) {
    Rig rig;
    auto keyboard = rig.connect(ScriptedFocus{{window("7")}}.getter());
    ASSERT_TRUE(keyboard.has_value());
    RecordingClipboard clipboard;
    auto secret = bytes_of("hunter2");
    EXPECT_EQ(paste_core(*keyboard, clipboard, "7", true, secret), DeliveryOutcome::Delivered);
    // The keys go down as Ctrl, Shift, V and come up in the reverse order. The mask follows them:
    // 4 for Control, 5 with Shift added, back to 4, then 0.
    const std::vector<std::string> expected = {
        "zwp_virtual_keyboard_v1.key(0,29,1)",
        "zwp_virtual_keyboard_v1.modifiers(4,0,0,0)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,42,1)",
        "zwp_virtual_keyboard_v1.modifiers(5,0,0,0)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,47,1)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,47,0)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,42,0)",
        "zwp_virtual_keyboard_v1.modifiers(4,0,0,0)",
        "wl_display.sync(new)",
        "zwp_virtual_keyboard_v1.key(0,29,0)",
        "zwp_virtual_keyboard_v1.modifiers(0,0,0,0)",
        "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests_after_keymap(), expected);
    EXPECT_TRUE(clipboard.holding);
}

TEST(Paste, FailuresBeforeTheChord) {
    struct Case {
        const char* what;
        std::string secret;
        bool copy_fails;
        std::vector<std::optional<Focus>> answers;
        DeliveryOutcome outcome;
        bool left_in_clipboard;
        int getter_calls;
        std::optional<std::string> log;
    };
    // NotDelivered is kept for the empty secret, where no copy is tried. Once the copy has been
    // attempted the outcome is Unverified even without a key pressed, since the secret may already
    // have been on the clipboard.
    const Case cases[] = {
        {"empty secret", "", false, {window("7")}, DeliveryOutcome::NotDelivered, false, 0, std::nullopt},
        {"copy fails", "pw", true, {window("7")}, DeliveryOutcome::Unverified, false, 0, std::nullopt},
        {"focus moved after copy",
         "pw",
         false,
         {window("8")},
         DeliveryOutcome::Unverified,
         true,
         1,
         "paste_core: focus lost after copy"},
        {"getter fails after copy",
         "pw",
         false,
         {std::nullopt},
         DeliveryOutcome::Unverified,
         true,
         1,
         std::nullopt},
        {"focus moved before the chord",
         "pw",
         false,
         {window("7"), Focus{}},
         DeliveryOutcome::Unverified,
         true,
         2,
         "send_paste: focus lost before shortcut"},
        {"getter fails before the chord",
         "pw",
         false,
         {window("7"), std::nullopt},
         DeliveryOutcome::Unverified,
         true,
         2,
         std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        ScriptedFocus focus{c.answers};
        auto keyboard = rig.connect(focus.getter());
        ASSERT_TRUE(keyboard.has_value());
        const LogCapture logs({kKb});
        RecordingClipboard clipboard;
        clipboard.fail_copy = c.copy_fails;
        auto secret = bytes_of(c.secret);
        EXPECT_EQ(paste_core(*keyboard, clipboard, "7", false, secret), c.outcome) << c.what;
        EXPECT_EQ(clipboard.holding, c.left_in_clipboard) << c.what;
        // A failed copy is cleared at once, in case part of it went through. A copy that worked is
        // left in place even when the chord was not sent.
        EXPECT_EQ(clipboard.clears, c.copy_fails ? 1 : 0) << c.what;
        EXPECT_EQ(*focus.calls, c.getter_calls) << c.what;
        EXPECT_TRUE(rig.compositor.requests_after_keymap().empty()) << c.what;
        EXPECT_TRUE(all_zero(secret)) << c.what;
        if (c.log) {
            // Compares the whole log, not just its last line, so a stopped paste reports one
            // reason. A failing getter adds no line, as in typing.
            EXPECT_EQ(logs.of(kKb), std::vector<std::string>{*c.log}) << c.what;
        } else {
            EXPECT_TRUE(logs.of(kKb).empty()) << c.what;
        }
    }
}

TEST(Paste, SeatRemovedDuringTheChordStopsItAndKeepsTheClipboard) {
    WaylandScript script;
    // The hook runs as the double handles a key. Taking the seat away on the press of Ctrl means
    // that the round trip after that press is the first chance to notice it.
    script.after_key = [](CompositorDouble& c, std::uint32_t code, bool pressed) {
        if (code == kKeyLeftCtrl && pressed) c.remove_seat_global();
    };
    Rig rig(script);
    auto keyboard = rig.connect(ScriptedFocus{{window("7")}}.getter());
    ASSERT_TRUE(keyboard.has_value());
    RecordingClipboard clipboard;
    auto secret = bytes_of("pw");
    // Asks for the Ctrl+Shift+V chord, so the expected list also shows that Shift is not pressed
    // once the seat has gone.
    EXPECT_EQ(paste_core(*keyboard, clipboard, "7", true, secret), DeliveryOutcome::Unverified);
    // The paste stops with Ctrl still down and sends no release from here; that is left to the
    // keyboard's destruction, checked below.
    const std::vector<std::string> expected = {
        "zwp_virtual_keyboard_v1.key(0,29,1)",
        "zwp_virtual_keyboard_v1.modifiers(4,0,0,0)",
        "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests_after_keymap(), expected);
    EXPECT_TRUE(clipboard.holding);
    EXPECT_TRUE(all_zero(secret));

    // Dropping the keyboard lets Ctrl go before the keyboard itself goes:
    // Hyprland from 0.51 keeps a destroyed virtual keyboard's keys held.
    keyboard.reset();
    // The first three requests are those from before the reset. The destructor adds the release of
    // Ctrl, the cleared mask and a round trip, so that the compositor has handled the release
    // before the keyboard disappears.
    const std::vector<std::string> released = {
        "zwp_virtual_keyboard_v1.key(0,29,1)",          "zwp_virtual_keyboard_v1.modifiers(4,0,0,0)",
        "wl_display.sync(new)",                         "zwp_virtual_keyboard_v1.key(0,29,0)",
        "zwp_virtual_keyboard_v1.modifiers(0,0,0,0)",   "wl_display.sync(new)",
    };
    EXPECT_EQ(rig.compositor.requests_after_keymap(), released);
    EXPECT_TRUE(rig.compositor.keys_down().empty());
    EXPECT_EQ(rig.compositor.depressed_modifiers(), 0U);
}

// ---- autotype ----

bool any_key(const std::vector<std::string>& requests, std::uint32_t code) {
    // The prefix ends with the comma after the code, so 1 does not match 15. It leaves out the
    // last argument and so finds a press as well as a release.
    const std::string pressed = "zwp_virtual_keyboard_v1.key(0," + std::to_string(code) + ",";
    return std::any_of(requests.begin(), requests.end(),
                       [&](const std::string& request) { return request.starts_with(pressed); });
}

// The evdev code of Return, used to show that a sequence without an Enter step does not submit the
// form.
constexpr std::uint32_t kKeyReturn = 28;

TEST(Autotype, TypesLoginTabPasswordCheckingTheFocusBeforeEveryKey) {
    Rig rig;
    ScriptedFocus focus{{window("7")}};
    auto keyboard = rig.connect(focus.getter());
    ASSERT_TRUE(keyboard.has_value());
    AutotypeSequence sequence = login_tab("me", "Pw");
    EXPECT_EQ(autotype_with(*keyboard, "7", sequence), DeliveryOutcome::Delivered);
    EXPECT_EQ(rig.compositor.typed_text(), "me\tPw");
    // Login: once before typing and once per character; Tab: once;
    // password: again once before and once per character.
    EXPECT_EQ(*focus.calls, 3 + 1 + 3);
    const auto requests = rig.compositor.requests_after_keymap();
    // Tab is evdev key 15. As a key step it gets a round trip after the press and another after
    // the release, where a typed character gets one for both.
    const std::vector<std::string> tab = {"zwp_virtual_keyboard_v1.key(0,15,1)", "wl_display.sync(new)",
                                          "zwp_virtual_keyboard_v1.key(0,15,0)", "wl_display.sync(new)"};
    // Looks for the four requests as one unbroken run, so nothing may come between the press of
    // Tab and its release.
    EXPECT_NE(std::search(requests.begin(), requests.end(), tab.begin(), tab.end()), requests.end());
    EXPECT_FALSE(any_key(requests, kKeyReturn)) << "Return is never pressed";
    EXPECT_TRUE(rig.compositor.keys_down().empty());
    EXPECT_EQ(keyboard->modifiers(), 0U);
    EXPECT_TRUE(sequence.steps.empty()) << "every text dropped";
}

// An entry's own sequence: keys and pauses between the texts, and a
// one-time code made only when typing reaches it, each key after a focus
// check.
TEST(Autotype, TypesAnEntrysSequence) {
    Rig rig;
    ScriptedFocus focus{{window("7")}};
    auto keyboard = rig.connect(focus.getter());
    ASSERT_TRUE(keyboard.has_value());
    AutotypeSequence sequence = login_tab("me", "Pw");
    using Kind = AutotypeStep::Kind;
    sequence.steps.emplace_back().kind = Kind::Space;
    sequence.steps.emplace_back().kind = Kind::Pause;
    // Pauses count towards the total time but ask for no focus check, as the sum of calls below
    // shows.
    sequence.steps.back().pause = std::chrono::milliseconds(30);
    sequence.steps.emplace_back().kind = Kind::Code;
    sequence.steps.emplace_back().kind = Kind::Enter;
    std::size_t typed_before_code = 0;
    // Notes how much had been typed when the code was asked for. The lambda refers to locals of
    // this test, which is fine because the call below runs it before they go.
    sequence.code = [&rig, &typed_before_code]() -> std::optional<TimedCode> {
        typed_before_code = rig.compositor.typed_text().size();
        TimedCode made;
        made.code.append("123456");
        // A wait of its own, separate from the Pause step, that the sequence must also sit out.
        made.wait = std::chrono::milliseconds(20);
        return made;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(autotype_with(*keyboard, "7", sequence), DeliveryOutcome::Delivered);
    // A lower bound only: 30 ms for the pause plus 20 ms for the code's wait. A slow machine can
    // take longer without failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "the pause and the wait";
    // The double reports Enter as a carriage return, as it reports the Tab key as "\t".
    EXPECT_EQ(rig.compositor.typed_text(), "me\tPw 123456\r");
    EXPECT_EQ(typed_before_code, std::string("me\tPw ").size()) << "the code is made when it is reached";
    // Texts: once before and once per character; each key: once.
    EXPECT_EQ(*focus.calls, 3 + 1 + 3 + 1 + 7 + 1);
    EXPECT_TRUE(rig.compositor.keys_down().empty());
    // The callback is dropped along with the steps, so no further code can be made from a finished
    // sequence.
    EXPECT_TRUE(sequence.steps.empty() && !sequence.code);
}

TEST(Autotype, TypedOutcomes) {
    struct Case {
        const char* what;
        std::string login;
        std::string password;
        std::vector<std::optional<Focus>> answers;
        DeliveryOutcome outcome;
        std::string typed;
    };
    // For "me" the answers 1 to 3 cover the login, 4 the Tab, 5 the start of the password, 6 the p
    // and 7 the w. An 8 in seventh place therefore leaves "me\tp". The texts are checked before
    // the first key: a password that cannot be typed keeps the login from being typed too.
    const Case cases[] = {
        {"focus elsewhere before the login", "me", "pw", {window("8")}, DeliveryOutcome::NotDelivered, ""},
        {"focus moves after the login, before Tab",
         "me",
         "pw",
         {window("7"), window("7"), window("7"), window("8")},
         DeliveryOutcome::Unverified,
         "me"},
        {"getter fails before Tab",
         "me",
         "pw",
         {window("7"), window("7"), window("7"), std::nullopt},
         DeliveryOutcome::Unverified,
         "me"},
        {"focus moves after Tab, before the password",
         "me",
         "pw",
         {window("7"), window("7"), window("7"), window("7"), window("8")},
         DeliveryOutcome::Unverified,
         "me\t"},
        {"focus moves inside the password",
         "me",
         "pw",
         {window("7"), window("7"), window("7"), window("7"), window("7"), window("7"), window("8")},
         DeliveryOutcome::Unverified,
         "me\tp"},
        {"login not typable", "m\xc3\xa9", "pw", {window("7")}, DeliveryOutcome::NotDelivered, ""},
        {"password not typable", "me", "p\tw", {window("7")}, DeliveryOutcome::NotDelivered, ""},
        {"empty login", "", "pw", {window("7")}, DeliveryOutcome::NotDelivered, ""},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto keyboard = rig.connect(ScriptedFocus{c.answers}.getter());
        ASSERT_TRUE(keyboard.has_value());
        const LogCapture logs({kKb});
        AutotypeSequence sequence = login_tab(c.login, c.password);
        EXPECT_EQ(autotype_with(*keyboard, "7", sequence), c.outcome) << c.what;
        EXPECT_EQ(rig.compositor.typed_text(), c.typed) << c.what;
        EXPECT_TRUE(rig.compositor.keys_down().empty()) << c.what;
        // The Tab key must appear among the requests exactly when the expected text contains a
        // tab, so a Tab that was sent but typed nothing would be noticed.
        EXPECT_EQ(any_key(rig.compositor.requests_after_keymap(), kKeyTab), c.typed.find('\t') != std::string::npos)
            << c.what;
        EXPECT_TRUE(sequence.steps.empty()) << c.what;
    }
    // The stop between login and password says so.
    Rig rig;
    auto keyboard = rig.connect(ScriptedFocus{{window("7"), window("7"), window("7"), window("8")}}.getter());
    ASSERT_TRUE(keyboard.has_value());
    const LogCapture logs({kKb});
    AutotypeSequence sequence = login_tab("me", "pw");
    EXPECT_EQ(autotype_with(*keyboard, "7", sequence), DeliveryOutcome::Unverified);
    const auto lines = logs.of(kKb);
    // Key 15 in the message is Tab. The line differs from the one send_keys writes, so the log
    // shows that the stop came at a key step and not inside a text.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "autotype: focus lost before key 15 (want 7)"), lines.end());
}

// A single-use login copy whose read the test decides; every step lands in
// one journal with the keys the compositor has seen by then.
struct Journal {
    std::vector<std::string> steps;
    // Has to be set before the first note(), which reads the request count through it.
    const CompositorDouble* compositor = nullptr;
    void note(const std::string& step) {
        // Stamps the step with the number of requests so far, for example "login copy me after 0
        // requests". This turns the order of clipboard steps and key presses, which happen in two
        // different doubles, into something a test can compare.
        steps.push_back(step + " after " + std::to_string(compositor->requests_after_keymap().size()) + " requests");
    }
};

class ScriptedLoginCopy final : public FetchedClipboard {
public:
    explicit ScriptedLoginCopy(Journal& journal) : journal_(journal) {}
    // The answer that wait_fetched gives, which stands for whether anyone read the copy.
    bool read = true;
    bool fail_copy = false;
    CopyOutcome copy(std::span<const std::uint8_t> secret) override {
        journal_.note("login copy " + std::string(secret.begin(), secret.end()));
        // The step is noted before the result is chosen, so a failed copy shows up in the journal
        // as well.
        return fail_copy ? CopyOutcome::Failed : CopyOutcome::Copied;
    }
    void clear() override { journal_.note("login withdrawn"); }
    // Returns at once instead of waiting for the limit. The limit is written to the journal, so
    // tests can check an 8000 ms wait without spending it.
    bool wait_fetched(std::chrono::milliseconds limit) override {
        journal_.note("login read? " + std::to_string(limit.count()) + " ms");
        return read;
    }

private:
    // Held by reference, so the journal must outlive the copy; the tests declare it first.
    Journal& journal_;
};

// However the login's copy ends, read (by the window or by a clipboard
// manager, which cannot be told apart) or not, the password is left out:
// no Tab, no second chord.
TEST(Autotype, PastesTheLoginAloneAndCallsItUnverified) {
    Rig rig;
    ScriptedFocus focus{{window("7")}};
    auto keyboard = rig.connect(focus.getter());
    ASSERT_TRUE(keyboard.has_value());
    Journal journal{{}, &rig.compositor};
    ScriptedLoginCopy login_copy(journal);
    AutotypeSequence sequence = login_tab("me", "pw");
    // Passes a limit other than kLoginReadLimit to show that the argument reaches wait_fetched
    // unchanged.
    EXPECT_EQ(autotype_paste(*keyboard, login_copy, std::chrono::milliseconds(1500), "7", false, sequence),
              DeliveryOutcome::Unverified);
    // A chord is ten requests (two keys with modifiers and round trips).
    // The login stays on offer after the chord: the window may read it late.
    const std::vector<std::string> expected = {"login copy me after 0 requests",
                                               "login read? 1500 ms after 10 requests"};
    EXPECT_EQ(journal.steps, expected);
    const auto requests = rig.compositor.requests_after_keymap();
    // Counted after the call has returned, this rules out requests sent after the wait, when the
    // journal takes no more notes.
    EXPECT_EQ(requests.size(), 10U);
    EXPECT_FALSE(any_key(requests, kKeyTab));
    EXPECT_FALSE(any_key(requests, kKeyReturn));
    // The paste's two focus checks, none for a Tab.
    EXPECT_EQ(*focus.calls, 2);
    EXPECT_TRUE(sequence.steps.empty());
}

// Each row gives the clipboard steps in order and the total of requests. Ten means that the chord
// went out, zero that it did not.
TEST(Autotype, PasteOutcomes) {
    struct Case {
        const char* what;
        std::vector<std::optional<Focus>> answers;
        bool read;
        bool fail_copy;
        DeliveryOutcome outcome;
        std::vector<std::string> steps;  // without the request counts
        std::size_t requests;
    };
    // The copy is withdrawn when no chord follows it and stays on offer when one does. Whether it
    // was read makes no difference to the outcome here, because the password is still withheld. A
    // failed copy gives NotDelivered, where paste_core on its own reports Unverified.
    const Case cases[] = {
        {"the login is never read",
         {window("7")},
         false,
         false,
         DeliveryOutcome::Unverified,
         {"login copy me", "login read? 8000 ms"},
         10},
        {"the login is read, by the window or a clipboard manager",
         {window("7"), window("7"), window("7")},
         true,
         false,
         DeliveryOutcome::Unverified,
         {"login copy me", "login read? 8000 ms"},
         10},
        {"focus elsewhere before the login's chord",
         {window("8")},
         true,
         false,
         DeliveryOutcome::Unverified,
         {"login copy me", "login withdrawn"},
         0},
        // Nothing reached the clipboard and no key was sent.
        {"the login cannot be copied",
         {window("7")},
         true,
         true,
         DeliveryOutcome::NotDelivered,
         {"login copy me", "login withdrawn"},
         0},
    };
    for (const auto& c : cases) {
        Rig rig;
        auto keyboard = rig.connect(ScriptedFocus{c.answers}.getter());
        ASSERT_TRUE(keyboard.has_value());
        Journal journal{{}, &rig.compositor};
        ScriptedLoginCopy login_copy(journal);
        login_copy.read = c.read;
        login_copy.fail_copy = c.fail_copy;
        AutotypeSequence sequence = login_tab("me", "pw");
        EXPECT_EQ(autotype_paste(*keyboard, login_copy, kLoginReadLimit, "7", false, sequence), c.outcome)
            << c.what;
        std::vector<std::string> steps;
        // Cuts the request count off each note, so "login copy me after 0 requests" becomes "login
        // copy me" and can be compared with the table.
        for (const auto& step : journal.steps) steps.push_back(step.substr(0, step.find(" after ")));
        EXPECT_EQ(steps, c.steps) << c.what;
        EXPECT_EQ(rig.compositor.requests_after_keymap().size(), c.requests) << c.what;
        EXPECT_FALSE(any_key(rig.compositor.requests_after_keymap(), kKeyTab)) << c.what;
        EXPECT_TRUE(rig.compositor.keys_down().empty()) << c.what;
        EXPECT_TRUE(sequence.steps.empty()) << c.what;
    }
}

// The paste presses the keys before the first text, pastes that text and
// withholds the rest; a lone text is delivered once it was read.
TEST(Autotype, PastesUpToTheFirstText) {
    using Kind = AutotypeStep::Kind;
    // The two rounds differ in whether an Enter step follows the text, which decides whether
    // anything had to be left out.
    for (const bool alone : {false, true}) {
        Rig rig;
        auto keyboard = rig.connect(ScriptedFocus{{window("7")}}.getter());
        ASSERT_TRUE(keyboard.has_value());
        Journal journal{{}, &rig.compositor};
        // Its read flag keeps the default of true, without which the lone text could not count as
        // read.
        ScriptedLoginCopy text_copy(journal);
        AutotypeSequence sequence;
        sequence.steps.emplace_back().kind = Kind::Tab;
        // Sets no kind: a step is a text unless told otherwise.
        sequence.steps.emplace_back().text.append("me");
        if (!alone) sequence.steps.emplace_back().kind = Kind::Enter;
        EXPECT_EQ(autotype_paste(*keyboard, text_copy, kLoginReadLimit, "7", false, sequence),
                  alone ? DeliveryOutcome::Delivered : DeliveryOutcome::Unverified);
        // Tab is four requests (two events and their round trips).
        const std::vector<std::string> expected = {"login copy me after 4 requests",
                                                   "login read? 8000 ms after 14 requests"};
        // The Tab's 4 requests come before the copy, and the chord's 10 bring the count to 14 at
        // the wait. The text is put on the clipboard only when its turn comes, after the keys
        // before it.
        EXPECT_EQ(journal.steps, expected) << alone;
        EXPECT_TRUE(any_key(rig.compositor.requests_after_keymap(), kKeyTab));
        EXPECT_FALSE(any_key(rig.compositor.requests_after_keymap(), kKeyReturn)) << "withheld after the text";
    }
}

}  // namespace
}  // namespace quillet
