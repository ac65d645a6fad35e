/*
 * Runs gpg and gpgconf and turns their output into certificate bytes or the agent's socket path.
 * Output counts only once `finished` has seen a successful exit. The socket query has two halves,
 * so a caller can do other work while gpgconf runs: the constructor starts it and `result` waits
 * for it and checks the path.
 */
#include "gnupg_tools.hpp"

#include "key_ids.hpp"

namespace quillet::pass_decrypt {

namespace {

// gpgconf prints one short line; the bound only keeps a broken gpgconf from
// filling memory.
constexpr std::size_t gpgconf_output_limit = 1024 * 1024;

const tool::Request gpgconf_agent_socket{.argv = {"gpgconf", "--list-dirs", "agent-socket"},
                                         .input = std::nullopt,
                                         .time_limit = tool::kNoTimeLimit};

std::optional<std::vector<std::uint8_t>> finished(std::expected<tool::Exit, tool::Error> exit,
                                                  std::vector<std::uint8_t>& output) {
    if (!exit || !exit->succeeded()) return std::nullopt;
    return std::move(output);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> capture_output(const std::vector<std::string>& argv, std::size_t limit) {
    std::vector<std::uint8_t> output;
    auto exit = tool::run_capturing({.argv = argv, .input = std::nullopt, .time_limit = tool::kNoTimeLimit}, limit, output);
    return finished(std::move(exit), output);
}

std::expected<std::vector<std::uint8_t>, DecryptError> export_certificates(
    const std::vector<std::string>& key_ids) {
    // "armor" in the user's gpg.conf would make the export text; the
    // certificates are read in binary form.
    std::vector<std::string> argv{"gpg", "--batch", "--no-armor", "--export", "--"};
    // The ids follow "--", so one that begins with a dash is not read as an option.
    argv.insert(argv.end(), key_ids.begin(), key_ids.end());
    auto output = capture_output(argv, export_limit);
    // A successful exit with nothing exported is a failure too, as there is no certificate to
    // read.
    if (!output || output->empty()) return std::unexpected(DecryptError::CertificatesUnavailable);
    return std::move(*output);
}

AgentSocketQuery::AgentSocketQuery() {
    // A failed start is kept quiet here and leaves `child_` empty, which `result` reports.
    if (auto started = tool::Tool::start(gpgconf_agent_socket, true)) child_ = std::move(*started);
}

std::expected<std::filesystem::path, DecryptError> AgentSocketQuery::result() {
    if (!child_) return std::unexpected(DecryptError::AgentUnavailable);
    std::vector<std::uint8_t> bytes;
    tool::BytesSink sink(bytes);
    auto exit = child_->finish(&sink, gpgconf_output_limit);
    // Dropped after one use, so a second call to `result` reports AgentUnavailable.
    child_.reset();
    const auto output = finished(std::move(exit), bytes);
    if (!output) return std::unexpected(DecryptError::AgentUnavailable);
    auto trimmed = trim_utf8({reinterpret_cast<const char*>(output->data()), output->size()});
    // Only an absolute path is accepted; a relative one would depend on the working directory.
    if (!trimmed || trimmed->empty() || trimmed->front() != '/')
        return std::unexpected(DecryptError::AgentUnavailable);
    return std::filesystem::path(std::string(*trimmed));
}

std::expected<std::filesystem::path, DecryptError> agent_socket_path() {
    return AgentSocketQuery().result();
}

}  // namespace quillet::pass_decrypt
