/*
 * Builds a JSON array with one target group per announced device, in the map's key order, and
 * appends it to the caller's text.
 */
#include "service_discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace exporter {

void WriteServiceDiscovery(std::string& text, const std::map<uint32_t, cli::DeviceRecord>& devices)
{
    QJsonArray groups;
    for (const auto& [address, device] : devices) {
        if (device.announcements.empty())
            continue;
        // Only the first announcement labels the device, so one announced several times still
        // gives a single group.
        const discovery::ServiceKey& announced = *device.announcements.begin();
        // A trailing dot is dropped below: "local." becomes "local".
        const std::string_view domain(announced.domain);
        QJsonObject labels{
            {"__meta_kivoip_instance", QString::fromStdString(announced.name)},
            {"__meta_kivoip_host", QString::fromStdString(device.host)},
            {"__meta_kivoip_domain",
             QString::fromUtf8(domain.data(),
                               domain.ends_with('.') ? domain.size() - 1 : domain.size())},
            {"__meta_kivoip_address", QString::fromStdString(device.address)},
        };
        groups.append(QJsonObject{{"targets", QJsonArray{QString::fromStdString(device.address)}},
                                  {"labels", labels}});
    }
    // Without announced devices this appends "[]", still a valid document.
    text += QJsonDocument(groups).toJson(QJsonDocument::Compact).toStdString();
    text += '\n';
}

}  // namespace exporter
