// The layers inside the encryption: compression (ZIP, ZLIB, BZip2), literal
// data, signature packets and their nesting. A mutated ciphertext never gets
// past the MDC, so this target encrypts its input itself (SEIPD v1 under a
// fixed AES-128 session key, as anyone holding the recipient's public key
// could) and decrypts the result.
//
// The first input byte chooses what the rest is:
//   bit 0 clear: the plaintext packet stream itself, whatever it holds;
//   bit 0 set:   the content of a literal data packet built here, compressed
//                as bits 1-2 say (none, ZIP, ZLIB, BZip2), which must come
//                back unchanged.
#include <bzlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "openpgp.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 16> session_key = {0x51, 0x75, 0x69, 0x6c, 0x6c, 0x65, 0x74, 0x20,
                                                      0x66, 0x75, 0x7a, 0x7a, 0x20, 0x6b, 0x65, 0x79};

[[noreturn]] void fault() {
    __builtin_trap();
}

// A new-format packet with a five-octet length.
void put_packet(Bytes& out, std::uint8_t tag, std::span<const std::uint8_t> body) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | tag));
    out.push_back(0xFF);
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), body.begin(), body.end());
}

Bytes sha1(std::span<const std::uint8_t> data) {
    Bytes digest(20);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &n, EVP_sha1(), nullptr) != 1 || n != 20) fault();
    return digest;
}

// OpenPGP CFB with a zero IV and no resynchronisation is plain CFB-128.
Bytes cfb_encrypt(std::span<const std::uint8_t> plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) fault();
    const std::array<std::uint8_t, 16> iv{};
    Bytes out(plain.size());
    int n = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, session_key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) != 1)
        fault();
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// SEIPD v1: CFB over prefix || plaintext || MDC packet (D3 14 SHA-1).
Bytes seipd_v1(std::span<const std::uint8_t> plaintext) {
    Bytes inner = {0x13, 0x37, 0x42, 0x99, 0x01, 0x02, 0x03, 0x04,
                   0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0xab, 0xcd};
    inner.push_back(0xab);
    inner.push_back(0xcd);
    inner.insert(inner.end(), plaintext.begin(), plaintext.end());
    inner.push_back(0xD3);
    inner.push_back(0x14);
    const Bytes mdc = sha1(inner);
    inner.insert(inner.end(), mdc.begin(), mdc.end());
    Bytes body = {0x01};
    const Bytes encrypted = cfb_encrypt(inner);
    body.insert(body.end(), encrypted.begin(), encrypted.end());
    Bytes message;
    put_packet(message, 18, body);
    return message;
}

Bytes deflate_raw(std::span<const std::uint8_t> data, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) fault();
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fault();
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes bzip2(std::span<const std::uint8_t> data) {
    auto size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    Bytes out(size);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                 const_cast<char*>(reinterpret_cast<const char*>(data.data())),
                                 static_cast<unsigned int>(data.size()), 1, 0, 0) != BZ_OK)
        fault();
    out.resize(size);
    return out;
}

class Helper : public openpgp::DecryptionHelper {
public:
    openpgp::Result<openpgp::Certificate> decrypt(std::span<const openpgp::Pkesk> /*pkesks*/,
                                                  std::span<const openpgp::Skesk> /*skesks*/,
                                                  std::optional<openpgp::SymmetricAlgorithm> /*symmetric*/,
                                                  const openpgp::SessionKeyTrial& try_session_key) override {
        // The key is the right one and the prefix repeats: it must open.
        if (!try_session_key(openpgp::SymmetricAlgorithm::Aes128, session_key)) fault();
        return openpgp::Certificate{};
    }
    openpgp::Result<void> check_structure(std::span<const openpgp::Layer> layers) override {
        // Exactly one encryption layer, outermost; compression nests at
        // most nine deep (the outer packet and eight levels inside it).
        if (layers.empty() || layers.front().kind != openpgp::LayerKind::Encryption) fault();
        std::size_t compression = 0;
        for (std::size_t i = 1; i < layers.size(); ++i) {
            if (layers[i].kind == openpgp::LayerKind::Encryption) fault();
            if (layers[i].kind == openpgp::LayerKind::Compression) ++compression;
        }
        if (compression > 9) fault();
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    const bool round_trip = (mode & 1) != 0;

    Bytes plaintext;
    if (round_trip) {
        Bytes literal = {'b', 4, 'n', 'a', 'm', 'e', 0x65, 0x00, 0x00, 0x00};
        literal.insert(literal.end(), input.begin(), input.end());
        Bytes packet;
        put_packet(packet, 11, literal);
        const int compression = (mode >> 1) & 3;
        if (compression == 0) {
            plaintext = std::move(packet);
        } else {
            Bytes body = {static_cast<std::uint8_t>(compression)};
            const Bytes stream = compression == 1   ? deflate_raw(packet, -15)
                                 : compression == 2 ? deflate_raw(packet, 15)
                                                    : bzip2(packet);
            body.insert(body.end(), stream.begin(), stream.end());
            put_packet(plaintext, 8, body);
        }
    } else {
        plaintext.assign(input.begin(), input.end());
    }

    Helper helper;
    const openpgp::DecryptorLimits limits;
    auto decryptor =
        openpgp::Decryptor::create(seipd_v1(plaintext), openpgp::Policy::standard_now(), helper, limits);
    if (!decryptor) {
        if (round_trip) fault();  // a message built right must open
        return 0;
    }
    Bytes out;
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        auto n = decryptor->read(chunk);
        if (!n) fault();
        if (*n == 0) break;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        if (out.size() > limits.max_plaintext) fault();
    }
    if (!decryptor->message_processed()) fault();
    if (round_trip && !std::equal(out.begin(), out.end(), input.begin(), input.end())) fault();
    return 0;
}
