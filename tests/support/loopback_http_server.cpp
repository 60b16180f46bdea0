#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pivra::testing {

namespace {

std::string lowered(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

void sendAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string HTTPRequestRecord::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (lowered(key) == lowered(name)) return value;
    }
    return {};
}

bool HTTPRequestRecord::hasHeader(const std::string& name) const {
    for (const auto& header : headers) {
        if (lowered(header.first) == lowered(name)) return true;
    }
    return false;
}

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("bind/listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections) connection.join();
}

std::vector<HTTPRequestRecord> LoopbackHTTPServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t LoopbackHTTPServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void LoopbackHTTPServer::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(connection);
            break;
        }
        connections_.emplace_back([this, connection] { serve(connection); });
    }
}

void LoopbackHTTPServer::serve(int connection) {
    // Read the request head (bounded), with a short poll so a stopping server is noticed.
    std::string head;
    const auto started = std::chrono::steady_clock::now();
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20) && !stopping_ &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        pollfd readable{connection, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    const auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
        ::close(connection);
        return;
    }
    HTTPRequestRecord request;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < end) {
        std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
            const auto space1 = line.find(' ');
            const auto space2 = line.find(' ', space1 + 1);
            request.method = line.substr(0, space1);
            request.target = line.substr(space1 + 1, space2 - space1 - 1);
            first = false;
        } else if (const auto colon = line.find(':'); colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            request.headers.emplace_back(line.substr(0, colon), value);
        }
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const HTTPReply reply = handler_(request);
    if (reply.hang || reply.delay.count() > 0) {
        std::unique_lock lock(mutex_);
        if (reply.hang) {
            // Until the server stops or the client hangs up.
            while (!stopping_) {
                stopped_.wait_for(lock, std::chrono::milliseconds(50));
                pollfd closed{connection, POLLIN | POLLRDHUP, 0};
                if (::poll(&closed, 1, 0) > 0) break;
            }
        } else {
            stopped_.wait_for(lock, reply.delay, [this] { return stopping_.load(); });
        }
    }
    if (!reply.hang && !stopping_) {
        std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
        for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
        response += "Content-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(connection, response);
    }
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
}

}  // namespace pivra::testing
