#include "gnupg_tools.hpp"

#include "child_process.hpp"
#include "key_ids.hpp"

namespace quillet::pass_decrypt {

namespace {

// gpgconf prints one short line; the bound only keeps a broken gpgconf from
// filling memory.
constexpr std::size_t gpgconf_output_limit = 1024 * 1024;

}  // namespace

std::expected<std::vector<std::uint8_t>, DecryptError> export_certificates(
    const std::vector<std::string>& key_ids) {
    // "armor" in the user's gpg.conf would make the export text; the
    // certificates are read in binary form.
    std::vector<std::string> argv{"gpg", "--batch", "--no-armor", "--export", "--"};
    argv.insert(argv.end(), key_ids.begin(), key_ids.end());
    auto output = capture_output(argv, export_limit);
    if (!output || output->empty()) return std::unexpected(DecryptError::CertificatesUnavailable);
    return std::move(*output);
}

AgentSocketQuery::AgentSocketQuery() : child_(Capture::start({"gpgconf", "--list-dirs", "agent-socket"})) {}

std::expected<std::filesystem::path, DecryptError> AgentSocketQuery::result() {
    if (!child_) return std::unexpected(DecryptError::AgentUnavailable);
    auto output = child_->finish(gpgconf_output_limit);
    child_.reset();
    if (!output) return std::unexpected(DecryptError::AgentUnavailable);
    auto trimmed = trim_utf8({reinterpret_cast<const char*>(output->data()), output->size()});
    if (!trimmed || trimmed->empty() || trimmed->front() != '/')
        return std::unexpected(DecryptError::AgentUnavailable);
    return std::filesystem::path(std::string(*trimmed));
}

std::expected<std::filesystem::path, DecryptError> agent_socket_path() {
    return AgentSocketQuery().result();
}

}  // namespace quillet::pass_decrypt
