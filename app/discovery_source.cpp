#include "discovery_source.h"

#include <QSocketNotifier>

#include <utility>

namespace ostrel {

WindowDiscoverySource::WindowDiscoverySource(std::function<void()> poll) : poll_(std::move(poll))
{
    timer_.setInterval(discovery::kDiscoveryTimerPeriodMs);
    QObject::connect(&timer_, &QTimer::timeout, &context_, [this] { poll_(); });
}

WindowDiscoverySource::~WindowDiscoverySource() = default;

void WindowDiscoverySource::StartDiscoveryTimer() { timer_.start(); }

void WindowDiscoverySource::StopDiscoveryTimer() { timer_.stop(); }

void WindowDiscoverySource::WatchSocket(int socket)
{
    auto& notifier = sockets_[socket];
    notifier = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &context_,
                     [this] { QueuePoll(); });
}

void WindowDiscoverySource::StopWatchingSocket(int socket) { sockets_.erase(socket); }

// A poll that stops at its reply cap leaves the rest for the next turn, so input and painting
// are served between batches. Only a pass in progress is polled: a finished pass must not be
// finished again.
void WindowDiscoverySource::QueuePoll()
{
    if (std::exchange(pollQueued_, true))
        return;
    QMetaObject::invokeMethod(
        &context_,
        [this] {
            pollQueued_ = false;
            if (timer_.isActive())
                poll_();
        },
        Qt::QueuedConnection);
}

}  // namespace ostrel
