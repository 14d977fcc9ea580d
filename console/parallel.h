// Work on several devices at once: item i of [0, count) runs on one of up to `jobs` threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace cli {

class ParallelRun {
public:
    ParallelRun(size_t count, size_t jobs, std::function<void(size_t)> work);
    // Waits for every item.
    ~ParallelRun() = default;
    ParallelRun(const ParallelRun&) = delete;
    ParallelRun& operator=(const ParallelRun&) = delete;

    void WaitFor(size_t index);
    // True when every item is done; waits at most `timeout` for that.
    bool WaitAllFor(std::chrono::milliseconds timeout);

private:
    void Worker();

    std::function<void(size_t)> work_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t next_ = 0;
    std::vector<bool> done_;
    size_t doneCount_ = 0;
    // Last, so that the threads end before the state they use goes away.
    std::vector<std::jthread> threads_;
};

}  // namespace cli
