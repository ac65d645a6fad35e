// One-time codes: the otpauth:// URI, base32, and the codes themselves
// against the test vectors of RFC 6238 Appendix B (and RFC 4226 Appendix D)
// with the clock given by the test.
#include "totp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rig.hpp"

namespace quillet {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

std::string text_of(const SecretBuffer& buffer) {
    return std::string(buffer.view());
}

std::chrono::sys_seconds at(std::int64_t unix_seconds) {
    return std::chrono::sys_seconds(seconds(unix_seconds));
}

// The ASCII keys of RFC 6238 Appendix B, in base32.
constexpr const char* sha1_key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr const char* sha256_key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";
constexpr const char* sha512_key =
    "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNA";

TEST(Totp, Rfc6238AppendixBVectors) {
    struct Row {
        std::int64_t time;
        const char* sha1;
        const char* sha256;
        const char* sha512;
    };
    const std::vector<Row> rows{
        {59, "94287082", "46119246", "90693936"},         {1111111109, "07081804", "68084774", "25091201"},
        {1111111111, "14050471", "67062674", "99943326"}, {1234567890, "89005924", "91819424", "93441116"},
        {2000000000, "69279037", "90698825", "38618901"}, {20000000000, "65353130", "77737706", "47863826"},
    };
    for (const auto& [algorithm, key, column] :
         std::vector<std::tuple<const char*, const char*, const char * Row::*>>{
             {"SHA1", sha1_key, &Row::sha1},
             {"SHA256", sha256_key, &Row::sha256},
             {"SHA512", sha512_key, &Row::sha512}}) {
        const std::string uri = std::string("otpauth://totp/RFC:6238?secret=") + key +
                                "&algorithm=" + algorithm + "&digits=8&period=30";
        auto parameters = parse_otpauth_uri(uri);
        ASSERT_TRUE(parameters.has_value()) << uri;
        for (const Row& row : rows) {
            const auto code = totp_code(*parameters, at(row.time));
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(text_of(*code), row.*column) << algorithm << " at " << row.time;
        }
    }
}

TEST(Totp, Rfc4226AppendixDCodesAndTheStepBoundary) {
    const std::string key = "12345678901234567890";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    const std::vector<const char*> expected{"755224", "287082", "359152", "969429", "338314",
                                            "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t counter = 0; counter < expected.size(); ++counter) {
        EXPECT_EQ(text_of(*hotp_code(bytes, counter, OtpAlgorithm::Sha1, 6)), expected[counter]) << counter;
    }

    // Defaults (SHA1, 6 digits, 30 s): 29 s is still step 0, 30 s is step 1.
    auto parameters = parse_otpauth_uri(std::string("otpauth://totp/x?secret=") + sha1_key);
    ASSERT_TRUE(parameters.has_value());
    EXPECT_EQ(text_of(*totp_code(*parameters, at(0))), "755224");
    EXPECT_EQ(text_of(*totp_code(*parameters, at(29))), "755224");
    EXPECT_EQ(text_of(*totp_code(*parameters, at(30))), "287082");
    // A 60-second period: 59 s is still step 0.
    auto slow = parse_otpauth_uri(std::string("otpauth://totp/x?period=60&secret=") + sha1_key);
    EXPECT_EQ(text_of(*totp_code(*slow, at(59))), "755224");
    EXPECT_EQ(text_of(*totp_code(*slow, at(60))), "287082");
    // Seven digits keep the leading digits of the same value.
    auto seven = parse_otpauth_uri(std::string("otpauth://totp/x?digits=7&secret=") + sha1_key);
    EXPECT_EQ(text_of(*totp_code(*seven, at(59))), "4287082");
    // Before 1970 there is no step.
    EXPECT_FALSE(totp_code(*parameters, at(-1)).has_value());
}

// An autotype types a code with at least 5 s of its step left; with less,
// it waits for the next step and types that step's code.
TEST(Totp, CodeForTypingKeepsAMargin) {
    using std::chrono::milliseconds;
    auto parameters = parse_otpauth_uri(std::string("otpauth://totp/x?secret=") + sha1_key);
    ASSERT_TRUE(parameters.has_value());
    const auto instant = [](std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); };
    struct Row {
        std::int64_t now_ms;
        const char* code;
        std::int64_t wait_ms;
    };
    for (const Row& row : {Row{0, "755224", 0}, Row{24'999, "755224", 0}, Row{25'000, "755224", 0},
                           Row{25'001, "287082", 4'999}, Row{29'999, "287082", 1}, Row{30'000, "287082", 0}}) {
        const auto timed = code_for_typing(*parameters, instant(row.now_ms));
        ASSERT_TRUE(timed.has_value()) << row.now_ms;
        EXPECT_EQ(text_of(timed->code), row.code) << row.now_ms;
        EXPECT_EQ(timed->wait, milliseconds(row.wait_ms)) << row.now_ms;
    }
    // A step shorter than the margin: always the start of the next one.
    auto short_step = parse_otpauth_uri(std::string("otpauth://totp/x?period=2&secret=") + sha1_key);
    const auto timed = code_for_typing(*short_step, instant(500));
    ASSERT_TRUE(timed.has_value());
    EXPECT_EQ(timed->wait, milliseconds(1'500));
    EXPECT_EQ(text_of(timed->code), text_of(*totp_code(*short_step, at(2))));
    EXPECT_FALSE(code_for_typing(*parameters, instant(-1)).has_value());
}

// The HMAC contexts are prepared once and shared by every thread: codes
// made on several threads at once, with different digests, are each right.
TEST(Totp, CodesFromSeveralThreadsAtOnce) {
    const std::string key = "12345678901234567890";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
    auto sha256 =
        parse_otpauth_uri(std::string("otpauth://totp/x?algorithm=SHA256&digits=8&secret=") + sha256_key);
    auto sha512 =
        parse_otpauth_uri(std::string("otpauth://totp/x?algorithm=SHA512&digits=8&secret=") + sha512_key);
    ASSERT_TRUE(sha256.has_value() && sha512.has_value());
    std::vector<std::string> made(6);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < made.size(); ++i) {
            threads.emplace_back([&, i] {
                const auto code = i % 3 == 0   ? hotp_code(bytes, 3, OtpAlgorithm::Sha1, 6)
                                  : i % 3 == 1 ? totp_code(*sha256, at(59))
                                               : totp_code(*sha512, at(59));
                if (code) made[i] = text_of(*code);
            });
        }
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i], i % 3 == 0 ? "969429" : i % 3 == 1 ? "46119246" : "90693936") << i;
    }
}

TEST(Totp, UriParameters) {
    struct Row {
        std::string uri;
        OtpAlgorithm algorithm;
        unsigned digits;
        std::uint32_t period;
        std::string key;  // decoded, as text
    };
    const std::vector<Row> rows{
        {"otpauth://totp/Example:alice@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Example",
         OtpAlgorithm::Sha1, 6, 30, "Hello!\xDE\xAD\xBE\xEF"},
        {"otpauth://totp/?secret=jbswy3dpehpk3pxp", OtpAlgorithm::Sha1, 6, 30, "Hello!\xDE\xAD\xBE\xEF"},
        {"otpauth://TOTP/x?SECRET=MZXW6&Algorithm=sha256&DIGITS=8&Period=60", OtpAlgorithm::Sha256, 8, 60,
         "foo"},
        {"otpauth://totp/x?algorithm=SHA512&secret=MZXW6YQ=&digits=7", OtpAlgorithm::Sha512, 7, 30, "foob"},
        // The first of a repeated parameter wins; a fragment is no parameter.
        {"otpauth://totp/x?secret=MZXW6&secret=MFRGG&period=15&period=45#digits=8", OtpAlgorithm::Sha1, 6, 15,
         "foo"},
        {"otpauth://totp/x?image=a%26b&secret=MZXW6YTBOI&odd&=&digits=6", OtpAlgorithm::Sha1, 6, 30,
         "foobar"},
    };
    for (const Row& row : rows) {
        auto parameters = parse_otpauth_uri(row.uri);
        ASSERT_TRUE(parameters.has_value()) << row.uri;
        EXPECT_EQ(parameters->algorithm, row.algorithm) << row.uri;
        EXPECT_EQ(parameters->digits, row.digits) << row.uri;
        EXPECT_EQ(parameters->period, row.period) << row.uri;
        EXPECT_EQ(text_of(parameters->key), row.key) << row.uri;
    }
}

// URIs as services and tools hand them out: the padding or the whole value
// percent-encoded, the secret in groups separated by blanks (as shown to be
// typed in by hand) or "+" (a space in form encoding), a blank left at the
// end of the line, label and issuer with encoded characters.
TEST(Totp, RealWorldUris) {
    struct Row {
        std::string uri;
        std::string key;  // decoded, as text
        std::string label;
        std::string issuer;
        OtpAlgorithm algorithm = OtpAlgorithm::Sha1;
    };
    const std::string hello = "Hello!\xDE\xAD\xBE\xEF";
    const std::vector<Row> rows{
        {"otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXPAE%3D%3D%3D%3D%3D%3D", hello + '\x01', "Mail", ""},
        {"otpauth://totp/Mail?secret=JBSW%20Y3DP%20EHPK%203PXP", hello, "Mail", ""},
        {"otpauth://totp/Mail?secret=JBSW+Y3DP+EHPK+3PXP", hello, "Mail", ""},
        {"otpauth://totp/Mail?secret=jbsw y3dp\tehpk 3pxp", hello, "Mail", ""},
        {"otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP ", hello, "Mail", ""},
        {"otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP&period=30 \t", hello, "Mail", ""},
        {"otpauth://totp/%4A%42?secret=%4a%42%53%57%59%33%44%50%45%48%50%4b%33%50%58%50", hello, "JB", ""},
        {"otpauth://totp/ACME%20Co:john.doe%40email.com?secret=JBSWY3DPEHPK3PXP&issuer=ACME%20Co"
         "&algorithm=SHA%32%35%36",
         hello, "ACME Co:john.doe@email.com", "ACME Co", OtpAlgorithm::Sha256},
        {"otpauth://totp/Example%3Aalice?issuer=A%26B%3DC&secret=JBSWY3DPEHPK3PXP", hello, "Example:alice",
         "A&B=C"},
        // In the label and issuer a "+" is kept: only a query of a web form
        // makes it a space.
        {"otpauth://totp/a+b?secret=JBSWY3DPEHPK3PXP&issuer=c+d", hello, "a+b", "c+d"},
    };
    for (const Row& row : rows) {
        auto parameters = parse_otpauth_uri(row.uri);
        ASSERT_TRUE(parameters.has_value()) << row.uri;
        EXPECT_EQ(text_of(parameters->key), row.key) << row.uri;
        EXPECT_EQ(parameters->label, row.label) << row.uri;
        EXPECT_EQ(parameters->issuer, row.issuer) << row.uri;
        EXPECT_EQ(parameters->algorithm, row.algorithm) << row.uri;
        EXPECT_EQ(parameters->digits, 6u) << row.uri;
        EXPECT_EQ(parameters->period, 30u) << row.uri;
    }
}

// The codes of such URIs against oathtool (OATH Toolkit), an independent
// implementation, at fixed times: each URI is given to oathtool as its
// plain base32 key and options.
TEST(Totp, CodesAgreeWithOathtool) {
    struct Row {
        std::string uri;
        std::vector<std::string> oathtool;  // options and key
    };
    const std::vector<Row> rows{
        {"otpauth://totp/Mail?secret=JBSWY3DPEHPK3PXP%3D%3D%3D%3D", {"--totp", "JBSWY3DPEHPK3PXP"}},
        {"otpauth://totp/Mail?secret=JBSW%20Y3DP%20EHPK%203PXP", {"--totp", "JBSWY3DPEHPK3PXP"}},
        {"otpauth://totp/Mail?secret=JBSW+Y3DP+EHPK+3PXP ", {"--totp", "JBSWY3DPEHPK3PXP"}},
        {"otpauth://totp/Mail?secret=gezd+gnbv+gy3t+qojq&algorithm=sha%32%35%36&digits=8",
         {"--totp=sha256", "-d", "8", "GEZDGNBVGY3TQOJQ"}},
        {"otpauth://totp/Bank%20X?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&algorithm=SHA512&digits=7"
         "&period=60",
         {"--totp=sha512", "-d", "7", "-s", "60s", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}},
        {"otpauth://totp/x?secret=MFRGG%3D%3D%3D&period=%34%35", {"--totp", "-s", "45s", "MFRGG"}},
    };
    for (const std::int64_t time : {std::int64_t{59}, std::int64_t{1'111'111'109},
                                    std::int64_t{1'700'000'000}, std::int64_t{4'102'444'800}}) {
        for (const Row& row : rows) {
            auto parameters = parse_otpauth_uri(row.uri);
            ASSERT_TRUE(parameters.has_value()) << row.uri;
            const auto code = totp_code(*parameters, at(time));
            ASSERT_TRUE(code.has_value()) << row.uri;
            std::vector<std::string> argv{"oathtool", "-b", "--now", "@" + std::to_string(time)};
            argv.insert(argv.end(), row.oathtool.begin(), row.oathtool.end());
            EXPECT_EQ(text_of(*code) + "\n", rig::run_ok(argv)) << row.uri << " at " << time;
        }
    }
}

TEST(Totp, UriRefusals) {
    const std::vector<std::pair<std::string, OtpUriError>> rows{
        {"otpauth://hotp/x?secret=MZXW6&counter=3", OtpUriError::CounterBased},
        {"otpauth://HOTP/x?secret=MZXW6", OtpUriError::CounterBased},
        {"otpauth://totp", OtpUriError::Malformed},
        {"otpauth://xotp/x?secret=MZXW6", OtpUriError::Malformed},
        {"otpauth:/totp/x?secret=MZXW6", OtpUriError::Malformed},
        {"OTPAUTH://totp/x?secret=MZXW6", OtpUriError::Malformed},
        {"otpauth://totp/x", OtpUriError::MissingSecret},
        {"otpauth://totp/x?digits=6&period=30", OtpUriError::MissingSecret},
        {"otpauth://totp/x?secret=", OtpUriError::MissingSecret},
        {"otpauth://totp/x#?secret=MZXW6", OtpUriError::MissingSecret},
        {"otpauth://totp/x?secret=MZXW0", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret=MZXW-6", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret=MZXW6%0A", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret=M", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret=MZX", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret=MZXW6Y", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret===", OtpUriError::BadSecret},
        {"otpauth://totp/x?secret=MZXW6&algorithm=MD5", OtpUriError::UnknownAlgorithm},
        {"otpauth://totp/x?secret=MZXW6&algorithm=SHA-1", OtpUriError::UnknownAlgorithm},
        {"otpauth://totp/x?secret=MZXW6&algorithm=", OtpUriError::UnknownAlgorithm},
        {"otpauth://totp/x?secret=MZXW6&digits=5", OtpUriError::BadDigits},
        {"otpauth://totp/x?secret=MZXW6&digits=9", OtpUriError::BadDigits},
        {"otpauth://totp/x?secret=MZXW6&digits=06", OtpUriError::BadDigits},
        {"otpauth://totp/x?secret=MZXW6&period=0", OtpUriError::BadPeriod},
        {"otpauth://totp/x?secret=MZXW6&period=-30", OtpUriError::BadPeriod},
        {"otpauth://totp/x?secret=MZXW6&period=30s", OtpUriError::BadPeriod},
        {"otpauth://totp/x?secret=MZXW6&period=", OtpUriError::BadPeriod},
        {"otpauth://totp/x?secret=MZXW6&period=99999999999", OtpUriError::BadPeriod},
        {"otpauth://totp/x?secret=MZXW6&period=30%20", OtpUriError::BadPeriod},
        // Blanks and "+" are dropped from the secret alone.
        {"otpauth://totp/x?secret=MZXW6&digits=+6", OtpUriError::BadDigits},
        {"otpauth://totp/x?secret=%20+%09", OtpUriError::MissingSecret},
        // A "%" must be followed by two hex digits, wherever it is.
        {"otpauth://totp/x?secret=MZXW6%3", OtpUriError::Malformed},
        {"otpauth://totp/x?secret=MZ%XW6", OtpUriError::Malformed},
        {"otpauth://totp/x?secret=MZXW6&issuer=A%2", OtpUriError::Malformed},
        {"otpauth://totp/a%zz?secret=MZXW6", OtpUriError::Malformed},
        {"otpauth://totp/x?secret=MZXW6&algorithm=SHA%", OtpUriError::Malformed},
        // A blank at the end goes; one before the URI does not.
        {" otpauth://totp/x?secret=MZXW6", OtpUriError::Malformed},
    };
    for (const auto& [uri, error] : rows) {
        const auto parameters = parse_otpauth_uri(uri);
        ASSERT_FALSE(parameters.has_value()) << uri;
        EXPECT_EQ(parameters.error(), error) << uri;
    }
}

TEST(Totp, Base32) {
    // RFC 4648 section 10, without and with padding, in both cases.
    const std::vector<std::pair<std::string, std::string>> good{
        {"MY", "f"},
        {"MZXQ", "fo"},
        {"MZXW6", "foo"},
        {"MZXW6YQ", "foob"},
        {"MZXW6YTB", "fooba"},
        {"MZXW6YTBOI", "foobar"},
        {"MZXW6YTBOI======", "foobar"},
        {"mzxw6ytboi", "foobar"},
    };
    for (const auto& [text, bytes] : good) {
        const auto decoded = decode_base32(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(text_of(*decoded), bytes) << text;
    }
    for (const std::string bad :
         {"", "=", "M", "MZX", "MZXW6Y", "MZ=XW", "MZXW1", "MZXW8", "MZ-W6", "MZXW6\n"}) {
        EXPECT_FALSE(decode_base32(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace quillet
