/*
 * Talks to gpg-agent over its Assuan socket: passes on the session's terminal, display and locale
 * settings, asks whether a key is there, and has a ciphertext decrypted. session_options turns an
 * environment into OPTION arguments, connect sends them once on a new context, and has_key and
 * decrypt reuse that context. During decryption libassuan calls back into this code, with one
 * DecryptExchange shared between the callbacks. All traffic runs under a SigpipeBlock, so an agent
 * that goes away shows up as an error.
 */
#include "agent_client.hpp"

#include <assuan.h>
#include <gpg-error.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "c_handle.hpp"
#include "fd_io.hpp"

extern char** environ;

namespace quillet::pass_decrypt {

namespace {

// Assuan's own bound on a command line, line feed included.
constexpr std::size_t assuan_line_max = ASSUAN_LINELENGTH - 2;

// Bound on a decryption reply: an RSA-8192 block or an ECC point in its
// S-expression is far below it.
constexpr std::size_t reply_limit = 16 * 1024;

using Context = CHandle<std::remove_pointer_t<assuan_context_t>, assuan_release>;

// For commands where only the final success or failure counts, so no callbacks are given.
bool transact(assuan_context_t ctx, const std::string& line) {
    return assuan_transact(ctx, line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
}

std::optional<std::string> env_value(const std::vector<std::string>& environment, std::string_view name) {
    // The last definition wins, as getenv would see it after putenv.
    std::optional<std::string> found;
    for (const auto& entry : environment) {
        // The size test makes the index valid, and the '=' test keeps TERM from matching
        // TERMINAL=x. An entry "TERM=" gives an empty string, which is not the same as absent.
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            found = entry.substr(name.size() + 1);
    }
    return found;
}

// The locale category as setlocale(category, "") would pick it.
std::optional<std::string> locale_for(const std::vector<std::string>& environment,
                                      std::string_view category) {
    for (auto name : {std::string_view("LC_ALL"), category, std::string_view("LANG")}) {
        auto value = env_value(environment, name);
        // An empty variable counts as unset: with LC_ALL empty and LC_CTYPE set to C.UTF-8, the
        // result is C.UTF-8.
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

}  // namespace

std::vector<AgentOption> session_options(const std::vector<std::string>& environment,
                                         const std::optional<std::string>& tty) {
    // The variables GnuPG forwards: those the agent knows by an option name,
    // then the rest through putenv, in GnuPG's order.
    struct Forwarded {
        std::string_view variable;
        std::string_view option;  // empty: passed with putenv
    };
    static constexpr Forwarded forwarded[] = {
        {"GPG_TTY", "ttyname"},
        {"TERM", "ttytype"},
        {"DISPLAY", "display"},
        {"XAUTHORITY", "xauthority"},
        {"XMODIFIERS", ""},
        {"WAYLAND_DISPLAY", ""},
        {"XDG_SESSION_TYPE", ""},
        {"QT_QPA_PLATFORM", ""},
        {"GTK_IM_MODULE", ""},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"QT_IM_MODULE", ""},
        {"INSIDE_EMACS", ""},
        {"PINENTRY_USER_DATA", "pinentry-user-data"},
    };
    std::vector<AgentOption> options;
    // The 7 in the test is the length of "OPTION ", which connect puts in front. An option that
    // does not fit is left out and the others still go.
    auto add = [&](std::string option) {
        // A value with a line end cannot travel in one command line, and a
        // line past Assuan's limit would be refused.
        if (option.find_first_of("\r\n") != std::string::npos || option.size() + 7 > assuan_line_max) return;
        options.push_back(std::move(option));
    };
    for (const auto& [variable, option] : forwarded) {
        auto value = env_value(environment, variable);
        // The given terminal only fills a gap: a GPG_TTY in the environment wins, even an empty
        // one.
        if (!value && variable == "GPG_TTY") value = tty;
        if (!value) continue;
        if (option.empty())
            add("putenv=" + std::string(variable) + "=" + *value);
        else
            add(std::string(option) + "=" + *value);
    }
    if (auto ctype = locale_for(environment, "LC_CTYPE")) add("lc-ctype=" + *ctype);
    if (auto messages = locale_for(environment, "LC_MESSAGES")) add("lc-messages=" + *messages);
    return options;
}

std::vector<AgentOption> current_session_options() {
    std::vector<std::string> environment;
    // environ itself can be null, for example after clearenv, hence the first test.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    std::optional<std::string> tty;
    if (::isatty(0) == 1) {
        char name[256];
        // ttyname_r returns an error number, 0 for success; a name too long for the buffer leaves
        // tty absent.
        if (::ttyname_r(0, name, sizeof name) == 0) tty = name;
    }
    return session_options(environment, tty);
}

// "a b+c" becomes "a+b%2Bc". Control characters are escaped because a raw line feed would end the
// command early; bytes from 0x80 up pass unchanged, so UTF-8 text stays intact.
std::string assuan_plus_escape(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == ' ') {
            out.push_back('+');
        } else if (byte < 0x20 || c == '+' || c == '%' || c == '"' || byte == 0x7F) {
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct AgentConnection::State {
    Context ctx;
};

AgentConnection::AgentConnection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
AgentConnection::AgentConnection(AgentConnection&&) noexcept = default;
AgentConnection& AgentConnection::operator=(AgentConnection&&) noexcept = default;
AgentConnection::~AgentConnection() {
    if (state_ && state_->ctx) {
        // Releasing the context can still write to the socket. Left to the member's own
        // destructor, that would happen after this guard is gone.
        SigpipeBlock guard;
        state_->ctx.reset();
    }
}

std::optional<AgentConnection> AgentConnection::connect(const std::filesystem::path& socket,
                                                        const std::vector<AgentOption>& options) {
    SigpipeBlock guard;
    assuan_context_t raw = nullptr;
    if (assuan_new(&raw) != 0) return std::nullopt;
    // Owned from here on, so each early return below releases the context.
    Context ctx(raw);
    if (assuan_socket_connect(ctx.get(), socket.c_str(), ASSUAN_INVALID_PID, 0) != 0) return std::nullopt;
    for (const auto& option : options) {
        // Only a putenv option refused as unknown is forgiven; a refused ttyname or display, for
        // instance, fails the whole connect.
        const gpg_error_t err = assuan_transact(ctx.get(), ("OPTION " + option).c_str(), nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        // An older agent may not know a newer variable; GnuPG goes on then too.
        if (err != 0 && !(option.starts_with("putenv=") && gpg_err_code(err) == GPG_ERR_UNKNOWN_OPTION))
            return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->ctx = std::move(ctx);
    return AgentConnection(std::move(state));
}

// False also covers a failed exchange, not just a missing key. Like decrypt, this needs a live
// state_, so it must not be called on a moved-from connection.
bool AgentConnection::has_key(const Keygrip& grip) {
    SigpipeBlock guard;
    return transact(state_->ctx.get(), "HAVEKEY " + keygrip_hex(grip));
}

namespace {

// Lives on decrypt's stack for a single assuan_transact call; the callbacks receive its address as
// their opaque pointer.
struct DecryptExchange {
    assuan_context_t ctx;
    std::span<const std::uint8_t> ciphertext;
    SecretBuffer reply{reply_limit};
    bool overflow = false;
};

gpg_error_t on_reply_data(void* opaque, const void* buffer, std::size_t length) {
    auto* exchange = static_cast<DecryptExchange*>(opaque);
    // The reply may arrive in several pieces. Subtracting cannot wrap, since the size held never
    // exceeds the limit: with 16000 of 16384 bytes held, 384 more fit and 385 are refused.
    if (length > reply_limit - exchange->reply.size()) {
        exchange->overflow = true;
        return gpg_error(GPG_ERR_TOO_LARGE);
    }
    exchange->reply.append({static_cast<const std::uint8_t*>(buffer), length});
    return 0;
}

gpg_error_t on_inquire(void* opaque, const char* line) {
    auto* exchange = static_cast<DecryptExchange*>(opaque);
    // Cuts the keyword off at the first space; without one, strcspn gives the whole line.
    const std::string_view keyword(line, std::strcspn(line, " "));
    if (keyword == "CIPHERTEXT")
        return assuan_send_data(exchange->ctx, exchange->ciphertext.data(), exchange->ciphertext.size());
    // Sent only to clients that asked for it; nothing to answer.
    if (keyword == "PINENTRY_LAUNCHED") return 0;
    return gpg_error(GPG_ERR_ASS_UNKNOWN_INQUIRE);
}

gpg_error_t on_status(void* /*opaque*/, const char* /*line*/) {
    return 0;
}

}  // namespace

std::optional<SecretBuffer> AgentConnection::decrypt(const Keygrip& grip,
                                                     std::span<const std::uint8_t> ciphertext,
                                                     const std::string& description) {
    SigpipeBlock guard;
    assuan_context_t ctx = state_->ctx.get();
    // The order matters: SETKEY selects the key that PKDECRYPT uses, and the description must be
    // in place before the agent prompts.
    if (!transact(ctx, "SETKEY " + keygrip_hex(grip))) return std::nullopt;
    if (!description.empty()) {
        std::string line = "SETKEYDESC " + assuan_plus_escape(description);
        // The prompt text is a courtesy; an agent that refuses it can still decrypt.
        if (line.size() <= assuan_line_max) (void)transact(ctx, line);
    }
    // Keeps libassuan from logging the exchanged lines.
    assuan_begin_confidential(ctx);
    DecryptExchange exchange{ctx, ciphertext};
    const gpg_error_t err = assuan_transact(ctx, "PKDECRYPT", on_reply_data, &exchange, on_inquire, &exchange,
                                            on_status, nullptr);
    // Ends confidential mode before the result is looked at, so a failed decryption does not leave
    // it on for later commands.
    assuan_end_confidential(ctx);
    // An error discards whatever part of the reply had arrived, and an empty reply counts as a
    // failure too.
    if (err != 0 || exchange.overflow || exchange.reply.empty()) return std::nullopt;
    // A member of a local object is not moved implicitly; without std::move this would ask for a
    // copy of the secret.
    return std::move(exchange.reply);
}

}  // namespace quillet::pass_decrypt
