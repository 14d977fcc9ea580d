// What watch and exporter know of each device, and the events that watch prints: pure data and
// functions, no sockets.
#pragma once

#include "control/control_frame.h"
#include "discovery/service_watch.h"

#include <QJsonValue>
#include <QString>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli {

using WallClock = std::chrono::system_clock;

// Polls in a row without an answer after which a device that answered before is lost.
inline constexpr int kMissedPollsUntilLost = 3;

struct WatchEvent {
    enum class Kind { Found, Lost, Back, Changed, Firmware, Error };
    WallClock::time_point time;
    std::string address;  // empty for an event of no one device (the daemon's)
    std::string name;
    Kind kind;
    // In the order they are written: found {model, firmware, host}, lost {reason}, changed
    // {setting, from, to}, firmware {from, to}, error {message}.
    std::vector<std::pair<QString, QJsonValue>> fields;
};

struct DeviceRecord {
    enum class State { NotYetAnswered, Up, Lost };
    std::string address;  // dotted
    std::string name;  // the DNS-SD instance name, or the name given on the command line
    std::string host;  // the DNS-SD host name, or the name given
    bool named = false;  // on the command line: polled whatever DNS-SD says
    bool expected = false;  // named alone (not one address of a range): reported even if silent
    std::set<discovery::ServiceKey> announcements;  // the DNS-SD instances at this address
    State state = State::NotYetAnswered;
    int missedInARow = 0;
    std::optional<control::DeviceStatus> status;  // the latest answer
    std::optional<WallClock::time_point> lastAnswer;
    double lastPollSeconds = 0;  // query to answer, or to the end of the wait
    uint64_t failedPolls = 0;

    // A device that said goodbye is not asked again until it is announced again.
    bool Polled() const { return named || !announcements.empty(); }
    // What the exporter lists: every device that answered, was announced or was expected, not
    // every silent address of a range.
    bool Listed() const
    {
        return expected || state != State::NotYetAnswered || !announcements.empty();
    }
};

// The events a new answer makes of the device's previous one: a changed event per setting the
// table of device facts lists for both models, then a firmware event. Time, address and name
// are the caller's.
std::vector<WatchEvent> StatusChangeEvents(const control::DeviceStatus& before,
                                           const control::DeviceStatus& after);
// "2026-12-16T10:00:00.123Z".
std::string EventTimeText(WallClock::time_point time);
// Text: time, address, name, event and KEY=VALUE fields, separated by tabs; device-supplied
// texts escaped. JSON: one object {time, address, name, event, fields...} on one line.
std::string EventText(const WatchEvent& event);
std::string EventJson(const WatchEvent& event);

}  // namespace cli
