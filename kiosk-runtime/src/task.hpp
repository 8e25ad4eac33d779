// The asynchronous runtime: worker threads, a pool for blocking work, tasks
// with awaitable join handles, and a wake-up primitive for cross-thread
// waits.
//
// A task is a coroutine on the runtime. Its join handle yields the task's
// return value, or a JoinError when an exception escaped the coroutine (a
// panic) or the task was aborted (cancelled). Dropping a handle does not stop
// the task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kiosk_runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;

// Threads for blocking work (device runs, waits on a child), started when a
// job finds none idle and ended after IDLE_THREAD_TIMEOUT without work, so
// an idle daemon holds no thread it does not use.
class BlockingPool {
public:
    static constexpr std::chrono::seconds IDLE_THREAD_TIMEOUT{10};

    explicit BlockingPool(unsigned max_threads,
                          std::chrono::steady_clock::duration idle_timeout = IDLE_THREAD_TIMEOUT);
    // Drops the jobs that have not started and waits for the running ones.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs `job` on an idle thread, on a new one while fewer than the
    // maximum exist, or else once a thread is free.
    void post(std::function<void()> job);
    // The threads that exist now, busy or idle.
    unsigned thread_count() const;

private:
    void work();

    const unsigned max_threads_;
    const std::chrono::steady_clock::duration idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::unordered_map<std::thread::id, std::thread> threads_;
    std::vector<std::thread> finished_;  // ended for idleness, to be joined
    unsigned idle_ = 0;
    bool stopping_ = false;
};

// The multi-threaded runtime: an io_context run by worker threads, and a
// separate pool for blocking work.
class Runtime {
public:
    static constexpr unsigned DEFAULT_WORKERS = 2;
    static constexpr unsigned DEFAULT_BLOCKING_THREADS = 16;

    explicit Runtime(unsigned workers = DEFAULT_WORKERS, unsigned blocking_threads = DEFAULT_BLOCKING_THREADS);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return io_.get_executor(); }
    BlockingPool& blocking_pool() { return blocking_; }
    asio::io_context& io() { return io_; }

    // The runtime of this process (the most recently constructed one that
    // is still alive). Aborts when there is none.
    static Runtime& current();

    // Runs `aw` on the runtime and waits for it on the calling thread;
    // an escaping exception is rethrown here.
    template <class T>
    T block_on(Awaitable<T> aw);

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    BlockingPool blocking_;
    std::vector<std::thread> threads_;
    Runtime* previous_ = nullptr;
};

// Wakes one waiting coroutine from any thread. wake() before wait() is
// remembered (once); waiters always re-check their condition, so a spurious
// wake is harmless.
class Waker {
public:
    explicit Waker(Executor ex) : ch_(std::move(ex), 1) {}
    void wake() { ch_.try_send(boost::system::error_code{}); }
    Awaitable<void> wait();

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// Why a task produced no value.
struct JoinError {
    std::uint64_t task_id = 0;
    bool cancelled = false;
    std::optional<std::string> panic_message;

    // "task 7 was cancelled", "task 7 panicked",
    // "task 7 panicked with message \"boom\"".
    std::string description() const;
};

template <class T>
using TaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// The outcome of a task: its value, or a JoinError.
template <class T>
class JoinOutcome {
public:
    JoinOutcome(TaskValue<T> value) : v_(std::in_place_index<0>, std::move(value)) {}
    JoinOutcome(JoinError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool joined() const { return v_.index() == 0; }
    TaskValue<T>& value() { return std::get<0>(v_); }
    const JoinError& join_error() const { return std::get<1>(v_); }

private:
    std::variant<TaskValue<T>, JoinError> v_;
};

std::uint64_t next_task_id();
std::optional<std::string> panic_message(std::exception_ptr e);

namespace detail {

template <class T>
struct TaskState {
    std::uint64_t id = next_task_id();
    std::mutex mutex;
    std::optional<JoinOutcome<T>> outcome;
    std::vector<std::shared_ptr<Waker>> waiters;
    std::atomic<bool> abort_requested{false};
    asio::cancellation_signal signal;
    std::optional<asio::strand<Executor>> strand;

    void finish(JoinOutcome<T> result) {
        std::vector<std::shared_ptr<Waker>> to_wake;
        {
            std::lock_guard lock(mutex);
            outcome.emplace(std::move(result));
            to_wake.swap(waiters);
        }
        for (auto& w : to_wake) w->wake();
    }

    void finish_exception(std::exception_ptr e) {
        JoinError err{id, abort_requested.load(), std::nullopt};
        if (!err.cancelled) err.panic_message = panic_message(e);
        finish(JoinOutcome<T>(std::move(err)));
    }
};

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

    std::uint64_t id() const { return st_->id; }
    bool valid() const { return static_cast<bool>(st_); }

    bool is_finished() const {
        std::lock_guard lock(st_->mutex);
        return st_->outcome.has_value();
    }

    // Waits until the task has ended, without taking its outcome.
    Awaitable<void> wait() const {
        auto st = st_;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Waker> w;
            {
                std::lock_guard lock(st->mutex);
                if (st->outcome) co_return;
                w = std::make_shared<Waker>(ex);
                st->waiters.push_back(w);
            }
            // A wait that loses a race is cancelled here; its waker must not
            // stay behind, or a loop that races a long-lived task's handle
            // would pile up one waker per turn.
            struct Forget {
                detail::TaskState<T>& st;
                const std::shared_ptr<Waker>& w;
                ~Forget() {
                    std::lock_guard lock(st.mutex);
                    std::erase(st.waiters, w);
                }
            } forget{*st, w};
            co_await w->wait();
        }
    }

    // Waits for the task and takes its outcome.
    Awaitable<JoinOutcome<T>> join() {
        co_await wait();
        auto st = std::move(st_);
        std::lock_guard lock(st->mutex);
        co_return std::move(*st->outcome);
    }

    // Requests cancellation: the task's current wait is interrupted and the
    // task ends with a "was cancelled" JoinError. A task on the blocking pool
    // cannot be interrupted.
    void abort() const {
        st_->abort_requested = true;
        if (st_->strand) {
            auto st = st_;
            asio::post(*st->strand, [st] { st->signal.emit(asio::cancellation_type::all); });
        }
    }

private:
    std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `aw` as a task on its own strand of `ex` and returns its handle.
template <class T>
JoinHandle<T> spawn(Awaitable<T> aw, Executor ex = Runtime::current().executor()) {
    auto st = std::make_shared<detail::TaskState<T>>();
    st->strand.emplace(asio::make_strand(ex));
    auto slot = st->signal.slot();
    // The value is stored from inside the coroutine, so task values need not
    // be default-constructible.
    auto body = [](Awaitable<T> inner, std::shared_ptr<detail::TaskState<T>> st) -> Awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(inner);
            st->finish(JoinOutcome<T>(std::monostate{}));
        } else {
            st->finish(JoinOutcome<T>(co_await std::move(inner)));
        }
    };
    asio::co_spawn(*st->strand, body(std::move(aw), st),
                   asio::bind_cancellation_slot(slot, [st](std::exception_ptr e) {
                       if (e) st->finish_exception(e);
                   }));
    return JoinHandle<T>(std::move(st));
}

// Runs `fn` on the runtime's pool for blocking work; the handle yields its
// return value, or a JoinError when it threw.
template <class F, class R = std::invoke_result_t<F>>
JoinHandle<R> spawn_blocking(F fn, BlockingPool& pool = Runtime::current().blocking_pool()) {
    auto st = std::make_shared<detail::TaskState<R>>();
    pool.post([st, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                st->finish(JoinOutcome<R>(std::monostate{}));
            } else {
                st->finish(JoinOutcome<R>(fn()));
            }
        } catch (...) {
            st->finish_exception(std::current_exception());
        }
    });
    return JoinHandle<R>(std::move(st));
}

// Suspends the calling coroutine for `d` without holding a thread.
Awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// True when the calling coroutine has been asked to stop (a caller's
// deadline), so that an aborted wait is not mistaken for a failure worth
// reporting.
Awaitable<bool> stop_requested();

template <class T>
T Runtime::block_on(Awaitable<T> aw) {
    auto handle = spawn(std::move(aw), executor());
    std::promise<JoinOutcome<T>> done;
    auto fut = done.get_future();
    asio::co_spawn(
        executor(),
        [](JoinHandle<T> h, std::promise<JoinOutcome<T>>& p) -> Awaitable<void> { p.set_value(co_await h.join()); }(
            std::move(handle), done),
        asio::detached);
    auto outcome = fut.get();
    if (!outcome.joined()) throw std::runtime_error(outcome.join_error().description());
    if constexpr (!std::is_void_v<T>) return std::move(outcome.value());
}

}  // namespace kiosk_runtime
