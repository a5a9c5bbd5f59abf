/*
 * The constructor opens the socket and starts one thread, which takes connections one after
 * another: it reads up to the blank line, notes the request line and sends what the responder
 * returns. The noted lines are shared with the test under mutex_, and the stop flag is atomic. The
 * responder runs on that thread, so what it captures must outlive this object and bear use from
 * there. The destructor sets the flag, joins the thread and only then closes the socket the thread
 * polls.
 */
#pragma once
// A stand-in home base on 127.0.0.2: answers every request with the reply
// its responder gives for the request line, or holds the connection open
// without answering when the reply is empty.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marrowfen {

class StandInHomeBase {
public:
    using Responder = std::function<std::string(const std::string& requestLine)>;

    explicit StandInHomeBase(Responder responder) : responder_(std::move(responder)) {
        signal(SIGPIPE, SIG_IGN);
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = inet_addr("127.0.0.2");
        // The port in addr is still 0, so the kernel picks a free one and getsockname reads it
        // back. If this fails, port_ stays 0 and no thread is started.
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0) return;
        socklen_t len = sizeof addr;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~StandInHomeBase() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(listenFd_);
    }

    // "http://127.0.0.2:<port>"
    std::string prefix() const { return "http://127.0.0.2:" + std::to_string(port_); }

    std::vector<std::string> requestLines() {
        std::lock_guard<std::mutex> held(mutex_);
        return lines_;
    }

    size_t requestCount() { return requestLines().size(); }

    // An answer body of the home base: header length, its time, the public
    // address, an unused word, then the entries.
    static std::string answer(uint32_t time, uint32_t publicAddr, const std::string& entries,
                              uint32_t headerLength = 12) {
        std::string body;
        // Copies the four bytes as they lie in memory, so the caller converts to network order
        // first; publicAddr arrives that way already.
        auto word = [&body](uint32_t networkOrder) { body.append(reinterpret_cast<const char*>(&networkOrder), 4); };
        word(htonl(headerLength));
        word(htonl(time));
        word(publicAddr);
        word(0);
        // The length does not count its own word: 20 adds 8 zero bytes and the entries start at
        // byte 24.
        if (headerLength > 12) body.append(headerLength - 12, '\0');
        return body + entries;
    }

    static std::string ok(const std::string& body) { return "HTTP/1.0 200 OK\r\n\r\n" + body; }

private:
    void serve() {
        std::vector<int> held;
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The timeout lets the loop look at stop_ about every 50 ms when nobody connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            std::string request;
            char chunk[512];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                request.append(chunk, static_cast<size_t>(n));
            }
            std::string line = request.substr(0, request.find("\r\n"));
            {
                // Noted before the reply goes out, so a client that has its answer finds its
                // request counted.
                std::lock_guard<std::mutex> guard(mutex_);
                lines_.push_back(line);
            }
            std::string reply = responder_(line);
            if (reply.empty()) {
                held.push_back(fd);
                continue;
            }
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(fd);
        }
        for (int fd : held) close(fd);
    }

    Responder responder_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace marrowfen
