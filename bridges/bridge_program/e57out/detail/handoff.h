// Work read ahead on a second thread and handed to the calling thread in order, through a queue
// of a few items, so that reading and writing overlap on two cores while memory stays bounded.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quelmar {

// Items of type T made by one producing thread and taken by one consuming thread, in the order
// they were made. A producer failure reaches the consumer after the items made before it, where
// a single thread doing both would have met it. Emptied items may be given back for reuse, so
// that buffers are not allocated again for every item.
template <class T>
class Handoff {
public:
    explicit Handoff(std::size_t capacity) : capacity_(capacity) {}

    // Producer: an emptied item given back by the consumer, or a new one.
    T reuse() {
        const std::lock_guard lock(mutex_);
        if (spare_.empty())
            return T{};
        T item = std::move(spare_.back());
        spare_.pop_back();
        return item;
    }

    // Producer: waits for room. False once the consumer has stopped taking items.
    bool push(T item) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return abandoned_ || items_.size() < capacity_; });
        if (abandoned_)
            return false;
        items_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
        return true;
    }

    // Producer: no more items; failure, when set, is what the consumer meets after them.
    void finish(std::exception_ptr failure) noexcept {
        {
            const std::lock_guard lock(mutex_);
            finished_ = true;
            failure_ = std::move(failure);
        }
        changed_.notify_all();
    }

    // Consumer: the next item, nothing after the last, or the producer's failure.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || !items_.empty(); });
        if (items_.empty()) {
            if (failure_)
                std::rethrow_exception(failure_);
            return std::nullopt;
        }
        T item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        changed_.notify_all();
        return item;
    }

    // Consumer: an emptied item for the producer to fill again.
    void giveBack(T item) {
        const std::lock_guard lock(mutex_);
        if (spare_.size() < capacity_ + 1)
            spare_.push_back(std::move(item));
    }

    // Consumer: takes nothing more; the producer's next push fails.
    void abandon() noexcept {
        {
            const std::lock_guard lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::vector<T> spare_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
};

// Runs produce(handoff) on a second thread for as long as this object lives; the consumer takes
// the items with next(). Leaving early (a consumer failure) abandons the hand-off and joins the
// producer, which ends at its next push.
template <class T>
class ReadAhead {
public:
    ReadAhead(std::size_t capacity, std::function<void(Handoff<T>&)> produce)
        : handoff_(capacity), worker_([this, produce = std::move(produce)] {
              try {
                  produce(handoff_);
                  handoff_.finish(nullptr);
              } catch (...) {
                  handoff_.finish(std::current_exception());
              }
          }) {}
    ~ReadAhead() {
        handoff_.abandon();
        worker_.join();
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    std::optional<T> next() { return handoff_.pop(); }
    void giveBack(T item) { handoff_.giveBack(std::move(item)); }

private:
    Handoff<T> handoff_;
    std::thread worker_; // last: started once the hand-off exists
};

} // namespace quelmar
