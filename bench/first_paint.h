// Start-up probes: when the watched window has finished its first paint, print the monotonic
// clock in nanoseconds and the peak resident set, then end the process at once.
#pragma once

#include "bench_util.h"

#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <unistd.h>

namespace bench {

class FirstPaint : public QObject {
public:
    explicit FirstPaint(QWidget* window) : QObject(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            // Runs once the paint and its flush to the window are over.
            QTimer::singleShot(0, [] {
                std::printf("%lld %ld\n", MonotonicNs(), StatusKiB("VmHWM"));
                std::fflush(stdout);
                ::_exit(0);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    bool seen_ = false;
};

}  // namespace bench
