// A small HTTP server on loopback that serves test pages and records what
// the pages report back (POST /report with a text body), for tests that
// drive a real browser and cannot look into it themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kiosk_test {

struct PageReport {
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class PageServer {
public:
    PageServer();
    ~PageServer();

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }
    void set_page(const std::string& path, std::string html) {
        std::lock_guard lock(mutex_);
        pages_[path] = std::move(html);
    }
    std::vector<PageReport> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (auto& r : reports()) n += r.text == text;
        return n;
    }
    // Waits (at most `bound`) until `text` has been reported `times` times;
    // returns the arrival time of that report.
    std::optional<std::chrono::steady_clock::time_point> wait_for(const std::string& text, std::size_t times,
                                                                  std::chrono::seconds bound);

private:
    boost::asio::awaitable<void> accept_loop();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> pages_;
    std::vector<PageReport> reports_;
};

}  // namespace kiosk_test
