// The service watch on a thread of its own, for programs that must never wait on avahi-daemon
// (kivoip watch, the exporter): a daemon that is stopped, slow or restarting holds that thread
// alone. What the watch finds is queued; the caller watches Descriptor() and calls Deliver() on
// its own thread, which tells the listener there. While the browse runs, the thread asks the
// daemon something every kAskEvery; a daemon that leaves the thread waiting longer than
// kAnswerWait, on that or on anything else, is told as silent (CheckAnswers(), from the caller's
// thread), and as answering again once it answers.
#pragma once

#include "control/failure_value.h"

#include "service_watch.h"

#include <chrono>
#include <memory>
#include <string>

namespace discovery {

inline constexpr std::chrono::seconds kAskEvery{2};
inline constexpr std::chrono::seconds kAnswerWait{3};

class ServiceWatchListener {
public:
    virtual ~ServiceWatchListener() = default;
    virtual void ServiceArrived(const ServiceKey& key, const std::string& hostName,
                                uint32_t address) = 0;
    virtual void ServiceLeft(const ServiceKey& key) = 0;
    // The browse could not start, or the daemon went away: every operation has ended.
    virtual void DaemonLost(const control::Failure& failure) = 0;
    // A Restart() has started the browse.
    virtual void Browsing() = 0;
    // The daemon has left a request waiting for kAnswerWait: it is there, and answers nothing.
    virtual void DaemonSilent() = 0;
    // It has answered again after DaemonSilent().
    virtual void DaemonAnswering() = 0;
};

class ServiceWatchThread {
public:
    ServiceWatchThread(ServiceWatchListener& listener, std::string serviceType);
    // Waits a moment for the thread to end; one held by a stopped daemon is left to end with the
    // process, never waited for.
    ~ServiceWatchThread();
    ServiceWatchThread(const ServiceWatchThread&) = delete;
    ServiceWatchThread& operator=(const ServiceWatchThread&) = delete;

    // Done when the thread runs; else DnssdThread, with the system's error number where it gave
    // one.
    control::Result<void> Runs() const;
    // Asks for the browse to be started again (Browsing or DaemonLost tells how it went);
    // requests made while one is under way are one.
    void Restart();
    // Readable while findings wait for Deliver().
    int Descriptor() const;
    void Deliver();
    // Tells DaemonSilent() once the thread has waited kAnswerWait for the daemon; for the
    // caller's timer, every second or so.
    void CheckAnswers();

    struct Shared;

private:
    ServiceWatchListener& listener_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace discovery
