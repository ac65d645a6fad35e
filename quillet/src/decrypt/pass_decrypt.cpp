#include "pass_decrypt.hpp"

#include <algorithm>

#include "decrypt_limits.hpp"
#include "entry_ciphertext.hpp"
#include "entry_fields.hpp"
#include "openpgp.hpp"
#include "gnupg_tools.hpp"
#include "helper.hpp"
#include "key_ids.hpp"

namespace quillet {

std::expected<SecretBuffer, DecryptError> decrypt_plaintext(const std::filesystem::path& entry,
                                                            const std::filesystem::path& store_root) {
    using namespace pass_decrypt;
    // The order of these steps decides the kind when several things are wrong.
    auto key_ids = find_key_ids(entry, store_root);
    if (!key_ids) return std::unexpected(key_ids.error());
    // gpgconf runs while gpg exports, which saves one program's start-up per
    // entry; its answer is only looked at after the export's, so the first
    // failure in the order of the steps still decides the kind.
    AgentSocketQuery socket_query;
    auto exported = export_certificates(*key_ids);
    if (!exported) return std::unexpected(exported.error());
    auto socket = socket_query.result();
    if (!socket) return std::unexpected(socket.error());

    auto certificates = openpgp::parse_certificates(*exported);
    if (!certificates || certificates->empty() || certificates->size() > certificates_max ||
        std::ranges::any_of(*certificates, [](const auto& c) { return c.has_secret_key_material(); }))
        return std::unexpected(DecryptError::CertificatesUnavailable);

    auto ciphertext = read_entry_ciphertext(entry);
    if (!ciphertext) return std::unexpected(DecryptError::NotAuthenticated);

    const auto policy = openpgp::Policy::standard_now();
    auto phase = std::make_shared<PhaseCell>();
    Helper helper(std::move(*certificates), std::move(*socket), phase, policy);
    // More session key packets than an entry may have are refused by the
    // library before the helper would count them: the same unsupported
    // recipient set, however many there are.
    openpgp::DecryptorLimits limits;
    limits.max_pkesks = pkesk_max;
    auto decryptor = openpgp::Decryptor::create(*ciphertext, policy, helper, limits);
    if (!decryptor && decryptor.error().kind == openpgp::ErrorKind::Recipients)
        return std::unexpected(DecryptError::RecipientUnavailable);
    // Refused before the helper was called, the cell still says NotAuthenticated.
    if (!decryptor) return std::unexpected(phase->value);

    // One allocation, one byte past the largest plaintext, read into directly:
    // no partial copy of the secret is left behind in released memory.
    SecretBuffer plaintext(plaintext_limit + 1);
    std::size_t filled = 0;
    while (filled < plaintext.capacity()) {
        auto got = decryptor->read({plaintext.data() + filled, plaintext.capacity() - filled});
        if (!got) return std::unexpected(phase->value);
        if (*got == 0) break;
        filled += *got;
    }
    plaintext.resize(filled);
    if (filled > plaintext_limit || !decryptor->message_processed())
        return std::unexpected(DecryptError::NotAuthenticated);
    return plaintext;
}

std::expected<SecretBuffer, DecryptError> decrypt_selected(const std::filesystem::path& entry,
                                                           const std::filesystem::path& store_root) {
    auto plaintext = decrypt_plaintext(entry, store_root);
    if (!plaintext) return plaintext;
    const auto line = first_line_password(plaintext->view());
    if (!line) return std::unexpected(DecryptError::NotAuthenticated);
    plaintext->truncate(line->size());
    return plaintext;
}

}  // namespace quillet
