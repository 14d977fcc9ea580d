// What drives the window's discovery: the timer that polls the engine every tick while a pass
// runs, and a notifier on each socket the engine waits on, so that a waiting reply is taken at
// the next turn of the event loop rather than at the next tick.
#pragma once

#include "discovery/discovery_engine.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

class QSocketNotifier;

namespace ostrel {

class WindowDiscoverySource final : public discovery::DiscoveryEventSource {
public:
    // `poll` is the window's handler that polls the engine.
    explicit WindowDiscoverySource(std::function<void()> poll);
    ~WindowDiscoverySource() override;

    bool TimerActive() const { return timer_.isActive(); }

    void StartDiscoveryTimer() override;
    void StopDiscoveryTimer() override;
    void WatchSocket(int socket) override;
    void StopWatchingSocket(int socket) override;

private:
    void QueuePoll();

    const std::function<void()> poll_;
    QObject context_;  // owns the connections and the queued polls: none outlives the source
    QTimer timer_;
    std::map<int, std::unique_ptr<QSocketNotifier>> sockets_;
    bool pollQueued_ = false;
};

}  // namespace ostrel
