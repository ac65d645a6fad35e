// Message decryption: session key packets, the encrypted container (SEIPD v1
// and v2, AEAD Encrypted Data), compression and literal data.
#include <bzlib.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal.hpp"

namespace openpgp {

using internal::Cursor;
using internal::fail;
using internal::Tag;

namespace {

// Turns a whole OpenPGP message held in memory into the content of its literal data packet.
// Decryptor::create walks the outer packets, offers the helper a trial callback for session keys,
// decrypts the whole container with the accepted one, then unwraps the packets inside recursively
// and shows the helper the layers it met. A Decryptor exists only once all of that has succeeded,
// so read just copies from a finished buffer and no plaintext is handed out before the integrity
// check.
constexpr int max_nesting = 8;

// ---------------------------------------------------------------------------
// Allocation for the decompressors: their windows hold plaintext, so every
// block is wiped before it is freed. The block size is kept in front of it.

void* wiping_alloc(std::size_t size) {
    // A header of the strictest fundamental alignment keeps the returned pointer as well aligned
    // as the one malloc gave.
    constexpr std::size_t header = alignof(std::max_align_t);
    auto* p = static_cast<unsigned char*>(std::malloc(size + header));
    if (p == nullptr) return nullptr;
    std::memcpy(p, &size, sizeof size);
    return p + header;
}

void wiping_free(void* block) {
    if (block == nullptr) return;
    constexpr std::size_t header = alignof(std::max_align_t);
    auto* p = static_cast<unsigned char*>(block) - header;
    std::size_t size = 0;
    std::memcpy(&size, p, sizeof size);
    // A plain memset just before free may be optimised away as a dead store; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(p, size + header);
    std::free(p);
}

voidpf zlib_alloc(voidpf /*opaque*/, uInt items, uInt size) {
    // Both factors are widened before the product, which in 32-bit uInt would wrap: 65536 * 65536
    // would give 0.
    return wiping_alloc(std::size_t{items} * std::size_t{size});
}
void zlib_free(voidpf /*opaque*/, voidpf block) { wiping_free(block); }
void* bz_alloc(void* /*opaque*/, int items, int size) {
    // A negative count would become a huge size_t in the cast below; null makes the library report
    // a memory failure instead.
    if (items < 0 || size < 0) return nullptr;
    return wiping_alloc(static_cast<std::size_t>(items) * static_cast<std::size_t>(size));
}
void bz_free(void* /*opaque*/, void* block) { wiping_free(block); }

// Output grows by this much per pass in both decompressors, so memory follows the real output and
// not the limit.
constexpr std::size_t inflate_step = 64 * 1024;

// A window_bits of -15 expects raw deflate data, 15 expects the zlib header and checksum around
// it.
Result<SecretBytes> inflate_all(std::span<const std::uint8_t> in, int window_bits, std::size_t limit) {
    z_stream z{};
    z.zalloc = zlib_alloc;
    z.zfree = zlib_free;
    if (inflateInit2(&z, window_bits) != Z_OK) return fail(ErrorKind::Crypto, "zlib init failed");
    // Releases the inflate state, and so wipes its window through zlib_free, on each of the
    // returns below. It is declared after the init check so that it runs only for a stream that
    // was set up.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    SecretBytes out;
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        const std::size_t used = out.size();
        if (used >= limit + 1) return fail(ErrorKind::Limit, "decompressed data too large");
        // The buffer may grow one byte past the limit, which tells a stream of just the limit from
        // a longer one. With a limit of 262144, four passes of 65536 fill it and the fifth offers
        // one byte: a stream that ends there writes nothing and passes, a longer one fills the
        // byte and is refused.
        const std::size_t step = std::min(inflate_step, limit + 1 - used);
        out.resize(used + step);
        z.next_out = out.data() + used;
        z.avail_out = static_cast<uInt>(step);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Cuts off the part of the step that inflate left unused, so out.size() is the number of
        // real bytes at the next pass.
        out.resize(used + step - z.avail_out);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR means no progress was possible. There was room for output, so with no input
        // left the stream ends too early.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) return fail(ErrorKind::Malformed, "truncated compressed data");
        // Z_NEED_DICT ends up here as well, since no preset dictionary is supplied.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(ErrorKind::Malformed, "corrupt compressed data");
    }
    // The stream may end in the very pass that wrote the extra byte, which the check at the top of
    // the loop would not see.
    if (out.size() > limit) return fail(ErrorKind::Limit, "decompressed data too large");
    return out;
}

// Works like inflate_all, with the same one-byte overrun to detect the limit, but has to recognise
// truncation differently.
Result<SecretBytes> bunzip_all(std::span<const std::uint8_t> in, std::size_t limit) {
    bz_stream z{};
    z.bzalloc = bz_alloc;
    z.bzfree = bz_free;
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return fail(ErrorKind::Crypto, "bzip2 init failed");
    struct End {
        bz_stream* z;
        ~End() { BZ2_bzDecompressEnd(z); }
    } end{&z};
    SecretBytes out;
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    z.avail_in = static_cast<unsigned>(in.size());
    for (;;) {
        const std::size_t used = out.size();
        if (used >= limit + 1) return fail(ErrorKind::Limit, "decompressed data too large");
        const std::size_t step = std::min(inflate_step, limit + 1 - used);
        out.resize(used + step);
        z.next_out = reinterpret_cast<char*>(out.data() + used);
        z.avail_out = static_cast<unsigned>(step);
        const int rc = BZ2_bzDecompress(&z);
        out.resize(used + step - z.avail_out);
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_OK) return fail(ErrorKind::Malformed, "corrupt compressed data");
        // The library returns BZ_OK even when starved of input, so truncation shows as no input
        // left while output room remains. With the output full it may still hold decoded bytes,
        // and the loop must go round again.
        if (z.avail_in == 0 && z.avail_out != 0) return fail(ErrorKind::Malformed, "truncated compressed data");
    }
    if (out.size() > limit) return fail(ErrorKind::Limit, "decompressed data too large");
    return out;
}

// ---------------------------------------------------------------------------
// The packets inside the encryption: optional signature and compression
// layers around exactly one Literal Data packet.

Result<void> unwrap_layers(std::span<const std::uint8_t> data, std::vector<Layer>& layers, SecretBytes& plaintext,
                           bool& have_literal, int depth, std::size_t limit) {
    // The decrypted stream is depth 0, so a literal packet may lie under eight compressed packets.
    // The content of a ninth would be read at depth 9 and is refused.
    if (depth > max_nesting) return fail(ErrorKind::Limit, "layers nested too deeply");
    Cursor c(data);
    // Local to this level and set before recursing, so a compressed packet without a literal
    // inside still rules out a second data packet beside it.
    bool data_seen = false;
    while (!c.empty()) {
        auto packet = internal::read_packet(c, limit);
        if (!packet) return std::unexpected(packet.error());
        switch (static_cast<Tag>(packet->tag)) {
            case Tag::Marker:
            case Tag::Padding:
                break;
            case Tag::OnePassSignature:
            case Tag::Signature:
                // Records the packet's place in the stream and nothing of its content: a one-pass
                // packet and its closing signature give two layers.
                layers.push_back(Layer{LayerKind::Signature, {}, {}, {}});
                break;
            case Tag::CompressedData: {
                if (data_seen || have_literal) return fail(ErrorKind::Malformed, "more than one data packet");
                data_seen = true;
                if (packet->body.empty()) return fail(ErrorKind::Malformed, "empty compressed data packet");
                const auto algorithm = static_cast<CompressionAlgorithm>(packet->body[0]);
                const auto stream = packet->body.subspan(1);
                // Starts out as the error, so an algorithm octet that matches no case below is
                // reported as unsupported.
                Result<SecretBytes> inner = fail(ErrorKind::Unsupported, "unsupported compression algorithm");
                switch (algorithm) {
                    case CompressionAlgorithm::Uncompressed: inner = SecretBytes(stream.begin(), stream.end()); break;
                    case CompressionAlgorithm::Zip: inner = inflate_all(stream, -15, limit); break;
                    case CompressionAlgorithm::Zlib: inner = inflate_all(stream, 15, limit); break;
                    case CompressionAlgorithm::Bzip2: inner = bunzip_all(stream, limit); break;
                }
                if (!inner) return std::unexpected(inner.error());
                // Added before the recursion so that the list runs from the outside in.
                layers.push_back(Layer{LayerKind::Compression, {}, {}, algorithm});
                if (auto r = unwrap_layers(*inner, layers, plaintext, have_literal, depth + 1, limit); !r) return r;
                break;
            }
            case Tag::LiteralData: {
                if (data_seen || have_literal) return fail(ErrorKind::Malformed, "more than one data packet");
                data_seen = true;
                Cursor lc(packet->body);
                auto format = lc.u8();
                // Each read happens only if the one before succeeded, so testing the date alone
                // catches a header cut short at any point. The format 'b', length 4, "name" and a
                // four-octet date take 10 octets; a body of just those has empty content and is
                // accepted.
                auto name_len = format ? lc.u8() : std::nullopt;
                auto name = name_len ? lc.take(*name_len) : std::nullopt;
                auto date = name ? lc.u32() : std::nullopt;
                if (!date) return fail(ErrorKind::Malformed, "truncated literal data header");
                auto content = lc.rest();
                if (content.size() > limit) return fail(ErrorKind::Limit, "plaintext too large");
                // Copied because content is a view into the packet or a decompressed buffer, both
                // gone once the calls return.
                plaintext.assign(content.begin(), content.end());
                have_literal = true;
                break;
            }
            default:
                // This also refuses encrypted packets, so the layer list holds a single encryption
                // layer, the one create puts first.
                return fail(ErrorKind::Malformed, "unexpected packet inside the encrypted data");
        }
    }
    return {};
}

// ---------------------------------------------------------------------------
// The encrypted container.

struct Container {
    // The spans in this struct are views into the packet body, so the packet must outlive it.
    Tag tag{};
    std::span<const std::uint8_t> body;
    // SEIPD v2 and AEAD packet.
    std::uint8_t version = 0;
    // Not set for SEIPD v1, whose header names no cipher; there it comes with the session key.
    SymmetricAlgorithm symmetric{};
    AeadAlgorithm aead{};
    // The chunk size is 2 to the power of this plus 6: 0 means 64 octets, 16 means 4 MiB.
    std::uint8_t chunk_octet = 0;
    // The 32-octet HKDF salt for SEIPD v2, or the starting IV, one nonce long, for the AEAD
    // packet.
    std::span<const std::uint8_t> salt_or_iv;
    std::span<const std::uint8_t> encrypted;  // chunks and the final tag
};

Result<Container> parse_container(Tag tag, std::span<const std::uint8_t> body) {
    Container k;
    k.tag = tag;
    k.body = body;
    Cursor c(body);
    auto version = c.u8();
    if (!version) return fail(ErrorKind::Malformed, "empty encrypted data packet");
    k.version = *version;
    if (tag == Tag::Seipd && k.version == 1) {
        k.encrypted = c.rest();
        return k;
    }
    const bool v2 = tag == Tag::Seipd && k.version == 2;
    const bool aed = tag == Tag::AeadEncryptedData && k.version == 1;
    if (!v2 && !aed) return fail(ErrorKind::Unsupported, "unsupported encrypted data packet version");
    auto sym = c.u8();
    auto aead = c.u8();
    auto chunk = c.u8();
    if (!sym || !aead || !chunk) return fail(ErrorKind::Malformed, "truncated encrypted data header");
    k.symmetric = static_cast<SymmetricAlgorithm>(*sym);
    k.aead = static_cast<AeadAlgorithm>(*aead);
    k.chunk_octet = *chunk;
    const std::size_t nonce = internal::aead_nonce_size(k.aead);
    if (nonce == 0) return fail(ErrorKind::Unsupported, "unsupported AEAD algorithm");
    if (key_size(k.symmetric) == 0) return fail(ErrorKind::Unsupported, "unsupported symmetric algorithm");
    // The bound of 56 keeps the shift in decrypt_aead at 62 or less, which a 64-bit size_t can
    // hold.
    if (k.chunk_octet > (v2 ? 16 : 56)) return fail(ErrorKind::Malformed, "chunk size too large");
    auto salt = c.take(v2 ? 32 : nonce);
    if (!salt) return fail(ErrorKind::Malformed, "truncated encrypted data header");
    k.salt_or_iv = *salt;
    k.encrypted = c.rest();
    // decrypt_aead subtracts the final tag from this size without checking, and would wrap on
    // anything shorter.
    if (k.encrypted.size() < internal::aead_tag_size) return fail(ErrorKind::Malformed, "truncated encrypted data");
    return k;
}

// Writes big-endian, as the nonces and associated data need: 258 ends in the octets 1, 2.
void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

Result<SecretBytes> decrypt_aead(const Container& k, std::span<const std::uint8_t> session_key, std::size_t limit) {
    const bool v2 = k.tag == Tag::Seipd;
    const std::size_t nonce_size = internal::aead_nonce_size(k.aead);
    // Rebuilds the header octets for use as HKDF info and associated data, so a change to the
    // cipher, mode or chunk size makes the tags fail. The first octet is 0xD2 for tag 18 and 0xD4
    // for tag 20.
    const std::uint8_t header[5] = {static_cast<std::uint8_t>(0xC0 | static_cast<std::uint8_t>(k.tag)), k.version,
                                    static_cast<std::uint8_t>(k.symmetric), static_cast<std::uint8_t>(k.aead),
                                    k.chunk_octet};
    SecretBytes key;
    Bytes iv;
    if (v2) {
        const std::size_t ks = key_size(k.symmetric);
        // One derivation yields the key and the IV prefix. For a 16-octet key and a 15-octet nonce
        // that is 23 octets: 16 of key and 7 of IV, padded with eight zeros below for the chunk
        // index.
        auto derived = internal::hkdf(HashAlgorithm::Sha256, session_key, k.salt_or_iv, header, ks + nonce_size - 8);
        if (!derived) return std::unexpected(derived.error());
        key.assign(derived->begin(), derived->begin() + static_cast<std::ptrdiff_t>(ks));
        iv.assign(derived->begin() + static_cast<std::ptrdiff_t>(ks), derived->end());
        iv.resize(nonce_size, 0);
    } else {
        key.assign(session_key.begin(), session_key.end());
        iv.assign(k.salt_or_iv.begin(), k.salt_or_iv.end());
    }
    const std::size_t chunk_size = std::size_t{1} << (k.chunk_octet + 6);
    const std::size_t tag = internal::aead_tag_size;
    auto data = k.encrypted.first(k.encrypted.size() - tag);
    const auto final_tag = k.encrypted.last(tag);

    // v2: nonce = IV prefix || index; AEAD packet: IV xor index. With the
    // v2 IV's last 8 octets zero, both are the xor.
    auto nonce_for = [&](std::uint64_t index) {
        Bytes nonce = iv;
        std::uint8_t idx[8];
        put_u64(idx, index);
        for (std::size_t i = 0; i < 8; ++i) nonce[nonce_size - 8 + i] ^= idx[i];
        return nonce;
    };
    Bytes ad(header, header + 5);
    // Five header octets and eight for the chunk index, which v2 carries in the nonce alone.
    if (!v2) ad.resize(13, 0);

    SecretBytes out;
    std::uint64_t index = 0;
    while (!data.empty()) {
        // Every chunk but the last is full. With 64-octet chunks, 150 octets of data split into 80
        // and 70, giving 64 and 54 octets of plaintext.
        const std::size_t piece = std::min(data.size(), chunk_size + tag);
        // A remainder too short for a tag would make piece - tag wrap around.
        if (piece < tag) return fail(ErrorKind::Malformed, "truncated chunk");
        if (out.size() + piece - tag > limit) return fail(ErrorKind::Limit, "plaintext too large");
        if (!v2) put_u64(ad.data() + 5, index);
        auto r = internal::aead_decrypt(k.aead, k.symmetric, key, nonce_for(index), ad, data.first(piece - tag),
                                        data.subspan(piece - tag, tag), out);
        if (!r) return std::unexpected(r.error());
        data = data.subspan(piece);
        ++index;
    }
    // The final tag authenticates the total plaintext length under the index after the last chunk,
    // so chunks dropped from the end are noticed. For the 118 octets of the example above the
    // index is 2. With no chunks at all, this tag alone is checked, at index 0.
    Bytes final_ad(header, header + 5);
    if (!v2) {
        final_ad.resize(13);
        put_u64(final_ad.data() + 5, index);
    }
    const std::size_t at = final_ad.size();
    final_ad.resize(at + 8);
    put_u64(final_ad.data() + at, out.size());
    SecretBytes none;
    auto r = internal::aead_decrypt(k.aead, k.symmetric, key, nonce_for(index), final_ad, {}, final_tag, none);
    if (!r) return std::unexpected(r.error());
    return out;
}

// SEIPD v1: CFB over prefix || plaintext || MDC packet (0xD3 0x14 SHA-1).
Result<SecretBytes> decrypt_seipd_v1(const Container& k, SymmetricAlgorithm algorithm,
                                     std::span<const std::uint8_t> session_key) {
    const std::size_t bs = internal::block_size(algorithm);
    // The prefix is one block plus two octets and the MDC packet is 22, so a 16-octet block needs
    // at least 40. The offsets below rely on this.
    if (k.encrypted.size() < bs + 2 + 22) return fail(ErrorKind::Malformed, "encrypted data too short");
    auto all = internal::cfb_decrypt(algorithm, session_key, k.encrypted);
    if (!all) return std::unexpected(all.error());
    const std::size_t n = all->size();
    const std::span<const std::uint8_t> whole(*all);
    // The hash covers all but its own 20 octets. With 16-octet blocks and 10 octets of plaintext,
    // n is 50: the plaintext is at 18 to 27, D3 14 at 28 and 29, and the hash from 30 on.
    auto mdc = internal::digest(HashAlgorithm::Sha1, std::array{whole.first(n - 20)});
    if (!mdc) return std::unexpected(mdc.error());
    const bool ok = (*all)[n - 22] == 0xD3 && (*all)[n - 21] == 0x14 && mdc->size() == 20 &&
                    CRYPTO_memcmp(mdc->data(), all->data() + n - 20, 20) == 0;
    wipe(mdc->data(), mdc->size());
    // A bad MDC header and a wrong hash give the same error, so the caller cannot tell them apart.
    if (!ok) return fail(ErrorKind::Integrity, "modification detected");
    return SecretBytes(all->begin() + static_cast<std::ptrdiff_t>(bs + 2),
                       all->begin() + static_cast<std::ptrdiff_t>(n - 22));
}

}  // namespace

struct Decryptor::State {
    SecretBytes plaintext;
    // Moves forward in read alone and stays at or below plaintext.size(), so the subtraction there
    // cannot wrap.
    std::size_t offset = 0;
    Certificate certificate;
};

Decryptor::Decryptor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because destroying a unique_ptr to it requires that. A
// moved-from Decryptor has no state and must not be read.
Decryptor::Decryptor(Decryptor&&) noexcept = default;
Decryptor& Decryptor::operator=(Decryptor&&) noexcept = default;
Decryptor::~Decryptor() = default;

// Returns 0 at the end, or for an empty buffer. With 4096-octet reads, 10000 octets come as 4096,
// 4096, 1808 and then 0.
Result<std::size_t> Decryptor::read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), state_->plaintext.size() - state_->offset);
    std::copy_n(state_->plaintext.begin() + static_cast<std::ptrdiff_t>(state_->offset), n, out.begin());
    state_->offset += n;
    return n;
}

bool Decryptor::message_processed() const { return state_->offset == state_->plaintext.size(); }

const Certificate& Decryptor::certificate() const { return state_->certificate; }

Result<Decryptor> Decryptor::create(std::span<const std::uint8_t> message, const Policy& /*policy*/,
                                    DecryptionHelper& helper, const DecryptorLimits& limits) {
    std::vector<Pkesk> pkesks;
    std::vector<Skesk> skesks;
    std::optional<internal::Packet> encrypted;
    Cursor c(message);
    while (!c.empty()) {
        auto packet = internal::read_packet(c, message.size());
        if (!packet) return std::unexpected(packet.error());
        const auto tag = static_cast<Tag>(packet->tag);
        // Tested before the check for trailing data, so these two may also follow the encrypted
        // packet.
        if (tag == Tag::Marker || tag == Tag::Padding) continue;
        if (encrypted) return fail(ErrorKind::Malformed, "data after the encrypted packet");
        switch (tag) {
            case Tag::Pkesk: {
                if (pkesks.size() >= limits.max_pkesks) return fail(ErrorKind::Recipients, "too many session key packets");
                auto p = parse_pkesk(packet->body);
                if (!p) {
                    // Versions from the future are ignored, as RFC 9580 asks.
                    if (p.error().kind == ErrorKind::Unsupported) continue;
                    return std::unexpected(p.error());
                }
                pkesks.push_back(std::move(*p));
                break;
            }
            case Tag::Skesk:
                if (packet->body.empty()) return fail(ErrorKind::Malformed, "empty SKESK");
                skesks.push_back(Skesk{packet->body[0]});
                break;
            case Tag::Seipd:
            case Tag::AeadEncryptedData:
                encrypted = std::move(*packet);
                break;
            case Tag::SymmetricallyEncryptedData:
                return fail(ErrorKind::Policy, "unprotected encrypted data refused");
            default:
                return fail(ErrorKind::Unsupported, "not an encrypted message");
        }
    }
    if (!encrypted) return fail(ErrorKind::Malformed, "no encrypted data");
    // The container's spans point into this packet's body, so encrypted must stay in place until
    // decryption is done.
    auto container = parse_container(static_cast<Tag>(encrypted->tag), encrypted->body);
    if (!container) return std::unexpected(container.error());
    const bool aead = !(container->tag == Tag::Seipd && container->version == 1);

    // The accepted session key; the full decryption waits until the helper
    // has returned.
    std::optional<SessionKey> accepted;
    const SessionKeyTrial trial = [&](SymmetricAlgorithm algorithm, std::span<const std::uint8_t> key) -> bool {
        // The first key accepted is final; later trials are refused.
        if (accepted) return false;
        if (key_size(algorithm) == 0 || key.size() != key_size(algorithm)) return false;
        // The AEAD formats have no quick check: a key of the right cipher and length is accepted
        // here, and a wrong one shows up as a failed tag after the helper has returned.
        if (aead) {
            if (algorithm != container->symmetric) return false;
        } else {
            // The quick check: the last two octets of the random prefix repeat.
            const std::size_t bs = internal::block_size(algorithm);
            if (container->encrypted.size() < bs + 2 + 22) return false;
            auto prefix = internal::cfb_decrypt(algorithm, key, container->encrypted.first(bs + 2));
            // With 16-octet blocks, octets 14 and 15 must equal 16 and 17. A wrong key passes by
            // chance about once in 65536 tries, so the MDC check still decides.
            if (!prefix || (*prefix)[bs - 2] != (*prefix)[bs] || (*prefix)[bs - 1] != (*prefix)[bs + 1]) return false;
        }
        // Copied, since the span may point at memory that the helper releases.
        accepted = SessionKey{algorithm, SecretBytes(key.begin(), key.end())};
        return true;
    };
    // The trial captures locals of this function by reference, so the helper must not keep it
    // beyond this call.
    auto certificate =
        helper.decrypt(pkesks, skesks, aead ? std::optional(container->symmetric) : std::nullopt, trial);
    if (!certificate) return std::unexpected(certificate.error());
    if (!accepted) return fail(ErrorKind::SessionKey, "no session key was accepted");

    auto inner = aead ? decrypt_aead(*container, accepted->key, limits.max_plaintext)
                      : decrypt_seipd_v1(*container, accepted->algorithm, accepted->key);
    if (!inner) return std::unexpected(inner.error());

    std::vector<Layer> layers;
    layers.push_back(Layer{LayerKind::Encryption, container->symmetric,
                           aead ? std::optional(container->aead) : std::nullopt, {}});
    // The v1 container left its cipher unset, so the layer takes the one that came with the
    // accepted key.
    if (!aead) layers.back().symmetric = accepted->algorithm;
    auto state = std::make_unique<State>();
    bool have_literal = false;
    if (auto r = unwrap_layers(*inner, layers, state->plaintext, have_literal, 0, limits.max_plaintext); !r)
        return std::unexpected(r.error());
    if (!have_literal) return fail(ErrorKind::Malformed, "no literal data");
    // Runs before a Decryptor exists, so an objection from the helper withholds the whole
    // plaintext.
    if (auto r = helper.check_structure(layers); !r) return std::unexpected(r.error());
    state->certificate = std::move(*certificate);
    return Decryptor(std::move(state));
}

}  // namespace openpgp
