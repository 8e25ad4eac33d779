#include "task.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "text.hpp"

namespace kiosk_runtime {
namespace {

std::atomic<Runtime*> current_runtime{nullptr};

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    previous_ = current_runtime.exchange(this);
}

Runtime::~Runtime() {
    Runtime* self = this;
    current_runtime.compare_exchange_strong(self, previous_);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    blocking_.stop();
    blocking_.join();
}

Runtime& Runtime::current() {
    auto* rt = current_runtime.load();
    if (!rt) {
        std::fputs("no runtime is running\n", stderr);
        std::abort();
    }
    return *rt;
}

Awaitable<void> Waker::wait() { co_await ch_.async_receive(asio::use_awaitable); }

std::uint64_t next_task_id() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::optional<std::string> panic_message(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return std::string(ex.what());
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return std::string(s);
    } catch (...) {
        return std::nullopt;
    }
}

std::string JoinError::description() const {
    if (cancelled) return fmt::format("task {} was cancelled", task_id);
    if (panic_message) return fmt::format("task {} panicked with message {}", task_id, quote_escaped(*panic_message));
    return fmt::format("task {} panicked", task_id);
}

Awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kiosk_runtime
