#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread per connection, one request per
// connection, an empty body. The handler decides each answer; every request is recorded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pivra::testing {

struct HTTPRequestRecord {
    std::string method;
    std::string target;  // the path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;

    // The value of a header (names without regard to letter case), or "" when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct HTTPReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Held back this long before answering (cut short when the server stops).
    std::chrono::milliseconds delay{0};
    // Never answer; the connection stays open until the client goes or the server stops.
    bool hang = false;
};

class LoopbackHTTPServer {
public:
    using Handler = std::function<HTTPReply(const HTTPRequestRecord&)>;

    explicit LoopbackHTTPServer(Handler handler);
    ~LoopbackHTTPServer();
    LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
    LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

    int port() const noexcept { return port_; }
    std::vector<HTTPRequestRecord> requests() const;
    std::size_t requestCount() const;

private:
    void acceptLoop();
    void serve(int connection);

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    std::vector<HTTPRequestRecord> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace pivra::testing
