/*
 * Runs coroutines on a few io_context threads and blocking jobs on a pool that grows and shrinks
 * with demand. post() queues a job and wakes or starts a thread, while work() takes jobs until it
 * idles out or the pool stops. A thread cannot join itself, so one that idles out parks its handle
 * in finished_ for a later post() or the destructor. The remaining functions support tasks: the
 * current runtime, ids, failure texts and cancellable waits.
 */
#include "task.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "text.hpp"

namespace kiosk_runtime {
namespace {

std::atomic<Runtime*> current_runtime{nullptr};

}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration idle_timeout)
    : max_threads_(std::max(1u, max_threads)), idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
    std::unordered_map<std::thread::id, std::thread> running;
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
        running.swap(threads_);
        finished.swap(finished_);
    }
    wake_.notify_all();
    // Joined without the mutex, because a worker needs it to see stopping_ and leave work().
    for (auto& [id, thread] : running) thread.join();
    for (auto& thread : finished) thread.join();
}

void BlockingPool::post(std::function<void()> job) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        finished.swap(finished_);
        // idle_ still counts threads that were notified but have not woken yet, so it is compared
        // with the whole queue. With one idle thread and two queued jobs, a second thread is
        // started. At the maximum the job just waits in the queue.
        if (idle_ >= jobs_.size()) {
            wake_.notify_one();
        } else if (threads_.size() < max_threads_) {
            // The new thread blocks on mutex_ until post() releases it, so its entry in threads_
            // exists before it could look itself up.
            std::thread thread([this] { work(); });
            const auto id = thread.get_id();
            threads_.emplace(id, std::move(thread));
        }
    }
    for (auto& thread : finished) thread.join();
}

unsigned BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<unsigned>(threads_.size());
}

void BlockingPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        // The condition is checked before sleeping, so a thread coming back from a job takes the
        // next queued one without needing a notification.
        const bool woken = wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (stopping_) return;
        if (!woken) {
            // Idle for the whole timeout: hand this thread to whoever comes
            // next to be joined, and end it.
            auto self = threads_.find(std::this_thread::get_id());
            if (self != threads_.end()) {
                finished_.push_back(std::move(self->second));
                threads_.erase(self);
            }
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroys the job's captures while unlocked; a destructor that calls post() would
        // otherwise deadlock.
        job = nullptr;
        lock.lock();
    }
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)), blocking_(blocking_threads) {
    workers = std::max(1u, workers);
    threads_.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { io_.run(); });
    previous_ = current_runtime.exchange(this);
}

Runtime::~Runtime() {
    Runtime* self = this;
    // Restores the earlier runtime only if this one is still current; a newer runtime stays in
    // place.
    current_runtime.compare_exchange_strong(self, previous_);
    guard_.reset();
    // Makes run() return even with work pending. blocking_ is destroyed after this body but before
    // io_, so jobs still running can wake tasks on a live io_context.
    io_.stop();
    for (auto& t : threads_) t.join();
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

// Rethrowing is how the stored exception's type is found, so `e` must not be null. Types other
// than these yield no message, and description() then omits it.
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

Awaitable<bool> stop_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace kiosk_runtime
