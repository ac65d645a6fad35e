/*
 * Opens one encrypted message by matching its PKESKs to the encryption subkeys of the
 * certificates, finding the first such subkey gpg-agent holds, and having the agent do the
 * private-key step. keygrip_of and agent_ciphertext turn library types into what the agent takes,
 * and AgentDecryptor sends them over a connection that Helper::decrypt opens and keeps for the
 * length of the call. Each stage first stores in the shared phase cell the error a failure there
 * stands for, so those writes must stay ahead of the work they describe.
 */
#include "helper.hpp"

#include "sexp.hpp"

namespace quillet::pass_decrypt {

namespace {

std::unexpected<openpgp::Error> fail(const char* text) {
    return std::unexpected(openpgp::Error{openpgp::ErrorKind::Callback, text});
}

bool is_rsa(openpgp::PublicKeyAlgorithm algorithm) {
    return algorithm == openpgp::PublicKeyAlgorithm::RsaEncryptSign ||
           algorithm == openpgp::PublicKeyAlgorithm::RsaEncryptOnly ||
           algorithm == openpgp::PublicKeyAlgorithm::RsaSignOnly;
}

// The encryption algorithms whose private-key step gpg-agent does for
// quillet. GnuPG 2.2 cannot hold X25519 or X448 keys (algorithms 25 and 26
// of RFC 9580) at all, so their subkeys count as unsupported recipients:
// an entry encrypted to one fails as having no usable recipient, not as an
// agent that is unavailable.
bool agent_decrypts(openpgp::PublicKeyAlgorithm algorithm) {
    return is_rsa(algorithm) || algorithm == openpgp::PublicKeyAlgorithm::Ecdh;
}

// One recipient that the message and the exported certificates agree on.
struct Match {
    // Nothing here is owned. The subkey pointer is used after the validation result that supplied
    // it is gone, so it must point into the certificate, which certificates_ keeps alive.
    const openpgp::Certificate* certificate;
    const openpgp::Subkey* subkey;
    const openpgp::Pkesk* pkesk;
};

std::string prompt_for(const openpgp::PublicKey& key) {
    return "Please enter the passphrase to unlock the OpenPGP secret key\n" + key.fingerprint.hex() +
           "\nso that quillet can open a password-store entry.";
}

}  // namespace

std::optional<Keygrip> keygrip_of(const openpgp::PublicKey& key) {
    using openpgp::PublicKeyAlgorithm;
    // The grip depends on the modulus alone, so the three RSA algorithm numbers share one path.
    if (is_rsa(key.algorithm)) return rsa_keygrip(key.rsa_n);
    if (key.algorithm == PublicKeyAlgorithm::Ecdh || key.algorithm == PublicKeyAlgorithm::Ecdsa ||
        key.algorithm == PublicKeyAlgorithm::EddsaLegacy)
        return ecc_keygrip(key.curve_oid, key.ecc_point);
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> agent_ciphertext(const openpgp::Pkesk& pkesk) {
    SexpWriter sexp;
    if (is_rsa(pkesk.algorithm)) {
        // Builds (enc-val (rsa (a C))), where C is the RSA ciphertext.
        sexp.open()
            .atom("enc-val")
            .open()
            .atom("rsa")
            .open()
            .atom("a")
            .atom(pkesk.rsa_c)
            .close()
            .close()
            .close();
    } else if (pkesk.algorithm == openpgp::PublicKeyAlgorithm::Ecdh) {
        // Builds (enc-val (ecdh (s WRAPPED) (e EPHEMERAL))); the two lists s and e close
        // themselves, and the last two closes end ecdh and enc-val.
        sexp.open().atom("enc-val").open().atom("ecdh");
        sexp.open().atom("s").atom(pkesk.wrapped_key).close();
        sexp.open().atom("e").atom(pkesk.ephemeral).close();
        sexp.close().close();
    } else {
        return std::nullopt;
    }
    return sexp.bytes();
}

openpgp::Result<openpgp::SecretBytes> AgentDecryptor::raw_decrypt(const openpgp::Pkesk& pkesk) {
    auto ciphertext = agent_ciphertext(pkesk);
    // Checked before the agent is contacted, so a mismatch never leads to a passphrase prompt. The
    // algorithm numbers must be equal: RsaEncryptOnly does not pass for RsaEncryptSign.
    if (!ciphertext || pkesk.algorithm != key_.algorithm)
        return std::unexpected(
            openpgp::Error{openpgp::ErrorKind::Unsupported, "algorithm not handled by the agent"});
    auto reply = connection_.decrypt(grip_, *ciphertext, prompt_for(key_));
    if (!reply)
        return std::unexpected(openpgp::Error{openpgp::ErrorKind::SessionKey, "agent did not decrypt"});
    auto value = parse_value_reply(reply->bytes());
    if (!value)
        return std::unexpected(openpgp::Error{openpgp::ErrorKind::SessionKey, "unexpected agent reply"});
    return openpgp::SecretBytes(value->begin(), value->end());
}

openpgp::Result<openpgp::Certificate> Helper::decrypt(std::span<const openpgp::Pkesk> pkesks,
                                                      std::span<const openpgp::Skesk> skesks,
                                                      std::optional<openpgp::SymmetricAlgorithm> symmetric,
                                                      const openpgp::SessionKeyTrial& try_session_key) {
    phase_->value = DecryptError::RecipientUnavailable;
    // Any SKESK refuses the message, even when a usable PKESK stands beside it.
    if (pkesks.empty() || pkesks.size() > pkesk_max || !skesks.empty()) return fail("unsupported recipients");

    std::vector<Match> matches;
    for (const auto& certificate : certificates_) {
        // One certificate that fails validation ends the whole attempt; it is not skipped in
        // favour of the others.
        auto valid = openpgp::validate_certificate(certificate, policy_);
        if (!valid) return fail("invalid certificate");
        for (const openpgp::Subkey* subkey : valid->encryption_subkeys) {
            if (!agent_decrypts(subkey->key.algorithm)) continue;
            for (const auto& pkesk : pkesks) {
                // An anonymous PKESK names no key to compare with, so a message holding only such
                // packets ends with no match.
                if (pkesk.algorithm == subkey->key.algorithm && !pkesk.recipient.anonymous() &&
                    pkesk.recipient.aliases(subkey->key.fingerprint))
                    matches.push_back({&certificate, subkey, &pkesk});
            }
        }
    }
    if (matches.empty()) return fail("missing or ambiguous recipient");

    // A blocking client needs no runtime; the agent phase starts here.
    phase_->value = DecryptError::AgentUnavailable;
    auto connection = AgentConnection::connect(agent_socket_, current_session_options());
    if (!connection) return fail("agent connection");
    // Stores encrypted to several keys (a team, or a backup key) hold a PKESK
    // for each; the first subkey the agent holds, in the order found, opens it.
    const Match* chosen = nullptr;
    Keygrip grip{};
    for (const auto& match : matches) {
        // A subkey without a grip, or one the agent lacks, is passed over. With matches A and B
        // and only B in the agent, B is chosen. Once one is chosen, a later failure does not go
        // back to try the next.
        auto candidate = keygrip_of(match.subkey->key);
        if (candidate && connection->has_key(*candidate)) {
            chosen = &match;
            grip = *candidate;
            break;
        }
    }
    if (chosen == nullptr) return fail("agent key unavailable");
    // The decryptor keeps references to the connection and the key, so both must outlive
    // decrypt_pkesk below.
    AgentDecryptor decryptor(*connection, chosen->subkey->key, grip);

    phase_->value = DecryptError::NotUnlocked;
    auto session_key = openpgp::decrypt_pkesk(*chosen->pkesk, decryptor, symmetric);
    if (!session_key || !try_session_key(session_key->algorithm, session_key->key))
        return fail("decryption unsuccessful");

    // The session key has been accepted, so a later failure concerns the message's content and no
    // longer the key.
    phase_->value = DecryptError::NotAuthenticated;
    return *chosen->certificate;
}

// Accepts encryption outermost with nothing but compression inside: Encryption, Compression
// passes, while any other kind of layer after the first is refused. The empty check also keeps
// front() and subspan(1) valid.
openpgp::Result<void> Helper::check_structure(std::span<const openpgp::Layer> layers) {
    if (layers.empty() || layers.front().kind != openpgp::LayerKind::Encryption)
        return fail("unsupported message structure");
    for (const auto& layer : layers.subspan(1))
        if (layer.kind != openpgp::LayerKind::Compression) return fail("unsupported message structure");
    return {};
}

}  // namespace quillet::pass_decrypt
