// ASCII armor: the forms writers use (checksum or none, CRLF, armor headers,
// line lengths), the refusals (a wrong checksum, a missing tail line, text
// that is not base64, other block types), the size bound, and an armored
// fixture decrypted whole. The armor is built here with OpenSSL's base64
// encoder; the GnuPG tests check the reader against gpg's own armor.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support.hpp"

namespace openpgp::test {
namespace {

// Views the string's own storage without copying, so the string must outlive the span. A temporary
// passed inside a call is fine, since it lives until the end of the full expression.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string base64(std::span<const std::uint8_t> data) {
    // Four characters for each started group of three octets, plus one for the NUL that
    // EVP_EncodeBlock appends. For 4 octets that is 4 * (6 / 3) + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    // The returned count leaves out the NUL, so this trims it: 9 becomes 8 for a 4-octet input.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The checksum line of `data`: "=" and the base64 of its CRC-24.
std::string checksum_line(std::span<const std::uint8_t> data) {
    const std::uint32_t crc = detail::crc24(data);
    // Most significant octet first, as the armor checksum is written. Three octets encode to
    // exactly four characters with no padding, so the finished line has five characters.
    const std::uint8_t octets[3] = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                    static_cast<std::uint8_t>(crc)};
    return "=" + base64(octets);
}

// Describes how armor() lays out its text. Each builder returns a changed copy, so calls chain
// from a temporary, as in Form{}.crlf().no_checksum(), and the form they start from keeps its
// values.
struct Form {
    std::string eol = "\n";
    std::size_t width = 64;  // base64 characters per line, as gpg writes them
    bool checksum = true;
    std::string headers;  // lines before the blank line, each ending in `eol`

    Form crlf() const { return with(&Form::eol, std::string("\r\n")); }
    Form lines_of(std::size_t characters) const { return with(&Form::width, characters); }
    Form no_checksum() const { return with(&Form::checksum, false); }
    // The lines go in as given. Combined with crlf(), the caller must end them in CR LF itself.
    Form with_headers(std::string lines) const { return with(&Form::headers, std::move(lines)); }

private:
    // T is deduced from both the member pointer and the value, so the two must agree exactly. That
    // is why crlf() wraps its literal in std::string; a bare literal would make the deduction
    // fail.
    template <class T>
    Form with(T Form::*field, T value) const {
        Form copy = *this;
        copy.*field = std::move(value);
        return copy;
    }
};

// Writes a whole armored message in the given form. Without headers the two line ends after the
// header line are adjacent, and the tests rely on this when they search for "\n\n" to find the
// body.
std::string armor(std::span<const std::uint8_t> data, const Form& form = {}) {
    const std::string body = base64(data);
    std::string out = "-----BEGIN PGP MESSAGE-----" + form.eol + form.headers + form.eol;
    // substr clamps at the end of the body, so the last line may be short. The width must not be
    // zero, or the loop would not advance.
    for (std::size_t at = 0; at < body.size(); at += form.width)
        out += body.substr(at, form.width) + form.eol;
    if (form.checksum) out += checksum_line(data) + form.eol;
    return out + "-----END PGP MESSAGE-----" + form.eol;
}

// Replaces the first occurrence only. A pattern that is absent throws, because returning the text
// unchanged would let a case run on unedited armor and test something other than its name says.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("not in the armor: " + from);
    return text.replace(at, from.size(), to);
}

// The file is read on the first call and kept for the rest of the process, so the returned
// reference stays valid across tests.
const Bytes& fixture() {
    static const Bytes message = read_file(data_path("seipd2-ocb-ecdh.pgp"));
    return message;
}

TEST(Armor, Crc24CheckValue) {
    // The check value of CRC-24/OpenPGP is the CRC of "123456789".
    EXPECT_EQ(detail::crc24(bytes_of("123456789")), 0x21CF02u);
    // With no input the CRC is just its initial value. The empty-body refusal further down uses
    // the same value in base64 form.
    EXPECT_EQ(detail::crc24({}), 0xB704CEu);
}

TEST(Armor, LooksArmoredByItsFirstOctet) {
    // An OpenPGP packet starts with an octet whose top bit is set, which ASCII text does not have.
    // That is enough to tell the binary fixture from armor, even when the armor starts with a line
    // end. Empty input counts as not armored.
    EXPECT_FALSE(looks_armored(fixture()));
    EXPECT_TRUE(looks_armored(bytes_of(armor(fixture()))));
    EXPECT_TRUE(looks_armored(bytes_of("\n-----BEGIN PGP MESSAGE-----")));
    EXPECT_FALSE(looks_armored({}));
}

TEST(Armor, FormsWritersUse) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Bytes& m = fixture();
    const std::string gpg = armor(m);
    // Offset of the first base64 character. The default form has no headers, so the first "\n\n"
    // is the one that closes the header section.
    const std::size_t body = gpg.find("\n\n") + 2;
    // The edits depend on the 64-character layout. Offsets 5 and 20 both fall in the first body
    // line, and offset 64 is that line's own "\n", so a second one there makes a blank line. Since
    // 64 is a multiple of 4, padding cannot start a line, and "\n=" finds the checksum line.
    const std::vector<Case> cases{
        {"as gpg writes it", gpg},
        {"no checksum line", armor(m, Form{}.no_checksum())},
        {"CR LF line ends", armor(m, Form{}.crlf())},
        {"CR LF, no checksum", armor(m, Form{}.crlf().no_checksum())},
        {"76-character lines", armor(m, Form{}.lines_of(76))},
        {"armor headers",
         armor(m,
               Form{}.with_headers("Version: GnuPG v2\nComment: a comment: with a colon\nCharset: UTF-8\n"))},
        {"headers with CR LF", armor(m, Form{}.crlf().with_headers("Comment: x\r\n"))},
        {"blank lines before and after", "\n \r\n" + gpg + "\n\t\n"},
        {"no line end after the tail line", gpg.substr(0, gpg.size() - 1)},
        {"blanks at the ends of lines",
         replaced(replaced(gpg, "-----\n\n", "-----  \n \t \n"), "\n=", " \n =")},
        {"blanks inside a body line", std::string(gpg).insert(body + 5, " ").insert(body + 20, "\t")},
        {"a blank line inside the body", std::string(gpg).insert(body + 64, "\n")},
    };
    for (const Case& c : cases) {
        // The bound is exactly the message's size, so each form also shows that the limit is
        // inclusive and that line ends, blanks, headers and checksum do not count towards it.
        auto decoded = dearmor_message(bytes_of(c.text), m.size());
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, m) << c.name;
    }
    // Padding wrapped onto a line of its own is still the body's end.
    const std::string abcd =
        "-----BEGIN PGP MESSAGE-----\n\nYWJjZA\n==\n=" + checksum_line(bytes_of("abcd")).substr(1) +
        "\n-----END PGP MESSAGE-----\n";
    // "abcd" encodes to YWJjZA==, here split after six characters, so the last quantum is complete
    // only once both lines are joined. The bound of 16 leaves room for the 4 decoded octets.
    auto decoded = dearmor_message(bytes_of(abcd), 16);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, Bytes({'a', 'b', 'c', 'd'}));
}

TEST(Armor, Refusals) {
    struct Case {
        const char* name;
        std::string text;
        ErrorKind kind;
    };
    const Bytes& m = fixture();
    const std::string gpg = armor(m);
    const std::string crc = checksum_line(m);
    const std::size_t body = gpg.find("\n\n") + 2;
    // A checksum of other data: well formed, and wrong.
    const std::string wrong_crc = checksum_line(bytes_of("other"));
    std::string flipped_body = gpg;
    // Swaps in a different character of the base64 alphabet. The text stays well formed and of the
    // same length, so the checksum alone can reveal the change.
    flipped_body[body + 10] = flipped_body[body + 10] == 'A' ? 'B' : 'A';
    // Integrity is expected where the form is right but the checksum disagrees, Malformed for the
    // rest. "=twTO" is the correct checksum of no data (0xB704CE), so that case is refused for its
    // empty body. In "YWJjZB==" the final B is 000001: its top two bits complete the "d", and the
    // four left over are not zero. Without the blank line, body text stands where a header with a
    // colon is expected.
    const std::vector<Case> cases{
        {"wrong checksum", replaced(gpg, crc, wrong_crc), ErrorKind::Integrity},
        {"a character of the body changed", flipped_body, ErrorKind::Integrity},
        {"checksum line too short", replaced(gpg, crc, crc.substr(0, 4)), ErrorKind::Malformed},
        {"checksum line too long", replaced(gpg, crc, crc + "A"), ErrorKind::Malformed},
        {"checksum line not base64", replaced(gpg, crc, "=AB*D"), ErrorKind::Malformed},
        {"text between checksum and tail", replaced(gpg, crc + "\n", crc + "\nAAAA\n"), ErrorKind::Malformed},
        {"no tail line", gpg.substr(0, gpg.find("-----END")), ErrorKind::Malformed},
        {"tail line of another block", replaced(gpg, "END PGP MESSAGE", "END PGP SIGNATURE"),
         ErrorKind::Malformed},
        {"tail line cut short", replaced(gpg, "-----END PGP MESSAGE-----", "-----END PGP MESSAGE"),
         ErrorKind::Malformed},
        {"garbage in the body", std::string(gpg).insert(body + 7, "*"), ErrorKind::Malformed},
        {"a dash line in the body", std::string(gpg).insert(body, "- \n"), ErrorKind::Malformed},
        {"a NUL in the body", std::string(gpg).insert(body + 7, 1, '\0'), ErrorKind::Malformed},
        {"a character missing from the body", std::string(gpg).erase(body + 7, 1), ErrorKind::Malformed},
        {"\"=\" inside the body", std::string(gpg).replace(body + 7, 1, "="), ErrorKind::Malformed},
        {"empty body", "-----BEGIN PGP MESSAGE-----\n\n-----END PGP MESSAGE-----\n", ErrorKind::Malformed},
        {"empty body with a checksum", "-----BEGIN PGP MESSAGE-----\n\n=twTO\n-----END PGP MESSAGE-----\n",
         ErrorKind::Malformed},
        {"unused bits set in the last quantum",
         "-----BEGIN PGP MESSAGE-----\n\nYWJjZB==\n-----END PGP MESSAGE-----\n", ErrorKind::Malformed},
        {"public key block",
         replaced(replaced(gpg, "BEGIN PGP MESSAGE", "BEGIN PGP PUBLIC KEY BLOCK"), "END PGP MESSAGE",
                  "END PGP PUBLIC KEY BLOCK"),
         ErrorKind::Malformed},
        {"part of a split message",
         replaced(gpg, "BEGIN PGP MESSAGE-----", "BEGIN PGP MESSAGE, PART 1/2-----"), ErrorKind::Malformed},
        {"text before the header line", "Encrypted entry:\n" + gpg, ErrorKind::Malformed},
        {"text after the tail line", gpg + "trailer\n", ErrorKind::Malformed},
        {"a second block", gpg + gpg, ErrorKind::Malformed},
        {"no blank line after the header line", replaced(gpg, "-----\n\n", "-----\n"), ErrorKind::Malformed},
        {"a header without a colon", armor(m, Form{}.with_headers("Comment x\n")), ErrorKind::Malformed},
        {"a header with an empty key", armor(m, Form{}.with_headers(": x\n")), ErrorKind::Malformed},
        {"nothing after the header line", "-----BEGIN PGP MESSAGE-----\n", ErrorKind::Malformed},
        {"empty text", "", ErrorKind::Malformed},
        {"binary", std::string(m.begin(), m.end()), ErrorKind::Malformed},
    };
    for (const Case& c : cases) {
        // The 1 MiB bound is loose, so that the refusal comes from the text's form or checksum and
        // not from the size limit.
        auto decoded = dearmor_message(bytes_of(c.text), 1 << 20);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name << ": " << decoded.error().message;
    }
}

TEST(Armor, BoundOnTheDecodedSize) {
    const Bytes& m = fixture();
    // Run both with and without a checksum line, because the limit must hold on either path to the
    // end of the body.
    for (const bool checksum : {true, false}) {
        const std::string text = armor(m, checksum ? Form{} : Form{}.no_checksum());
        EXPECT_TRUE(dearmor_message(bytes_of(text), m.size()).has_value());
        // One octet less than the message needs must already fail, which together with the line
        // above pins the limit to the exact octet.
        auto over = dearmor_message(bytes_of(text), m.size() - 1);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error().kind, ErrorKind::Limit);
    }
    // A body far beyond the bound is refused as it is read, whatever follows it.
    const std::string huge = "-----BEGIN PGP MESSAGE-----\n\n" + std::string(1 << 20, 'A') + "\n*";
    // The 1,048,576 characters stand for 786,432 octets against a bound of 1024. The "*" and the
    // absent tail line would each give Malformed, so getting Limit shows that the bound is applied
    // before the text's end is reached.
    auto refused = dearmor_message(bytes_of(huge), 1024);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Limit);
}

// The armored form of a fixture opens like the binary one.
TEST(Armor, ArmoredFixtureDecrypts) {
    const Bytes& m = fixture();
    // CR LF armor is used here, so the decrypted octets also depend on the carriage returns being
    // dropped.
    auto binary = dearmor_message(bytes_of(armor(m, Form{}.crlf())), 1 << 20);
    ASSERT_TRUE(binary.has_value()) << binary.error().message;
    auto certs = parse_certificates(read_file(data_path("test-only-v4-curve25519legacy.cert")));
    ASSERT_TRUE(certs.has_value());
    // The helper receives the fixture's recorded session key, so this test needs no private key
    // and a failure points to the dearmored octets or the decryption of the data.
    KnownKeyHelper helper(certs->at(0), fixture_session_keys().at("seipd2-ocb-ecdh.pgp"));
    auto out = decrypt_all(*binary, helper);
    ASSERT_TRUE(out.plaintext.has_value()) << out.plaintext.error().message;
    EXPECT_TRUE(out.processed);
    EXPECT_TRUE(out.plaintext->starts_with("TEST-ONLY fixture line\n"));
}

}  // namespace
}  // namespace openpgp::test
