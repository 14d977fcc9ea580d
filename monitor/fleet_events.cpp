/*
 * Compares two successive statuses of a device to make events, and renders any event as a
 * tab-separated line or a compact JSON object. The functions keep no state. StatusChangeEvents
 * fills in only kind and fields; the monitor passes these on and stamps time, address and name as
 * it emits. Both renderers take the event word and the time from the same helpers, so the two
 * forms agree on them.
 */
#include "fleet_events.h"

#include "console/settings.h"
#include "console/output.h"

#include "device/status_changes.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <ctime>

namespace cli {

namespace {

const char* KindName(WatchEvent::Kind kind)
{
    switch (kind) {
    case WatchEvent::Kind::Found: return "found";
    case WatchEvent::Kind::Lost: return "lost";
    case WatchEvent::Kind::Back: return "back";
    case WatchEvent::Kind::Changed: return "changed";
    case WatchEvent::Kind::Firmware: return "firmware";
    case WatchEvent::Kind::Error: break;
    }
    return "error";
}

// Qt reports whole numbers as doubles too, so the double branch writes them through toInteger(),
// without a decimal point. Strings go through Printable because some come from the device.
std::string FieldText(const QJsonValue& value)
{
    if (value.isBool())
        return value.toBool() ? "on" : "off";
    if (value.isDouble())
        return std::to_string(value.toInteger());
    if (value.isNull())
        return "-";
    return Printable(value.toString().toStdString());
}

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

std::vector<WatchEvent> StatusChangeEvents(const control::DeviceStatus& before,
                                           const control::DeviceStatus& after)
{
    std::vector<WatchEvent> events;
    for (const device::SettingChange& change : device::SettingChanges(before, after)) {
        const device::SettingFacts& facts = device::FactsOf(change.id);
        events.push_back({{},
                          {},
                          {},
                          WatchEvent::Kind::Changed,
                          {{"setting", QLatin1String(facts.key)},
                           {"from", SettingJson({&facts, change.from})},
                           {"to", SettingJson({&facts, change.to})}}});
    }
    // Compared apart from the settings, so a firmware update that alters no setting still gives an
    // event. With nothing changed the result is empty.
    if (before.firmwareVersion != after.firmwareVersion)
        events.push_back({{},
                          {},
                          {},
                          WatchEvent::Kind::Firmware,
                          {{"from", QString::fromLatin1(before.firmwareVersion)},
                           {"to", QString::fromLatin1(after.firmwareVersion)}}});
    return events;
}

std::string EventTimeText(WallClock::time_point time)
{
    const auto sinceEpoch = time.time_since_epoch();
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    // The part below a second: 1700000000123 ms gives 1700000000 s above and 123 here.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // strftime wrote 19 characters and returned 19, so this overwrites its terminator and appends,
    // say, ".123Z".
    std::snprintf(text + length, sizeof text - length, ".%03dZ", int(millis));
    return text;
}

std::string EventText(const WatchEvent& event)
{
    // An empty address or name becomes "-", which keeps the number of columns before the fields
    // fixed.
    std::string line =
        EventTimeText(event.time) + '\t' + (event.address.empty() ? "-" : event.address) + '\t' +
        (event.name.empty() ? "-" : Printable(event.name)) + '\t' + KindName(event.kind);
    for (const auto& [key, value] : event.fields)
        line += '\t' + key.toStdString() + '=' + FieldText(value);
    return line;
}

std::string EventJson(const WatchEvent& event)
{
    // An empty address becomes JSON null, while an empty name stays an empty string.
    QJsonObject object{{"time", Text(EventTimeText(event.time))},
                       {"address", event.address.empty() ? QJsonValue() : Text(event.address)},
                       {"name", Text(event.name)},
                       {"event", QLatin1String(KindName(event.kind))}};
    // QJsonObject sorts its keys, so the order of the fields is lost here, and a field named like
    // one of the four keys above would replace it.
    for (const auto& [key, value] : event.fields)
        object.insert(key, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace cli
