/*
 * Runs numbered work items on a fixed set of threads that draw indexes from a shared counter, so
 * items start in order but may finish in any order.
 */
#include "parallel.h"

#include <algorithm>

namespace cli {

ParallelRun::ParallelRun(size_t count, size_t jobs, std::function<void(size_t)> work)
    : work_(std::move(work)), done_(count, false)
{
    // Zero jobs count as one, and no items start no threads.
    const size_t threads = std::min(count, std::max<size_t>(jobs, 1));
    for (size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Worker(); });
}

void ParallelRun::Worker()
{
    for (;;) {
        size_t index = 0;
        {
            const std::lock_guard lock(mutex_);
            if (next_ == done_.size())
                return;
            index = next_++;
        }
        // Runs unlocked so items overlap; an exception escaping here would terminate the program.
        work_(index);
        {
            const std::lock_guard lock(mutex_);
            done_[index] = true;
            ++doneCount_;
        }
        changed_.notify_all();
    }
}

void ParallelRun::WaitFor(size_t index)
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return done_[index]; });
}

bool ParallelRun::WaitAllFor(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return doneCount_ == done_.size(); });
}

}  // namespace cli
