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
//
// What the target itself needs is set up once for the run: the cipher
// context with its key schedule, the SHA-1 of the MDC, the two deflate
// streams (reset per input) and the blocks of the BZip2 compressor. Only the
// decryption under test starts afresh for each input.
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

const EVP_MD* sha1_digest() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (md == nullptr) fault();
    return md;
}

Bytes sha1(std::span<const std::uint8_t> data) {
    Bytes digest(20);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &n, sha1_digest(), nullptr) != 1 || n != 20)
        fault();
    return digest;
}

// The session key's AES-128 context, keyed once; each message starts it
// again from a zero IV.
EVP_CIPHER_CTX* cfb_context() {
    static EVP_CIPHER_CTX* const ctx = [] {
        EVP_CIPHER_CTX* made = EVP_CIPHER_CTX_new();
        EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CFB", nullptr);
        if (made == nullptr || cipher == nullptr ||
            EVP_EncryptInit_ex(made, cipher, nullptr, session_key.data(), nullptr) != 1)
            fault();
        EVP_CIPHER_free(cipher);
        return made;
    }();
    return ctx;
}

// OpenPGP CFB with a zero IV and no resynchronisation is plain CFB-128.
Bytes cfb_encrypt(std::span<const std::uint8_t> plain) {
    EVP_CIPHER_CTX* ctx = cfb_context();
    const std::array<std::uint8_t, 16> iv{};
    Bytes out(plain.size());
    int n = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) != 1)
        fault();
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

// A deflate stream per window_bits (-15 raw for ZIP, 15 for ZLIB), made
// once and reset for each input.
z_stream* deflater(int window_bits) {
    static const auto make = [](int bits) {
        auto* z = new z_stream{};
        if (deflateInit2(z, Z_BEST_SPEED, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) fault();
        return z;
    };
    static z_stream* const raw = make(-15);
    static z_stream* const wrapped = make(15);
    z_stream* z = window_bits < 0 ? raw : wrapped;
    if (deflateReset(z) != Z_OK) fault();
    return z;
}

Bytes deflate_raw(std::span<const std::uint8_t> data, int window_bits) {
    z_stream& z = *deflater(window_bits);
    Bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fault();
    out.resize(z.total_out);
    return out;
}

// The BZip2 compressor's blocks (about 1 MB for the 100k block size) are
// kept for the next input instead of going back to the allocator, which
// maps and unmaps blocks this large each time.
struct KeptBlock {
    void* block;
    int size;
    bool in_use;
};
// Never destroyed: the blocks stay reachable (and are no leak) to the end of
// the run.
std::vector<KeptBlock>& kept_blocks = *new std::vector<KeptBlock>();

void* bz_keep_alloc(void* /*opaque*/, int items, int size) {
    const int bytes = items * size;
    for (KeptBlock& kept : kept_blocks) {
        if (!kept.in_use && kept.size == bytes) {
            kept.in_use = true;
            return kept.block;
        }
    }
    void* block = std::malloc(static_cast<std::size_t>(bytes));
    if (block == nullptr) fault();
    kept_blocks.push_back(KeptBlock{block, bytes, true});
    return block;
}

void bz_keep_free(void* /*opaque*/, void* block) {
    for (KeptBlock& kept : kept_blocks) {
        if (kept.block == block) {
            kept.in_use = false;
            return;
        }
    }
    fault();
}

Bytes bzip2(std::span<const std::uint8_t> data) {
    Bytes out(data.size() + data.size() / 100 + 600);
    bz_stream z{};
    z.bzalloc = bz_keep_alloc;
    z.bzfree = bz_keep_free;
    if (BZ2_bzCompressInit(&z, 1, 0, 0) != BZ_OK) fault();
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
    z.avail_in = static_cast<unsigned int>(data.size());
    z.next_out = reinterpret_cast<char*>(out.data());
    z.avail_out = static_cast<unsigned int>(out.size());
    if (BZ2_bzCompress(&z, BZ_FINISH) != BZ_STREAM_END) fault();
    out.resize(out.size() - z.avail_out);
    BZ2_bzCompressEnd(&z);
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
    // A stage bound of 256 KiB instead of the default 16 MiB: a stream of a
    // few dozen bytes can expand to the bound (BZip2's runs reach it from 80
    // bytes), and every byte up to it costs the same checks. Four 64 KiB
    // steps of the decompressors and the bound itself are all still reached,
    // at a sixty-fourth of the cost per such input.
    openpgp::DecryptorLimits limits;
    limits.max_plaintext = 256u << 10;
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
