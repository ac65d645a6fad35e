/*
 * Reads index text into entries by handling the JSON library's parse events one at a time, without
 * building a document tree. parse_index_text feeds the bytes through an iterator that counts them,
 * and IndexReader checks each event against the state in expect_, which says what may come next. A
 * handler that returns false stops the parse, and its fault carries a line and column taken from
 * the byte count. The result is all or nothing: entries are handed over only after a complete
 * parse with version 1, otherwise the caller gets a warning and no entries.
 */
#include "index_json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vistrel {

namespace {

using json = nlohmann::json;

// Counts the bytes the JSON reader has consumed, so that faults found by the
// handler (which the reader knows nothing about) carry a line and column too.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Points to a counter outside the iterator, because the library works on its own copy of the
    // iterator and a count kept inside would be lost to the caller.
    std::size_t* consumed = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        ++*consumed;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& other) const { return at == other.at; }
};

std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    std::size_t line = 1;
    for (const char c : before) line += c == '\n' ? 1 : 0;
    const auto last_newline = before.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The order matters: seen_ and field_ use these indexes, key() treats index 1 as the id, and
// store_entry_string maps the others to members.
constexpr std::array<std::string_view, 6> entry_fields{"filename",   "id",  "alt",
                                                       "resolution", "url", "downloaded_at"};

// Reads the index shape: an object with "version" and "images", each image an
// object with six typed fields. Unknown keys are skipped; duplicate fields are faults.
class IndexReader {
public:
    // Keeps a view and a pointer only, so the text and the counter must outlive the reader.
    IndexReader(std::string_view text, const std::size_t* consumed) : text_(text), consumed_(consumed) {}

    IndexEntries entries;
    std::optional<std::uint64_t> version;
    std::optional<std::string> fault;

    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Every event except parse_error records whether its token was a number, which position()
    // needs to place a fault.
    bool null() {
        number_read_ = false;
        return scalar("null");
    }
    bool boolean(bool value) {
        number_read_ = false;
        return scalar(std::string("boolean `") + (value ? "true" : "false") + "`");
    }
    bool number_integer(number_integer_t value) {
        // A signed value that is not negative takes the unsigned path, so integer() gets an empty
        // value only for negative numbers.
        if (value >= 0) return number_unsigned(static_cast<number_unsigned_t>(value));
        number_read_ = true;
        return integer(std::nullopt, "integer `" + std::to_string(value) + "`");
    }
    bool number_unsigned(number_unsigned_t value) {
        number_read_ = true;
        return integer(value, "integer `" + std::to_string(value) + "`");
    }
    // No field accepts a float, so a version written as 1.0 is a fault. The library also reports
    // integers too large for 64 bits this way.
    bool number_float(number_float_t, const string_t& raw) {
        number_read_ = true;
        return scalar("floating point `" + raw + "`");
    }
    bool string(string_t& value) {
        number_read_ = false;
        if (skip_depth_ > 0 || skipping_scalar()) return true;
        switch (expect_) {
            case Expect::EntryString:
                store_entry_string(std::move(value));
                expect_ = Expect::EntryKey;
                return true;
            default:
                return wrong_type("string \"" + value + "\"");
        }
    }
    bool binary(binary_t&) {
        number_read_ = false;
        return scalar("bytes");
    }

    bool start_object(std::size_t) {
        number_read_ = false;
        // The first bracket of an unwanted value starts the depth count and nested ones raise it.
        // For [1,{}] the depth runs 1, 2, 1, 0, and at 0 the reader returns to resume_.
        if (skip_depth_ > 0 || expect_ == Expect::SkipValue) {
            ++skip_depth_;
            return true;
        }
        switch (expect_) {
            case Expect::Root:
                expect_ = Expect::TopKey;
                return true;
            case Expect::Images:
                expect_ = Expect::ImageKey;
                return true;
            case Expect::Entry:
                // Entry and flags are reset together, otherwise fields seen in the previous image
                // would hide ones missing here.
                current_ = IndexEntry{};
                seen_.fill(false);
                expect_ = Expect::EntryKey;
                return true;
            default:
                return wrong_type("map");
        }
    }
    bool end_object() {
        number_read_ = false;
        if (skip_depth_ > 0) return end_skipped();
        // The kind of key awaited tells which object is closing: an entry, the images map or the
        // root.
        switch (expect_) {
            case Expect::EntryKey: {
                for (std::size_t i = 0; i < entry_fields.size(); ++i) {
                    if (!seen_[i]) return fail("missing field `" + std::string(entry_fields[i]) + "`");
                }
                // Reached only when all six fields were seen. If an image key occurs twice, the
                // later entry replaces the earlier one.
                entries.insert_or_assign(std::move(current_key_), std::move(current_));
                expect_ = Expect::ImageKey;
                return true;
            }
            case Expect::ImageKey:
                expect_ = Expect::TopKey;
                return true;
            case Expect::TopKey:
                if (!version_seen_) return fail("missing field `version`");
                if (!images_seen_) return fail("missing field `images`");
                expect_ = Expect::Done;
                return true;
            default:
                return fail("unexpected end of object");
        }
    }
    bool start_array(std::size_t) {
        number_read_ = false;
        if (skip_depth_ > 0 || expect_ == Expect::SkipValue) {
            ++skip_depth_;
            return true;
        }
        // The index holds no arrays, so one is accepted only inside a skipped value.
        return wrong_type("sequence");
    }
    bool end_array() {
        number_read_ = false;
        return skip_depth_ > 0 ? end_skipped() : fail("unexpected end of sequence");
    }

    bool key(string_t& name) {
        number_read_ = false;
        if (skip_depth_ > 0) return true;
        switch (expect_) {
            case Expect::TopKey:
                if (name == "version") {
                    if (version_seen_) return fail("duplicate field `version`");
                    version_seen_ = true;
                    expect_ = Expect::Version;
                } else if (name == "images") {
                    if (images_seen_) return fail("duplicate field `images`");
                    images_seen_ = true;
                    expect_ = Expect::Images;
                } else {
                    // resume_ remembers which object the unknown key belongs to, so that reading
                    // goes on there after its value.
                    resume_ = Expect::TopKey;
                    expect_ = Expect::SkipValue;
                }
                return true;
            case Expect::ImageKey:
                current_key_ = std::move(name);
                expect_ = Expect::Entry;
                return true;
            case Expect::EntryKey:
                for (std::size_t i = 0; i < entry_fields.size(); ++i) {
                    if (name != entry_fields[i]) continue;
                    if (seen_[i]) return fail("duplicate field `" + name + "`");
                    seen_[i] = true;
                    field_ = i;
                    // Only the id is a number; the other five fields are strings, and field_ tells
                    // store_entry_string which one is due.
                    expect_ = i == 1 ? Expect::EntryId : Expect::EntryString;
                    return true;
                }
                resume_ = Expect::EntryKey;
                expect_ = Expect::SkipValue;
                return true;
            default:
                return fail("unexpected key");
        }
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
        // A fault already recorded by a handler is closer to the cause and is kept.
        if (fault) return false;
        // The JSON library words its syntax errors differently from one release
        // to the next; the faults a damaged index shows most (a file cut short,
        // something written after the index) are named in words of our own.
        std::string message;
        // This test comes before the one for the end of the text: with a single stray byte after
        // the index, the position has already reached the text's size and the fault would be named
        // as a cut-off file.
        if (expect_ == Expect::Done) {
            message = "trailing characters";
        } else if (position >= text_.size()) {
            message = "unexpected end of input";
        } else {
            // The library's text starts with an identifier and its own position.
            std::string_view text = error.what();
            if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
            message = text;
        }
        fault = std::move(message) + position_text(text_, position);
        return false;
    }

private:
    // The states follow the nesting. TopKey leads to Version or Images; Images opens ImageKey,
    // each image goes through Entry to EntryKey, and EntryId or EntryString return to EntryKey.
    // Closing an object goes back one level, and closing the root gives Done.
    enum class Expect : std::uint8_t {
        Root,
        TopKey,
        Version,
        Images,
        ImageKey,
        Entry,
        EntryKey,
        EntryId,
        EntryString,
        SkipValue,
        Done
    };

    // The reader looks one byte past a number before it reports it.
    std::size_t position() const {
        std::size_t at = *consumed_;
        // For "-5," the comma is already counted when the number is reported, so the position
        // steps back to just after the 5. If the number ends the text, the last byte is its own
        // digit and the position stays.
        if (number_read_ && at > 0 && at <= text_.size()) {
            const char last = text_[at - 1];
            const bool part_of_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                                        last == 'E' || last == '+' || last == '-';
            if (!part_of_number) --at;
        }
        return at;
    }

    // Returns false so that a handler can record the fault and stop the parse in one statement.
    bool fail(std::string description) {
        fault = std::move(description) + position_text(text_, position());
        return false;
    }

    // The expected type is worded from expect_, so this must run before the state moves on. A null
    // as version gives "invalid type: null, expected u32" and the position.
    bool wrong_type(const std::string& found) {
        const char* wanted = "a value";
        switch (expect_) {
            case Expect::Root:
                wanted = "struct IndexFile";
                break;
            case Expect::Version:
                wanted = "u32";
                break;
            case Expect::Images:
                wanted = "a map";
                break;
            case Expect::Entry:
                wanted = "struct IndexEntry";
                break;
            case Expect::EntryId:
                wanted = "u64";
                break;
            case Expect::EntryString:
                wanted = "a string";
                break;
            default:
                break;
        }
        return fail("invalid type: " + found + ", expected " + wanted);
    }

    // Not a pure test: a scalar is the whole skipped value, so this also moves the state on.
    // Callers check skip_depth_ first, because inside a skipped object or array the first scalar
    // would otherwise end the skip too early.
    bool skipping_scalar() {
        if (expect_ != Expect::SkipValue) return false;
        expect_ = resume_;
        return true;
    }

    bool end_skipped() {
        if (--skip_depth_ == 0) expect_ = resume_;
        return true;
    }

    bool scalar(const std::string& found) {
        if (skip_depth_ > 0 || skipping_scalar()) return true;
        return wrong_type(found);
    }

    bool integer(std::optional<std::uint64_t> value, const std::string& found) {
        if (skip_depth_ > 0 || skipping_scalar()) return true;
        if (expect_ == Expect::Version) {
            // An empty value stands for a negative number. 4294967295 is the largest version that
            // passes as u32; 4294967296 is a fault, though both fit the 64-bit type.
            if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
                return fail("invalid value: " + found + ", expected u32");
            }
            version = *value;
            expect_ = Expect::TopKey;
            return true;
        }
        if (expect_ == Expect::EntryId) {
            if (!value) return fail("invalid value: " + found + ", expected u64");
            current_.id = *value;
            expect_ = Expect::EntryKey;
            return true;
        }
        return wrong_type(found);
    }

    // Index 1, the id, never arrives here because key() sends it to EntryId, so the default case
    // is index 5.
    void store_entry_string(std::string value) {
        switch (field_) {
            case 0:
                current_.filename = std::move(value);
                break;
            case 2:
                current_.alt = std::move(value);
                break;
            case 3:
                current_.resolution = std::move(value);
                break;
            case 4:
                current_.url = std::move(value);
                break;
            default:
                current_.downloaded_at = std::move(value);
                break;
        }
    }

    std::string_view text_;
    const std::size_t* consumed_;
    Expect expect_ = Expect::Root;
    // The state to return to after a skipped value; it means something only while expect_ is
    // SkipValue.
    Expect resume_ = Expect::Root;
    // Open objects and arrays inside the value being skipped; 0 when none is open.
    std::size_t skip_depth_ = 0;
    bool version_seen_ = false;
    bool images_seen_ = false;
    bool number_read_ = false;
    std::string current_key_;
    IndexEntry current_;
    std::array<bool, entry_fields.size()> seen_{};
    std::size_t field_ = 0;
};

}  // namespace

IndexParse parse_index_text(std::string_view text) {
    std::size_t consumed = 0;
    IndexReader reader(text, &consumed);
    const CountingIterator first{text.data(), &consumed};
    const CountingIterator last{text.data() + text.size(), &consumed};
    IndexParse result;
    bool parsed = false;
    try {
        parsed = json::sax_parse(first, last, &reader);
    } catch (const std::exception& error) {
        // An exception that escapes the parse, such as one for lack of memory, becomes a fault
        // without a position.
        reader.fault = error.what();
    }
    if (!parsed || reader.fault) {
        result.warning =
            "Warning: corrupt index file (" + reader.fault.value_or("unreadable JSON") + "); starting fresh";
        return result;
    }
    // Any version but 1 discards entries that were read without a fault, and the warning names the
    // number found.
    if (reader.version != 1) {
        result.warning = "Warning: index version " + std::to_string(reader.version.value_or(0)) +
                         " does not match expected version 1; re-creating index";
        return result;
    }
    result.entries = std::move(reader.entries);
    return result;
}

}  // namespace vistrel
