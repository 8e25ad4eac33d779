// Bounded multi-producer single-consumer channels and a one-shot signal.
//
// Closing happens by dropping: once every Sender is gone the Receiver reports
// closure after the queued items; once the Receiver is gone every send
// fails. Waiting never consumes anything, so a receive that loses a race
// (`rx.ready() || timer`) loses no item.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "task.hpp"

namespace kiosk_runtime {

namespace detail {

template <class T>
struct ChannelCore {
    explicit ChannelCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::shared_ptr<Waker> receiver_waker;
    std::vector<std::shared_ptr<Waker>> sender_wakers;
    std::condition_variable space;
    std::size_t blocked_senders = 0;  // threads waiting in blocking_send

    // Caller holds `mutex`; returns the wakers to call after unlocking.
    std::vector<std::shared_ptr<Waker>> take_sender_wakers() {
        std::vector<std::shared_ptr<Waker>> out;
        out.swap(sender_wakers);
        space.notify_all();
        return out;
    }
};

}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`, waiting while the channel is full. Returns false (and
    // drops the value) when the receiver is gone.
    Awaitable<bool> send(T value) {
        auto core = core_;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Waker> to_wake;
            std::shared_ptr<Waker> wait_on;
            {
                std::lock_guard lock(core->mutex);
                if (!core->receiver_alive) co_return false;
                if (core->items.size() < core->capacity) {
                    core->items.push_back(std::move(value));
                    to_wake = core->receiver_waker;
                } else {
                    wait_on = std::make_shared<Waker>(ex);
                    core->sender_wakers.push_back(wait_on);
                }
            }
            if (!wait_on) {
                if (to_wake) to_wake->wake();
                co_return true;
            }
            co_await wait_on->wait();
        }
    }

    // The same for threads outside the runtime: blocks the calling thread.
    bool blocking_send(T value) {
        std::shared_ptr<Waker> to_wake;
        {
            std::unique_lock lock(core_->mutex);
            ++core_->blocked_senders;
            core_->space.wait(lock, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
            --core_->blocked_senders;
            if (!core_->receiver_alive) return false;
            core_->items.push_back(std::move(value));
            to_wake = core_->receiver_waker;
        }
        if (to_wake) to_wake->wake();
        return true;
    }

    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

private:
    void release() {
        if (!core_) return;
        std::shared_ptr<Waker> to_wake;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) to_wake = core_->receiver_waker;
        }
        if (to_wake) to_wake->wake();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Takes the next item if one is queued.
    std::optional<T> try_recv() {
        std::optional<T> out;
        std::vector<std::shared_ptr<Waker>> to_wake;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->items.empty()) return std::nullopt;
            out.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
            to_wake = core_->take_sender_wakers();
        }
        for (auto& w : to_wake) w->wake();
        return out;
    }

    // True once every sender is gone and nothing is queued.
    bool is_closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.empty() && core_->senders == 0;
    }

    // Waits until an item is queued or the channel is closed; takes nothing.
    Awaitable<void> ready() {
        auto core = core_;
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            std::shared_ptr<Waker> w;
            {
                std::lock_guard lock(core->mutex);
                if (!core->items.empty() || core->senders == 0) co_return;
                if (!core->receiver_waker)
                    core->receiver_waker = std::make_shared<Waker>(ex);
                w = core->receiver_waker;
            }
            co_await w->wait();
        }
    }

    // The next item, or nullopt once the channel is closed.
    Awaitable<std::optional<T>> recv() {
        for (;;) {
            if (auto item = try_recv()) co_return item;
            if (is_closed()) co_return std::nullopt;
            co_await ready();
        }
    }

    std::size_t queued() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.size();
    }

    // Senders held by a full channel now (sends suspended, threads blocked
    // in blocking_send), until room is made: what a test waits for to know
    // that a sender is held rather than for a time in which it would not
    // have got through.
    std::size_t waiting_senders() const {
        std::lock_guard lock(core_->mutex);
        return core_->sender_wakers.size() + core_->blocked_senders;
    }

private:
    void close() {
        if (!core_) return;
        std::vector<std::shared_ptr<Waker>> to_wake;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_alive = false;
            core_->items.clear();
            to_wake = core_->take_sender_wakers();
        }
        for (auto& w : to_wake) w->wake();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
    return {Sender<T>(core), Receiver<T>(core)};
}

namespace detail {

struct OneshotCore {
    std::mutex mutex;
    bool fired = false;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<Waker> waker;
};

}  // namespace detail

// Fires once; dropping it unfired tells the receiver.
class OneshotSender {
public:
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore> core) : core_(std::move(core)) {}
    OneshotSender(OneshotSender&&) noexcept = default;
    // The sender overwritten counts as dropped unfired.
    OneshotSender& operator=(OneshotSender&& other) noexcept;
    ~OneshotSender();

    // Fires the signal and gives up the sender. Returns false when the
    // receiver is already gone.
    bool send() &&;

private:
    void release() noexcept;

    std::shared_ptr<detail::OneshotCore> core_;
};

class OneshotReceiver {
public:
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore> core) : core_(std::move(core)) {}
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    // The receiver overwritten counts as dropped: its sender's send fails.
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
    ~OneshotReceiver();

    // True once the signal fired; false when the sender was dropped unfired.
    Awaitable<bool> wait();

private:
    void release() noexcept;

    std::shared_ptr<detail::OneshotCore> core_;
};

std::pair<OneshotSender, OneshotReceiver> make_oneshot();

}  // namespace kiosk_runtime
