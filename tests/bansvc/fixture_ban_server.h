// A ban server on loopback for the tests: records every request and answers
// each with the canned reply the test set. Probe connections (opened and
// closed without a byte) are counted apart. One connection at a time, on a
// thread of its own; every wait is bounded, and the destructor stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_message.h"
#include "platform/socket.h"

namespace mv {

class FixtureBanServer {
public:
    enum class Behaviour {
        Answer,      // sends the reply, then closes
        CloseEarly,  // sends the reply (meant to be cut short), then closes
        Silent,      // reads the request and never answers
        Trickle,     // sends the reply one byte every 20 ms
    };

    FixtureBanServer() {
        Socket::openTcp(listener_);
        listener_.bind(kLoopbackAddress, 0);
        listener_.listen(16);
        SocketAddress bound;
        listener_.localAddress(bound);
        port_ = bound.port;
        thread_ = std::thread([this] { serve(); });
    }
    ~FixtureBanServer() {
        stop_ = true;
        thread_.join();
    }
    FixtureBanServer(const FixtureBanServer&) = delete;
    FixtureBanServer& operator=(const FixtureBanServer&) = delete;

    uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    void set(std::string reply, Behaviour behaviour = Behaviour::Answer) {
        std::lock_guard<std::mutex> hold(mutex_);
        reply_ = std::move(reply);
        behaviour_ = behaviour;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }
    size_t probes() const { return probes_.load(); }

    // A whole reply with a content length.
    static std::string ok(const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

private:
    static constexpr std::chrono::milliseconds kSlice{50};
    static constexpr std::chrono::milliseconds kPatience{30'000};

    void serve() {
        while (!stop_) {
            Socket connection;
            if (listener_.accept(connection, nullptr, kSlice) != 0) {
                continue;
            }
            handle(connection);
        }
    }

    void handle(Socket& connection) {
        HttpMessage request(1 << 20);
        std::string raw;
        char piece[4096];
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (request.status() == HttpReadStatus::Incomplete && !stop_ &&
               std::chrono::steady_clock::now() < deadline) {
            size_t got = 0;
            const int32_t rc = connection.recv(piece, sizeof piece, got, kSlice);
            if (rc == kSocketTimedOut) {
                continue;
            }
            if (rc != 0 || got == 0) {
                break;
            }
            raw.append(piece, got);
            request.feed(piece, got);
        }
        if (raw.empty()) {
            ++probes_;
            return;
        }
        std::string reply;
        Behaviour behaviour;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            requests_.push_back(raw);
            reply = reply_;
            behaviour = behaviour_;
        }
        size_t sent = 0;
        switch (behaviour) {
            case Behaviour::Answer:
            case Behaviour::CloseEarly:
                connection.send(reply.data(), reply.size(), sent, kPatience);
                break;
            case Behaviour::Silent:
                waitForClose(connection, deadline);
                break;
            case Behaviour::Trickle:
                for (size_t i = 0; !stop_ && std::chrono::steady_clock::now() < deadline; ++i) {
                    if (connection.send(&reply[i % reply.size()], 1, sent, kPatience) != 0) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                break;
        }
        connection.shutdownSend();
    }

    // Until the client gives up (its time limit), the test ends, or our own
    // patience runs out.
    void waitForClose(Socket& connection, std::chrono::steady_clock::time_point deadline) {
        char byte;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            size_t got = 0;
            const int32_t rc = connection.recv(&byte, 1, got, kSlice);
            if (rc != kSocketTimedOut && (rc != 0 || got == 0)) {
                return;
            }
        }
    }

    Socket listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string reply_;
    Behaviour behaviour_ = Behaviour::Answer;
    std::vector<std::string> requests_;
    std::atomic<size_t> probes_{0};
};

}  // namespace mv
