#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vistrel::test {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// Waits until fd is readable or the server stops; false on stop.
bool wait_readable(int fd, int stop_fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (fds[1].revents != 0) return false;
        return true;
    }
}

// False once the peer is gone or the server stops.
bool send_all(int fd, std::string_view data, int stop_fd) {
    while (!data.empty()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents != 0) return false;
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

std::string Request::header(std::string_view name) const {
    const std::string wanted = lower(name) + ":";
    for (const std::string& line : header_lines) {
        if (lower(line).starts_with(wanted)) {
            std::string value = line.substr(wanted.size());
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
    }
    return "";
}

bool Request::has_header(std::string_view name) const {
    const std::string wanted = lower(name) + ":";
    for (const std::string& line : header_lines) {
        if (lower(line).starts_with(wanted)) return true;
    }
    return false;
}

HttpServer::HttpServer() {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        throw std::runtime_error("bind/listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
    const char byte = 'x';
    (void)!::write(stop_pipe_[1], &byte, 1);
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void HttpServer::route(const std::string& key, Reply reply) {
    const std::lock_guard lock(mutex_);
    routes_[key] = std::move(reply);
}

std::vector<Request> HttpServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void HttpServer::clear_requests() {
    const std::lock_guard lock(mutex_);
    requests_.clear();
}

void HttpServer::accept_loop() {
    while (wait_readable(listen_fd_, stop_pipe_[0])) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

Reply HttpServer::find(const Request& request) const {
    const std::lock_guard lock(mutex_);
    if (auto it = routes_.find(request.method + " " + request.target); it != routes_.end()) return it->second;
    if (auto it = routes_.find(request.target); it != routes_.end()) return it->second;
    return Reply{404, {"Content-Type: text/plain"}, "not found\n"};
}

void HttpServer::serve(int fd) {
    std::string data;
    std::size_t end = std::string::npos;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!wait_readable(fd, stop_pipe_[0])) return;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    Request request;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < end) {
        const std::size_t line_end = data.find("\r\n", line_start);
        const std::string line = data.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            const auto space1 = line.find(' ');
            const auto space2 = line.find(' ', space1 + 1);
            request.method = line.substr(0, space1);
            request.target = line.substr(space1 + 1, space2 - space1 - 1);
        } else {
            request.header_lines.push_back(line);
        }
    }
    const Reply reply = find(request);
    {
        const std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    switch (reply.behaviour) {
        case Reply::Behaviour::NeverAnswer:
            // Holds the connection open until the client gives up or the server stops.
            while (wait_readable(fd, stop_pipe_[0])) {
                char buffer[256];
                if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
            }
            return;
        case Reply::Behaviour::CloseAtOnce:
            return;
        case Reply::Behaviour::Answer:
        case Reply::Behaviour::Endless:
            break;
    }
    const bool endless = reply.behaviour == Reply::Behaviour::Endless;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const std::string& line : reply.headers) head += line + "\r\n";
    if (!endless) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!send_all(fd, head, stop_pipe_[0])) return;
    if (endless && !reply.body.empty()) {
        while (send_all(fd, reply.body, stop_pipe_[0])) {
        }
        return;
    }
    if (request.method != "HEAD" || reply.body_on_head) (void)send_all(fd, reply.body, stop_pipe_[0]);
    ::shutdown(fd, SHUT_WR);
    // Lets the client read everything before the socket goes away.
    char buffer[256];
    while (wait_readable(fd, stop_pipe_[0]) && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace vistrel::test
