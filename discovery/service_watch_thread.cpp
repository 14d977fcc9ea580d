/*
 * Runs the service watch on a detached thread and carries its findings to the caller's thread.
 * Requests travel as flags under a mutex with a raise of toWatch; findings travel as a queue with
 * a raise of the findings signal, which the caller polls before Deliver() turns them into listener
 * calls. The watch thread notes when it begins work that may block on the daemon, and
 * CheckAnswers() reads that time from the other side, so silence is noticed even while the watch
 * thread is stuck.
 */
#include "service_watch_thread.h"

#include "dnssd/daemon_answers.h"
#include "dnssd/reply_signal.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace discovery {

namespace {

// Findings own their strings, since the listener sees them later and on another thread.
struct Arrived {
    ServiceKey key;
    std::string hostName;
    uint32_t address;
};
struct Left {
    ServiceKey key;
};
struct Lost {
    control::Failure failure;
};
// Bare marks without data: Started reaches the listener as Browsing(), Answering as
// DaemonAnswering().
struct Started {};
struct Answering {};
using Finding = std::variant<Arrived, Left, Lost, Started, Answering>;
using Clock = std::chrono::steady_clock;

// How long the destructor waits for the thread: time enough to end its operations with a
// healthy daemon.
constexpr auto kEndingWait = std::chrono::milliseconds(500);

}  // namespace

// What the two threads share; the watch thread holds it too, so that a thread left behind at the
// end touches nothing freed.
struct ServiceWatchThread::Shared {
    // Set before the thread starts and only read after that, so it needs no lock.
    std::string serviceType;
    ReplySignal toWatch;  // a request waits
    ReplySignal findings;  // a finding waits
    // Guards the queue, the restart, stop and ended flags, askingSince and silenceTold.
    std::mutex mutex;
    std::deque<Finding> queue;
    bool restartWanted = false;
    bool stopWanted = false;
    bool ended = false;
    std::condition_variable endedChanged;
    // This and startError are used on the caller's side alone, hence without the lock.
    bool running = false;
    int startError = 0;
    // Since when the watch thread waits on the daemon, if it does; whether that was told.
    std::optional<Clock::time_point> askingSince;
    bool silenceTold = false;

    void Push(Finding finding)
    {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(finding));
        }
        // Raised once the finding is queued, so that a caller woken by it has something to take.
        findings.Raise();
    }
};

namespace {

// The watch thread's side: the sockets to poll, and the findings queued for the caller.
class WatchLoop final : public ServiceWatchHost {
public:
    explicit WatchLoop(std::shared_ptr<ServiceWatchThread::Shared> shared)
        : shared_(std::move(shared)), watch_(*this, shared_->serviceType)
    {
    }

    void Run()
    {
        std::vector<pollfd> watched;
        auto nextAsk = Clock::now() + kAskEvery;
        for (;;) {
            // Rebuilt each round, because handling replies opens and closes sockets. Entry 0 is
            // the request signal, the rest are the watch's.
            watched.assign(1, pollfd{shared_->toWatch.Descriptor(), POLLIN, 0});
            for (const int socket : sockets_)
                watched.push_back({socket, POLLIN, 0});
            // Rounded up so that the question is not asked early: 1999.4 ms left waits 2000. An
            // overdue time is raised to 0 below, since poll() takes a negative one as no limit,
            // which is wanted only while no browse runs.
            const auto untilAsk =
                std::chrono::ceil<std::chrono::milliseconds>(nextAsk - Clock::now());
            const int ready =
                ::poll(watched.data(), watched.size(),
                       watch_.Browsing() ? int(std::max<int64_t>(untilAsk.count(), 0)) : -1);
            if (ready < 0)
                continue;
            if (ready == 0) {
                WaitingOnDaemon();
                const bool answered = dnssd::DaemonAnswers();
                DoneWaiting(answered);
                // Counted from the end of the question, so a slow answer is not followed by
                // another question at once.
                nextAsk = Clock::now() + kAskEvery;
                continue;
            }
            WaitingOnDaemon();
            if (watched[0].revents != 0) {
                // Lowered before the flags are read. A request that comes in between raises it
                // again and costs at worst an idle round; lowering afterwards could lose that
                // request.
                shared_->toWatch.Lower();
                bool restart = false;
                {
                    std::lock_guard lock(shared_->mutex);
                    if (shared_->stopWanted)
                        return;
                    restart = std::exchange(shared_->restartWanted, false);
                }
                // A failed start needs nothing here: the watch has already called DaemonLost(),
                // which queued a Lost.
                if (restart && watch_.Restart()) {
                    shared_->Push(Started{});
                    nextAsk = Clock::now() + kAskEvery;
                }
            }
            // A restart or an earlier reply in this round may have ended operations, so a socket
            // reported ready counts only while it is still in the set.
            for (size_t i = 1; i < watched.size(); ++i)
                if (watched[i].revents != 0 && sockets_.contains(watched[i].fd))
                    watch_.Process(watched[i].fd);
            DoneWaiting(true);
        }
    }

private:
    // Around whatever may wait on the daemon: what CheckAnswers() watches.
    void WaitingOnDaemon()
    {
        std::lock_guard lock(shared_->mutex);
        shared_->askingSince = Clock::now();
    }
    // `answered`: the daemon gave an answer (not only the library's time-out).
    void DoneWaiting(bool answered)
    {
        bool answeringAgain = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->askingSince.reset();
            answeringAgain = answered && std::exchange(shared_->silenceTold, false);
        }
        // Outside the block above, because Push() locks the same mutex.
        if (answeringAgain)
            shared_->Push(Answering{});
    }

    void WatchSocket(int socket) override { sockets_.insert(socket); }
    void StopWatchingSocket(int socket) override { sockets_.erase(socket); }
    void ServiceArrived(const ServiceKey& key, const std::string& hostName,
                        uint32_t address) override
    {
        shared_->Push(Arrived{key, hostName, address});
    }
    void ServiceLeft(const ServiceKey& key) override { shared_->Push(Left{key}); }
    void DaemonLost(const control::Failure& failure) override { shared_->Push(Lost{failure}); }

    std::shared_ptr<ServiceWatchThread::Shared> shared_;
    std::set<int> sockets_;
    // Last, so that it ends its operations (and stops watching their sockets) first.
    ServiceWatch watch_;
};

}  // namespace

// Failing to start does not throw for a missing signal or a refused thread: the error number is
// kept for Runs(), and the destructor then has nothing to wait for.
ServiceWatchThread::ServiceWatchThread(ServiceWatchListener& listener, std::string serviceType)
    : listener_(listener), shared_(std::make_shared<Shared>())
{
    shared_->serviceType = std::move(serviceType);
    if (!shared_->toWatch.Valid() || !shared_->findings.Valid()) {
        shared_->startError = errno;
        return;
    }
    try {
        // Captures the shared state and not `this`, which the thread may outlive.
        std::thread([shared = shared_] {
            // The loop is a temporary, destroyed at the end of this statement, so the watch's
            // operations are over before `ended` is set.
            WatchLoop(shared).Run();
            std::lock_guard lock(shared->mutex);
            shared->ended = true;
            shared->endedChanged.notify_all();
        }).detach();
        shared_->running = true;
    } catch (const std::system_error& error) {
        shared_->startError = error.code().value();
    }
}

ServiceWatchThread::~ServiceWatchThread()
{
    if (!shared_->running)
        return;
    std::unique_lock lock(shared_->mutex);
    shared_->stopWanted = true;
    shared_->toWatch.Raise();
    // Waiting releases the mutex, which the thread needs to read the stop flag. A thread that ends
    // after 20 ms lets the caller go then; one stuck in a call costs the full 500.
    shared_->endedChanged.wait_for(lock, kEndingWait, [this] { return shared_->ended; });
}

control::Result<void> ServiceWatchThread::Runs() const
{
    if (shared_->running)
        return {};
    return control::Failure{control::FailureKind::DnssdThread, shared_->startError};
}

void ServiceWatchThread::Restart()
{
    {
        std::lock_guard lock(shared_->mutex);
        // The thread has not taken the earlier request yet, and serving that one serves this one
        // too.
        if (shared_->restartWanted)
            return;
        shared_->restartWanted = true;
    }
    shared_->toWatch.Raise();
}

int ServiceWatchThread::Descriptor() const { return shared_->findings.Descriptor(); }

void ServiceWatchThread::Deliver()
{
    for (;;) {
        Finding finding;
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->queue.empty())
                return;
            finding = std::move(shared_->queue.front());
            shared_->queue.pop_front();
        }
        // The queue is looked at again after this, so a finding pushed just before it is still
        // taken. The mutex is free by now, which lets the listener call Restart().
        shared_->findings.Lower();
        if (const auto* arrived = std::get_if<Arrived>(&finding))
            listener_.ServiceArrived(arrived->key, arrived->hostName, arrived->address);
        else if (const auto* left = std::get_if<Left>(&finding))
            listener_.ServiceLeft(left->key);
        else if (const auto* lost = std::get_if<Lost>(&finding))
            listener_.DaemonLost(lost->failure);
        else if (std::holds_alternative<Started>(finding))
            listener_.Browsing();
        else
            listener_.DaemonAnswering();
    }
}

void ServiceWatchThread::CheckAnswers()
{
    {
        std::lock_guard lock(shared_->mutex);
        // With a wait begun at second 10, a check at 12 says nothing, one at 13 tells the silence,
        // and one at 14 keeps quiet because it has been told. DoneWaiting() clears the mark once
        // an answer comes.
        if (shared_->silenceTold || !shared_->askingSince ||
            Clock::now() - *shared_->askingSince < kAnswerWait)
            return;
        shared_->silenceTold = true;
    }
    listener_.DaemonSilent();
}

}  // namespace discovery
