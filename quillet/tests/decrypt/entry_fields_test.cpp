// Fields of an entry: the parse (keys, blanks, case, duplicates, CRLF
// lines, missing parts), the picker's item list, and the extraction of one
// item into a SecretBuffer of its own.
#include "entry_fields.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillet {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Fills a SecretBuffer through append, because extract_item takes its plaintext in that form,
// while parse_entry is handed plain strings in the tests below.
SecretBuffer buffer_of(std::string_view text) {
    SecretBuffer buffer;
    buffer.append(text);
    return buffer;
}

// The steps of an autotype: texts as they are, the rest in brackets.
std::string steps_of(const AutotypeSequence& sequence) {
    std::string out;
    for (const AutotypeStep& step : sequence.steps) {
        // The bar goes in front of a step once out holds something, so none stands at either end:
        // Text alice, Tab, Text s3cret come out as "alice|<tab>|s3cret".
        if (!out.empty()) out += "|";
        // There is no default label, so a kind added to AutotypeStep would show up as a bare bar
        // until it gets a case here.
        switch (step.kind) {
            case AutotypeStep::Kind::Text: out += step.text.view(); break;
            case AutotypeStep::Kind::Tab: out += "<tab>"; break;
            case AutotypeStep::Kind::Space: out += "<space>"; break;
            case AutotypeStep::Kind::Enter: out += "<enter>"; break;
            // The count is printed as it is stored, without a unit: a plain ":delay" reads "<pause
            // 1000>" and ":delay=250" reads "<pause 250>".
            case AutotypeStep::Kind::Pause: out += "<pause " + std::to_string(step.pause.count()) + ">"; break;
            // Only a marker is written. The digits do not exist yet at this point, since the
            // sequence's code callable makes them later, so the expected strings do not depend on
            // the clock.
            case AutotypeStep::Kind::Code: out += "<code>"; break;
        }
    }
    return out;
}

// "key=value" for each field, in order; the login as "@key".
std::vector<std::string> describe(const EntryLayout& layout) {
    std::vector<std::string> out;
    for (const EntryField& field : layout.fields)
        out.push_back(std::string(field.key) + "=" + std::string(field.value));
    // The login is an index into fields, not a copy, so its field shows up twice: once as
    // "key=value" in its own place and once more as "@key" at the very end. Without a login the
    // list has no "@" element.
    if (layout.login) out.push_back("@" + std::string(layout.fields[*layout.login].key));
    return out;
}

// Runs parse_entry over a table and compares its three results separately: the password, the
// fields together with the login through describe, and the one-time code URI.
TEST(EntryFields, Parse) {
    struct Row {
        const char* what;
        std::string plaintext;
        std::optional<std::string> password;
        std::vector<std::string> fields;  // as `describe` gives them
        std::optional<std::string> otp;
    };
    // Two rows traced: " \tLogin \t: a b " loses the blanks on both sides of the key, but its
    // value starts right after ": " and runs to the line feed, giving "Login=a b " with the last
    // blank kept. With email, user and username present and no login key, username is preferred
    // although it comes last in the entry. In the row with "\xff", the colon ends the hex escape;
    // a hex digit in its place would be read as part of it.
    const std::vector<Row> rows{
        {"first line only", "pw\n", "pw", {}, {}},
        {"a field", "pw\nuser: alice\n", "pw", {"user=alice", "@user"}, {}},
        {"last line without line feed", "pw\nurl: https://x", "pw", {"url=https://x"}, {}},
        {"line 1 is never a field", "user: pw\n", "user: pw", {}, {}},
        {"blanks around the key are trimmed, the value kept",
         "pw\n \tLogin \t: a b \n",
         "pw",
         {"Login=a b ", "@Login"},
         {}},
        {"the key ends at the first \": \"", "pw\nnote: a: b\n", "pw", {"note=a: b"}, {}},
        {"no blank after the colon: no field", "pw\nuser:alice\nurl: u\n", "pw", {"url=u"}, {}},
        {"empty key: no field", "pw\n: alice\n \t: bob\n", "pw", {}, {}},
        {"empty value is a field", "pw\npin: \n", "pw", {"pin="}, {}},
        {"first line with a key wins, any case", "pw\nPIN: 1\npin: 2\nPin: 3\n", "pw", {"PIN=1"}, {}},
        {"login preference: login, username, user, email",
         "pw\nemail: e\nuser: u\nusername: n\n",
         "pw",
         {"email=e", "user=u", "username=n", "@username"},
         {}},
        {"email alone", "pw\nEMAIL: e@x\n", "pw", {"EMAIL=e@x", "@EMAIL"}, {}},
        {"CRLF lines",
         "pw\r\nuser: alice\r\npin: 12\r\n",
         std::nullopt,
         {"user=alice", "pin=12", "@user"},
         {}},
        {"a carriage return inside a value: no field", "pw\nuser: a\rb\nurl: u\n", "pw", {"url=u"}, {}},
        {"empty first line", "\nuser: alice\n", std::nullopt, {"user=alice", "@user"}, {}},
        {"no line feed at all", "pw", std::nullopt, {}, {}},
        {"blank lines and plain text are skipped",
         "pw\n\nsome notes\n\nuser: a\n",
         "pw",
         {"user=a", "@user"},
         {}},
        {"the first otpauth line wins, CRLF stripped",
         "pw\notpauth://totp/a?secret=MZXW6\r\notpauth://totp/b\n",
         "pw",
         {},
         "otpauth://totp/a?secret=MZXW6"},
        {"an otpauth line is no field even with \": \"",
         "pw\notpauth://totp/A: b?secret=MZXW6\n",
         "pw",
         {},
         "otpauth://totp/A: b?secret=MZXW6"},
        {"an otpauth: key is a field",
         "pw\notpauth: otpauth://totp/x?secret=MZXW6\n",
         "pw",
         {"otpauth=otpauth://totp/x?secret=MZXW6"},
         {}},
        {"a key that is not UTF-8: no field", "pw\n\xff: v\nok: w\n", "pw", {"ok=w"}, {}},
        // A code-only entry: the URI on line 1 is the one-time code, never
        // the password, with or without a line feed or a CR before it.
        {"a URI alone on line 1",
         "otpauth://totp/Mail?secret=MZXW6\n",
         std::nullopt,
         {},
         "otpauth://totp/Mail?secret=MZXW6"},
        {"a URI alone, no line feed",
         "otpauth://totp/Mail?secret=MZXW6",
         std::nullopt,
         {},
         "otpauth://totp/Mail?secret=MZXW6"},
        {"a URI on line 1 with CRLF",
         "otpauth://totp/Mail?secret=MZXW6\r\nuser: a\r\n",
         std::nullopt,
         {"user=a", "@user"},
         "otpauth://totp/Mail?secret=MZXW6"},
        {"line 1's URI wins over a later one",
         "otpauth://totp/a?secret=MZXW6\notpauth://totp/b?secret=MFRGG\n",
         std::nullopt,
         {},
         "otpauth://totp/a?secret=MZXW6"},
        {"a counter-based URI on line 1 is no password either",
         "otpauth://hotp/a?secret=MZXW6&counter=1\n",
         std::nullopt,
         {},
         "otpauth://hotp/a?secret=MZXW6&counter=1"},
        {"a password that only mentions otpauth is one", "my otpauth://x\n", "my otpauth://x", {}, {}},
    };
    // The checks are EXPECT, so one wrong row does not hide the others, and each prints the row's
    // what to tell them apart.
    for (const Row& row : rows) {
        const EntryLayout layout = parse_entry(row.plaintext);
        EXPECT_EQ(layout.password, row.password) << row.what;
        // One comparison covers the keys, the values, their order in the entry and which field was
        // picked as the login.
        EXPECT_EQ(describe(layout), row.fields) << row.what;
        EXPECT_EQ(layout.otp_uri, row.otp) << row.what;
    }
}

// Checks the labels and their order over several entries first, then the choices behind the labels
// for one entry, since a label alone does not show what would be passed on to extract_item.
TEST(EntryFields, ItemList) {
    // Runs a plaintext through parse_entry and entry_items and keeps only the labels, in list
    // order.
    const auto labels = [](std::string_view plaintext) {
        std::vector<std::string> out;
        for (const EntryItem& item : entry_items(parse_entry(plaintext))) out.push_back(item.label);
        return out;
    };
    using Labels = std::vector<std::string>;
    EXPECT_EQ(labels("pw\n"), (Labels{"password"}));
    // The fixed items come first and the remaining fields follow in entry order, so the code
    // precedes url although its line comes after it. "User" is the login here and is listed under
    // "login", not under its own key.
    EXPECT_EQ(labels("pw\nurl: u\nUser: a\notpauth://totp/x?secret=MZXW6\npin: 1\n"),
              (Labels{"password", "login", "autotype", "one-time code", "url", "pin"}));
    // The login's own key is not listed again; the other login keys are.
    EXPECT_EQ(labels("pw\nemail: e\nlogin: l\n"), (Labels{"password", "login", "autotype", "email"}));
    // No usable password: no password and no autotype.
    EXPECT_EQ(labels("pw\r\nuser: a\r\n"), (Labels{"login"}));
    // An empty first line and nothing else leaves no item at all, so the list can be empty.
    EXPECT_EQ(labels("\n"), (Labels{}));
    // An autotype line is the autotype's, no item of its own, and makes the
    // autotype item exist without a login.
    EXPECT_EQ(labels("pw\nAutoType: pass :enter\npin: 1\n"), (Labels{"password", "autotype", "pin"}));
    // A login and an autotype line together still make a single autotype item.
    EXPECT_EQ(labels("pw\nuser: a\nautotype: user :tab pass\n"), (Labels{"password", "login", "autotype"}));
    // A code-only entry offers its code and nothing that would hand out the URI.
    EXPECT_EQ(labels("otpauth://totp/Mail?secret=MZXW6\n"), (Labels{"one-time code"}));
    EXPECT_EQ(labels("otpauth://totp/Mail?secret=MZXW6\nuser: a\n"), (Labels{"login", "one-time code"}));

    // The layout is a temporary that is gone once this statement ends, so the items have to stand
    // without it.
    const auto items = entry_items(parse_entry("pw\nuser: a\nPin : 1\n"));
    // An assertion, because the lines below index the first four elements and must not run on a
    // shorter list.
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].choice, (ItemChoice{ItemKind::Password, {}}));
    EXPECT_EQ(items[1].choice, (ItemChoice{ItemKind::Login, {}}));
    EXPECT_EQ(items[2].choice, (ItemChoice{ItemKind::Autotype, {}}));
    // Only a Field choice carries a name: the key in the entry's own case with its blanks trimmed,
    // so "Pin : 1" gives "Pin". For the other kinds the name stays empty.
    EXPECT_EQ(items[3].choice, (ItemChoice{ItemKind::Field, "Pin"}));
}

TEST(EntryFields, ExtractsTheChosenItemOnly) {
    // Kept as a string next to the buffer made from it, so that the end of the test can compare
    // the two.
    const std::string entry =
        "s3cret\nurl: https://x\nUsername: alice\npin: 0042\n"
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8\n";
    const SecretBuffer plaintext = buffer_of(entry);
    // The URI names no period, so the usual 30 seconds apply: 59 / 30 = 1, and counter 1 with this
    // secret and digits=8 gives 94287082. Another time in a different step would need another
    // expected code.
    const auto now = std::chrono::sys_seconds(seconds(59));
    struct Row {
        ItemChoice choice;
        std::string secret;
        std::string steps;
    };
    // Field names are matched without regard to case or outer blanks: "PIN" finds pin and " url "
    // finds url. "username" is found by name too, although it is the login. Without an autotype
    // line the steps are login, tab, password, and the secret beside them is the password. The
    // other kinds have no steps.
    const std::vector<Row> rows{
        {{ItemKind::Password, {}}, "s3cret", ""},
        {{ItemKind::Login, {}}, "alice", ""},
        {{ItemKind::Autotype, {}}, "s3cret", "alice|<tab>|s3cret"},
        {{ItemKind::OneTimeCode, {}}, "94287082", ""},
        {{ItemKind::Field, "PIN"}, "0042", ""},
        {{ItemKind::Field, " url "}, "https://x", ""},
        {{ItemKind::Field, "username"}, "alice", ""},
    };
    for (const Row& row : rows) {
        auto item = extract_item(plaintext, row.choice, now, "web/x");
        // Stops the test here on a refusal, because the lines below dereference item.
        ASSERT_TRUE(item.has_value()) << row.secret;
        EXPECT_EQ(item->secret.view(), row.secret);
        EXPECT_EQ(steps_of(item->autotype), row.steps);
        // Each item has an allocation of its own, apart from the plaintext.
        EXPECT_NE(item->secret.data(), plaintext.data());
    }
    // Checked after all rows have run on the same buffer, so an extraction that cut or wiped its
    // input would show here.
    EXPECT_EQ(plaintext.view(), entry) << "the plaintext is left to its owner";
}

// An entry whose only line is its URI gives its code, and refuses the
// password and autotype, whose password would be the URI and so the key.
TEST(EntryFields, CodeOnlyEntry) {
    const auto now = std::chrono::sys_seconds(seconds(59));
    // Both entries must give the same code. The second has percent-encoded blanks inside the
    // secret, a blank before the carriage return, and a login on the next line. The elements are
    // string literals, each turned into a std::string for its turn.
    for (const std::string entry :
         {"otpauth://totp/Mail?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8\n",
          "otpauth://totp/Mail?secret=GEZD%20GNBV%20GY3T%20QOJQ%20GEZD%20GNBV%20GY3T%20QOJQ"
          "&digits=8 \r\nuser: alice\r\n"}) {
        const SecretBuffer plaintext = buffer_of(entry);
        auto code = extract_item(plaintext, {ItemKind::OneTimeCode, {}}, now, "mail");
        ASSERT_TRUE(code.has_value()) << entry;
        EXPECT_EQ(code->secret.view(), "94287082");
        for (const ItemKind kind : {ItemKind::Password, ItemKind::Autotype}) {
            auto item = extract_item(plaintext, {kind, {}}, now, "mail");
            ASSERT_FALSE(item.has_value()) << entry;
            // The login is looked for before the password. The first entry has neither, so its
            // autotype is refused with NoLogin; the second has a user, so its autotype gets as far
            // as the password and gives PasswordUnusable. The password item gives PasswordUnusable
            // for both.
            EXPECT_EQ(item.error(), kind == ItemKind::Autotype && entry.find("user") == std::string::npos
                                        ? ItemError::NoLogin
                                        : ItemError::PasswordUnusable);
        }
    }
}

// One refusal per row, each with its own error, so that a caller can tell a missing part from an
// empty or malformed one.
TEST(EntryFields, RefusesWhatTheEntryLacks) {
    const auto now = std::chrono::sys_seconds(seconds(1'700'000'000));
    struct Row {
        std::string plaintext;
        ItemChoice choice;
        ItemError error;
    };
    // A missing key gives NoField, while a key with nothing after it gives EmptyValue. In "login:
    // " followed by "user: a" the empty login is still the preferred one, with no fallback to
    // user, hence EmptyValue. In "secret=M1" the digit 1 is outside the base32 alphabet.
    const std::vector<Row> rows{
        {"pw\r\nuser: a\r\n", {ItemKind::Password, {}}, ItemError::PasswordUnusable},
        {"pw\r\nuser: a\r\n", {ItemKind::Autotype, {}}, ItemError::PasswordUnusable},
        {"pw\nurl: u\n", {ItemKind::Login, {}}, ItemError::NoLogin},
        {"pw\nurl: u\n", {ItemKind::Autotype, {}}, ItemError::NoLogin},
        {"pw\nlogin: \nuser: a\n", {ItemKind::Autotype, {}}, ItemError::EmptyValue},
        {"pw\nurl: u\n", {ItemKind::OneTimeCode, {}}, ItemError::NoOneTimeCode},
        {"pw\nurl: u\n", {ItemKind::Field, "pin"}, ItemError::NoField},
        {"pw\npin: \n", {ItemKind::Field, "pin"}, ItemError::EmptyValue},
        {"pw\notpauth://hotp/x?secret=MZXW6&counter=1\n",
         {ItemKind::OneTimeCode, {}},
         ItemError::CounterBasedCode},
        {"pw\notpauth://totp/x\n", {ItemKind::OneTimeCode, {}}, ItemError::MissingCodeSecret},
        {"pw\notpauth://totp/x?secret=M1\n", {ItemKind::OneTimeCode, {}}, ItemError::BadCodeSecret},
        {"pw\notpauth://totp/x?secret=MZXW6&algorithm=MD5\n",
         {ItemKind::OneTimeCode, {}},
         ItemError::UnknownCodeAlgorithm},
        {"pw\notpauth://totp/x?secret=MZXW6&digits=10\n",
         {ItemKind::OneTimeCode, {}},
         ItemError::BadCodeDigits},
        {"pw\notpauth://totp/x?secret=MZXW6&period=0\n",
         {ItemKind::OneTimeCode, {}},
         ItemError::BadCodePeriod},
        {"pw\notpauth://totpx\n", {ItemKind::OneTimeCode, {}}, ItemError::MalformedCodeUri},
    };
    for (const Row& row : rows) {
        const auto item = extract_item(buffer_of(row.plaintext), row.choice, now, "mail");
        // error() may only be called on a result that holds no value, so the test must stop here
        // if the item was extracted.
        ASSERT_FALSE(item.has_value()) << row.plaintext;
        EXPECT_EQ(item.error(), row.error) << row.plaintext;
    }
}

// An "autotype:" line, as the entries of other pickers' users write it:
// every token, in any spacing, fields by name in any case, and the entry
// name for path, basename and filename.
TEST(EntryFields, AutotypeLineSpellsOutTheSteps) {
    // Ends in a line feed, so the autotype line appended below becomes a line of its own.
    const std::string base =
        "s3cret\nUsername: alice\nemail: a@x\nPin: 0042\nurl: https://x\n"
        "otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&digits=8\n";
    const auto now = std::chrono::sys_seconds(seconds(59));
    struct Row {
        std::string line;
        std::string steps;
    };
    // "user" stands for the login, alice, while "email" is looked up by its key. From the entry
    // name web/mail/work, path gives the whole name, and basename and filename give what follows
    // the last slash. A delay of 0 is kept as a step, and a line with no text at all, such as
    // ":enter", is valid.
    const std::vector<Row> rows{
        {"user :tab pass :enter", "alice|<tab>|s3cret|<enter>"},
        {"  email\t:tab  password  ", "a@x|<tab>|s3cret"},
        {"PIN :space pin :delay url", "0042|<space>|0042|<pause 1000>|https://x"},
        {":delay=250 :delay=0 user", "<pause 250>|<pause 0>|alice"},
        {"path :tab basename :tab filename", "web/mail/work|<tab>|work|<tab>|work"},
        {"user :tab pass :tab :otp :enter", "alice|<tab>|s3cret|<tab>|<code>|<enter>"},
        {":enter", "<enter>"},
    };
    for (const Row& row : rows) {
        const SecretBuffer plaintext = buffer_of(base + "autotype: " + row.line + "\n");
        auto item = extract_item(plaintext, {ItemKind::Autotype, {}}, now, "web/mail/work");
        // The streamed part is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value.
        ASSERT_TRUE(item.has_value()) << row.line << ": " << static_cast<int>(item.error().error);
        EXPECT_EQ(steps_of(item->autotype), row.steps) << row.line;
        // The clipboard's share of an autotype is the password.
        EXPECT_EQ(item->secret.view(), "s3cret");
        // The code callable is set exactly when the line has ":otp"; otherwise it is empty and
        // must not be called.
        EXPECT_EQ(static_cast<bool>(item->autotype.code), row.line.find(":otp") != std::string::npos);
    }

    // The code is made when the delivery reaches it, for the time then.
    const SecretBuffer plaintext = buffer_of(base + "autotype: :otp\n");
    auto item = extract_item(plaintext, {ItemKind::Autotype, {}}, now, "web/mail/work");
    ASSERT_TRUE(item.has_value());
    std::optional<TimedCode> code = item->autotype.code();
    ASSERT_TRUE(code.has_value());
    // code() takes no time, so now does not reach it and the digits cannot be foretold. Only their
    // number is checked, which follows from digits=8.
    EXPECT_EQ(code->code.size(), 8u);

    // An entry with no password of its own can still autotype its line;
    // the clipboard then gets nothing.
    auto no_password = extract_item(buffer_of("\nuser: bob\nautotype: user :enter\n"), {ItemKind::Autotype, {}},
                                    now, "x");
    // The line asks for user and :enter only, both of which can be filled, so the missing password
    // is no ground for refusal. A line with "pass" would be refused, as a row of the next test
    // shows.
    ASSERT_TRUE(no_password.has_value());
    EXPECT_EQ(steps_of(no_password->autotype), "bob|<enter>");
    EXPECT_TRUE(no_password->secret.empty());
}

// Any word the entry cannot fill refuses the whole autotype and names the
// word: typing nothing in its place would send a wrong form.
TEST(EntryFields, AutotypeLineRefusesWhatItCannotFill) {
    const auto now = std::chrono::sys_seconds(seconds(1'700'000'000));
    struct Row {
        std::string plaintext;
        ItemRefusal refusal;
    };
    // A missing pin and an empty pin give the same AutotypeNoValue. Words starting with a colon
    // must be known exactly, so ":tabb" is unknown, whereas a plain word is taken as a field name.
    // A delay needs plain digits: nothing, "1s" and "-5" are refused, as is 60001, and a number
    // too long for an integer is refused instead of wrapping round. A blank line has no word to
    // name.
    const std::vector<Row> rows{
        {"pw\nuser: a\nautotype: user :tab pin :enter\n", {ItemError::AutotypeNoValue, "pin"}},
        {"pw\nuser: a\npin: \nautotype: user pin\n", {ItemError::AutotypeNoValue, "pin"}},
        {"pw\nurl: u\nautotype: user :tab pass\n", {ItemError::AutotypeNoValue, "user"}},
        {"pw\r\nuser: a\nautotype: user :tab pass\n", {ItemError::AutotypeNoValue, "pass"}},
        {"pw\nuser: a\nautotype: user :otp\n", {ItemError::AutotypeNoValue, ":otp"}},
        {"pw\nuser: a\notpauth://hotp/x?secret=MZXW6&counter=1\nautotype: :otp\n",
         {ItemError::CounterBasedCode, ":otp"}},
        {"pw\nuser: a\nautotype: user :tabb pass\n", {ItemError::AutotypeUnknownWord, ":tabb"}},
        {"pw\nuser: a\nautotype: :delay=\n", {ItemError::AutotypeUnknownWord, ":delay="}},
        {"pw\nuser: a\nautotype: :delay=1s\n", {ItemError::AutotypeUnknownWord, ":delay=1s"}},
        {"pw\nuser: a\nautotype: :delay=-5\n", {ItemError::AutotypeUnknownWord, ":delay=-5"}},
        {"pw\nuser: a\nautotype: :delay=60001\n", {ItemError::AutotypeUnknownWord, ":delay=60001"}},
        {"pw\nuser: a\nautotype: :delay=99999999999999999999999\n",
         {ItemError::AutotypeUnknownWord, ":delay=99999999999999999999999"}},
        {"pw\nuser: a\nautotype: \t \n", {ItemError::AutotypeEmptyLine}},
    };
    for (const Row& row : rows) {
        // The buffer is a temporary that is gone after this statement, yet the refused word is
        // read below, so the refusal must hold its own copy of it.
        const auto item = extract_item(buffer_of(row.plaintext), {ItemKind::Autotype, {}}, now, "mail");
        ASSERT_FALSE(item.has_value()) << row.plaintext;
        EXPECT_EQ(item.error(), row.refusal) << row.plaintext << " gave " << static_cast<int>(item.error().error)
                                             << " " << item.error().word;
    }
    // Without an entry name (none is known), path has nothing to type.
    EXPECT_EQ(extract_item(buffer_of("pw\nautotype: path\n"), {ItemKind::Autotype, {}}, now, "").error(),
              (ItemRefusal{ItemError::AutotypeNoValue, "path"}));
}

}  // namespace
}  // namespace quillet
