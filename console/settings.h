// The settings the command line names: the seven switches, the two levels and the two presets,
// how their values are written (on the command line, in text and in JSON), and which of them a
// model reports in its status.
#pragma once

#include "control/control_frame.h"
#include "device/device_facts.h"

#include <QJsonObject>
#include <QJsonValue>

#include <string>
#include <string_view>
#include <vector>

namespace cli {

// A setting of the table of device facts, named by its key.
struct SettingValue {
    const device::SettingFacts* facts;
    int value;  // 0 or 1 for a switch, dB for a level, the list index for a preset
};

// "NAME=VALUE" from the command line; throws UsageError naming what is wrong.
SettingValue ParseAssignment(std::string_view assignment);
// A value as the JSON of a backup holds it; false for null (not known when the backup was
// taken). Throws UsageError.
bool SettingFromJson(const device::SettingFacts& facts, const QJsonValue& json,
                     SettingValue& value);

control::Bytes SettingFrame(const SettingValue& setting);
std::string ValueText(const SettingValue& setting);  // "on", "-20 dB", "Reverberant Room"
std::string AssignmentText(const SettingValue& setting);  // "mic-level=-20"

// Whether the model has the setting at all, as the table of device facts says; a code none of
// the models reports has the Overvox's settings.
bool ModelHas(int modelCode, const device::SettingFacts& facts);
// Why a model lacks a setting: "the Overvox has no speaker".
std::string LackingReason(int modelCode, const device::SettingFacts& facts);
QJsonValue SettingJson(const SettingValue& setting);

// The settings the device's model reports, in table order.
std::vector<SettingValue> ReportedSettings(const control::DeviceStatus& status);
// Address, model, firmware version and every reported setting; the form backup writes.
QJsonObject StatusJson(const std::string& address, const control::DeviceStatus& status);
// The model's name, or "unknown model (code N)" for a code none of the models reports: kivoip
// never takes such a device for one of them.
std::string ModelText(int modelCode);
// StatusJson's fields but the address, none known: those of a device that did not answer.
QJsonObject UnknownStatusJson();
// A firmware version for JSON, read as UTF-8 as every text from a device is (a byte that is no
// part of UTF-8 becomes U+FFFD); text lines show it Printable.
QString FirmwareJson(const std::string& version);
// {"model": its name or null when unknown, "modelCode": N}.
QJsonObject ModelJson(int modelCode);

}  // namespace cli
