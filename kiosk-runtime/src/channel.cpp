/*
 * Implements both ends of a one-shot signal over a shared core, whose flags and waker are guarded
 * by its mutex. Sending or dropping the sender updates the flags and wakes the waiting receiver
 * after unlocking; dropping the receiver makes a later send fail.
 */
#include "channel.hpp"

namespace kiosk_runtime {

OneshotSender::~OneshotSender() { release(); }

OneshotSender& OneshotSender::operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

void OneshotSender::release() noexcept {
    if (!core_) return;
    std::shared_ptr<Waker> to_wake;
    {
        std::lock_guard lock(core_->mutex);
        core_->sender_alive = false;
        to_wake = core_->waker;
    }
    if (to_wake) to_wake->wake();
    core_.reset();
}

bool OneshotSender::send() && {
    // Taking the core out leaves the sender empty, so its destructor finds nothing to release.
    auto core = std::move(core_);
    std::shared_ptr<Waker> to_wake;
    {
        std::lock_guard lock(core->mutex);
        core->sender_alive = false;
        if (!core->receiver_alive) return false;
        core->fired = true;
        to_wake = core->waker;
    }
    if (to_wake) to_wake->wake();
    return true;
}

OneshotReceiver::~OneshotReceiver() { release(); }

OneshotReceiver& OneshotReceiver::operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
        release();
        core_ = std::move(other.core_);
    }
    return *this;
}

void OneshotReceiver::release() noexcept {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
    }
    core_.reset();
}

Awaitable<bool> OneshotReceiver::wait() {
    auto core = core_;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(core->mutex);
            // This test must come first: a successful send also clears sender_alive, and would
            // otherwise read as dropped unfired.
            if (core->fired) co_return true;
            if (!core->sender_alive) co_return false;
            // Created under the lock that covers the flag checks, so a sender finishing afterwards
            // finds it.
            if (!core->waker) core->waker = std::make_shared<Waker>(ex);
            w = core->waker;
        }
        co_await w->wait();
    }
}

std::pair<OneshotSender, OneshotReceiver> make_oneshot() {
    auto core = std::make_shared<detail::OneshotCore>();
    return {OneshotSender(core), OneshotReceiver(core)};
}

}  // namespace kiosk_runtime
