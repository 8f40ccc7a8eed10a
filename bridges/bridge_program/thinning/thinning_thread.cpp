#include "thinning/thinning.h"

namespace quelmar {

ThinningThread::ThinningThread(CubeGrid grid, std::uint64_t maxKept)
    : thinner_(grid, maxKept), thread_([this] { run(); }) {}

ThinningThread::~ThinningThread() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Waits for the thread to be done with the batch in hand; then the caller may read what it left.
bool ThinningThread::waitForBatch(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !handedOver_; });
    if (failure_)
        std::rethrow_exception(failure_);
    return !overCap_;
}

bool ThinningThread::addAll(std::span<const Point> points) {
    {
        std::unique_lock lock(mutex_);
        if (!waitForBatch(lock))
            return false;
        batch_.assign(points.begin(), points.end());
        handedOver_ = true;
    }
    changed_.notify_all();
    return true;
}

bool ThinningThread::finish() {
    std::unique_lock lock(mutex_);
    return waitForBatch(lock);
}

KeptPoints ThinningThread::take() {
    finish();
    return thinner_.take();
}

void ThinningThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return handedOver_ || ending_; });
        if (ending_)
            return;
        // The caller reads the next batch meanwhile; it touches neither the thinner nor batch_
        // until handedOver_ is false again.
        lock.unlock();
        bool fits = false;
        std::exception_ptr failure;
        try {
            fits = thinner_.addAll(batch_);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        overCap_ = !fits;
        failure_ = failure;
        handedOver_ = false;
        changed_.notify_all();
    }
}

} // namespace quelmar
