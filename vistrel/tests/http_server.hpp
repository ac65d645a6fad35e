#pragma once

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, run on threads of
// the test process: exact routes, recorded requests, and misbehaving answers
// (silence, an immediate close) that real servers show.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::test {

struct Reply {
    // Endless: no Content-Length, then the body over and over until the client
    // hangs up (a broken or hostile server's never-ending body).
    enum class Behaviour { Answer, NeverAnswer, CloseAtOnce, Endless };

    int status = 200;
    // Raw header lines without line ending, e.g. "Content-Type: image/png".
    std::vector<std::string> headers;
    std::string body;
    Behaviour behaviour = Behaviour::Answer;
    bool body_on_head = false;  // misbehave: send the body to a HEAD request too
};

struct Request {
    std::string method;
    std::string target;
    std::vector<std::string> header_lines;

    // The value of the first header with this name (ASCII case ignored), or "".
    [[nodiscard]] std::string header(std::string_view name) const;
    [[nodiscard]] bool has_header(std::string_view name) const;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string base_url() const;

    // Serves reply for any method on this exact target ("/a/b"); "HEAD /a" or
    // "GET /a" binds one method only and wins over the plain form.
    void route(const std::string& key, Reply reply);
    [[nodiscard]] std::vector<Request> requests() const;
    void clear_requests();

private:
    void accept_loop();
    void serve(int fd);
    Reply find(const Request& request) const;

    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vistrel::test
