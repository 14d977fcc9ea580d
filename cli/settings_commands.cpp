// status, set, identify, backup and restore: one exchange after another with each device, up to
// sixteen devices at once.
#include "commands.h"
#include "addresses.h"
#include "output.h"
#include "parallel.h"
#include "settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace cli {

namespace {

constexpr size_t kDevicesAtOnce = 16;

// Runs `work` on every device over a channel of its own and prints each device's report in
// command-line order as soon as it and the devices before it are done.
int ForEachDevice(const std::vector<DeviceAddress>& devices,
                  const std::function<void(size_t, control::DeviceClient&, Report&)>& work)
{
    std::vector<Report> reports(devices.size());
    ParallelRun run(devices.size(), kDevicesAtOnce, [&](size_t i) {
        control::DeviceClient link;
        link.Connect(devices[i]);  // a failure is the first exchange's
        work(i, link, reports[i]);
    });
    bool allSucceeded = true;
    for (size_t i = 0; i < devices.size(); ++i) {
        run.WaitFor(i);
        reports[i].PrintHeld();
        allSucceeded = allSucceeded && !reports[i].Failed();
    }
    return allSucceeded ? kExitSuccess : kExitDeviceFailed;
}

std::vector<DeviceAddress> AtLeastOneAddress(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        throw UsageError("no device address given");
    return LookUpAddresses(arguments);
}

DeviceAddress OneAddress(const std::vector<std::string>& arguments)
{
    if (arguments.size() != 1)
        throw UsageError("give exactly one device address");
    return LookUpAddresses(arguments).front();
}

// What the status read back says of a setting that was sent: empty when it shows the value.
std::string Unconfirmed(const SettingValue& sent, const control::DeviceStatus& status)
{
    for (const SettingValue& reported : ReportedSettings(status))
        if (reported.info == sent.info)
            return reported.value == sent.value
                       ? std::string()
                       : ": the device reports " + AssignmentText(reported);
    return ": the device does not report it";
}

// One exchange per setting, in the order given; the first one not answered ends the device's
// turn, so that no later setting lands on a device in an unknown state. A reply says nothing of
// what the device did with a setting: each counts as applied only when the status read back
// afterwards shows its value.
void ApplySettings(control::DeviceClient& link, const std::vector<SettingValue>& settings, Report& report)
{
    size_t sent = 0;
    while (sent < settings.size() && link.Exchange(SettingFrame(settings[sent])))
        ++sent;
    const std::string exchangeError = sent < settings.size() ? link.Error() : std::string();
    if (!exchangeError.empty())
        report.Error(exchangeError);
    std::optional<control::DeviceStatus> status;
    if (sent > 0) {
        status = link.ReadStatusBack();
        if (!status && link.Error() != exchangeError)
            report.Error(link.Error());
    }
    const auto notConfirmed = [&](size_t i, const std::string& why) {
        report.Error(link.Address() + ": " + AssignmentText(settings[i]) + " not confirmed" + why);
    };
    for (size_t i = 0; i < sent; ++i) {
        const std::string why = status ? Unconfirmed(settings[i], *status) : std::string();
        if (status && why.empty())
            report.Out(link.Address() + ": " + AssignmentText(settings[i]));
        else
            notConfirmed(i, why);
    }
    if (sent < settings.size()) {
        const size_t notSent = settings.size() - sent - 1;
        notConfirmed(sent, notSent ? "; " + std::to_string(notSent) + " later setting(s) not sent"
                                   : std::string());
    }
}

void PrintStatusText(const std::string& address, const control::DeviceStatus& status,
                     Report& report)
{
    report.Out(address + "  " + ModelText(status) + "  firmware " + Printable(status.firmwareVersion));
    for (const SettingValue& setting : ReportedSettings(status)) {
        std::string name = setting.info->name;
        name.resize(20, ' ');
        report.Out("  " + name + ValueText(setting));
    }
}

int RunStatus(const Arguments& arguments)
{
    const auto devices = AtLeastOneAddress(arguments.positional);
    const bool json = arguments.Has("--json");
    std::vector<QJsonObject> objects(devices.size());
    const int exitCode = ForEachDevice(devices, [&](size_t i, control::DeviceClient& link, Report& report) {
        const auto status = link.QueryStatus();
        if (!status) {
            report.Error(link.Error());
            objects[i] = {{"address", QString::fromStdString(link.Address())},
                          {"error", QString::fromStdString(link.Error())}};
        } else if (json) {
            objects[i] = StatusJson(link.Address(), *status);
        } else {
            PrintStatusText(link.Address(), *status, report);
        }
    });
    if (json) {
        QJsonArray array;
        for (const QJsonObject& object : objects)
            array.append(object);
        std::fputs(QJsonDocument(array).toJson(QJsonDocument::Indented).constData(), stdout);
    }
    return exitCode;
}

int RunSet(const Arguments& arguments)
{
    std::vector<std::string> addresses;
    std::vector<SettingValue> settings;
    for (const std::string& argument : arguments.positional) {
        if (argument.find('=') == std::string::npos) {
            addresses.push_back(argument);
            continue;
        }
        const SettingValue setting = ParseAssignment(argument);
        // Only the last value could be confirmed by the status read back.
        if (std::ranges::any_of(settings, [&](const SettingValue& earlier) {
                return earlier.info == setting.info;
            }))
            throw UsageError(std::string(setting.info->name) + " is named twice");
        settings.push_back(setting);
    }
    if (settings.empty())
        throw UsageError("no SETTING=VALUE given");
    const auto devices = AtLeastOneAddress(addresses);
    return ForEachDevice(devices, [&](size_t, control::DeviceClient& link, Report& report) {
        ApplySettings(link, settings, report);
    });
}

int RunIdentify(const Arguments& arguments)
{
    const auto devices = AtLeastOneAddress(arguments.positional);
    return ForEachDevice(devices, [](size_t, control::DeviceClient& link, Report& report) {
        if (link.Exchange(control::IdentifyFrame()))
            report.Out(link.Address() + ": identify sent; the device answered");
        else
            report.Error(link.Error());
    });
}

int RunBackup(const Arguments& arguments)
{
    const DeviceAddress device = OneAddress(arguments.positional);
    return ForEachDevice({device}, [](size_t, control::DeviceClient& link, Report& report) {
        const auto status = link.QueryStatus();
        if (!status) {
            report.Error(link.Error());
            return;
        }
        // A backup that restore would reject whole is no backup.
        for (const SettingValue& setting : ReportedSettings(*status)) {
            if (setting.info->kind == SettingKind::Level &&
                (setting.value < control::kLevelSliderMin || setting.value > control::kLevelSliderMax)) {
                report.Error(link.Address() + ": the device reports " + setting.info->name + " " +
                             control::LevelText(setting.value) + ", outside " +
                             std::to_string(control::kLevelSliderMin) + ".." +
                             std::to_string(control::kLevelSliderMax) + " dB; no backup written");
                return;
            }
        }
        report.Out(QJsonDocument(StatusJson(link.Address(), *status))
                       .toJson(QJsonDocument::Indented)
                       .trimmed()
                       .toStdString());
    });
}

// A backup is a few hundred bytes; anything near this is no backup, and is not read on.
constexpr qsizetype kMaxBackupSize = 1 << 20;

QByteArray ReadStandardInput()
{
    QByteArray text;
    char chunk[4096];
    while (const size_t n = std::fread(chunk, 1, sizeof chunk, stdin)) {
        text.append(chunk, static_cast<qsizetype>(n));
        if (text.size() > kMaxBackupSize)
            throw UsageError("standard input is larger than 1 MiB, no backup");
    }
    if (std::ferror(stdin))
        throw UsageError("cannot read standard input");
    return text;
}

// Every setting of the backup, in table order. Settings the backup could not know (null)
// are listed in `unknown`.
std::vector<SettingValue> SettingsOfBackup(const QByteArray& text, std::vector<std::string>& unknown)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (document.isNull())
        throw UsageError("standard input is not JSON: " + parseError.errorString().toStdString() +
                         " at offset " + std::to_string(parseError.offset));
    if (!document.isObject() || !document.object().value("settings").isObject())
        throw UsageError("standard input holds no \"settings\" object as backup writes it");
    const QJsonObject saved = document.object().value("settings").toObject();
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        const std::string key = it.key().toStdString();
        if (std::ranges::none_of(Settings(), [&](const SettingInfo& info) { return key == info.name; }))
            throw UsageError("unknown setting '" + key + "' in the backup");
    }
    std::vector<SettingValue> settings;
    for (const SettingInfo& info : Settings()) {
        if (!saved.contains(QLatin1String(info.name)))
            continue;
        SettingValue value{};
        if (SettingFromJson(info, saved.value(QLatin1String(info.name)), value))
            settings.push_back(value);
        else
            unknown.emplace_back(info.name);
    }
    if (settings.empty())
        throw UsageError("the backup holds no setting to restore");
    return settings;
}

int RunRestore(const Arguments& arguments)
{
    const DeviceAddress device = OneAddress(arguments.positional);
    if (::isatty(STDIN_FILENO))
        throw UsageError("restore reads the backup from standard input: kivoip restore ADDRESS < FILE");
    std::vector<std::string> unknown;
    const auto settings = SettingsOfBackup(ReadStandardInput(), unknown);
    return ForEachDevice({device}, [&](size_t, control::DeviceClient& link, Report& report) {
        for (const std::string& name : unknown)
            report.Out(link.Address() + ": " + name + " left as it is (not known in the backup)");
        ApplySettings(link, settings, report);
    });
}

constexpr OptionSpec kJsonOption[] = {{"--json", false}};

}  // namespace

const Command kStatusCommand{
    "status", "show model, firmware version and every setting",
    "Usage: kivoip status ADDRESS... [--json]\n"
    "\n"
    "Asks each device for its status (one query, 3 s wait) and shows its model, firmware\n"
    "version and every setting it reports, in the words 'kivoip set' takes. Speaker level and\n"
    "preset are shown for the Overvox_AMP only, surface mute and dB meter for the Flatvox only.\n"
    "\n"
    "  --json    one JSON array: per device address, model, modelCode, firmware and settings,\n"
    "            or address and error\n"
    "\n"
    "Exit status: 0 when every device answered, 1 otherwise, 2 for bad arguments.\n",
    kJsonOption, RunStatus};

const Command kSetCommand{
    "set", "change settings",
    "Usage: kivoip set ADDRESS... SETTING=VALUE...\n"
    "\n"
    "Sends each setting to each device in the order given, one exchange (3 s wait) each, then\n"
    "reads the device's status back and reports a setting as applied only when the status shows\n"
    "its value; any other is 'not confirmed'. A device stops at its first setting not answered.\n"
    "Each setting may be named once.\n"
    "\n"
    "Switches, VALUE on or off (also true/false, yes/no, 1/0):\n"
    "  echo-cancellation  noise-cancellation  agc  mic-mute  mic-boost\n"
    "  surface-mute  db-meter                     (Flatvox)\n"
    "Levels, VALUE in dB from -96 to 6 (\"-20\" or \"-20dB\"):\n"
    "  mic-level  speaker-level                   (speaker: Overvox_AMP)\n"
    "Presets, VALUE a name, any case, '-' for a space:\n"
    "  mic-preset      Normal, Reverberant Room, Ambient Noise, Speech Enhancement\n"
    "  speaker-preset  Flat, Bass Shelf, Treble Shelf, Bass/Treble Shelf, Speech Enhance\n"
    "\n"
    "Example: kivoip set 192.0.2.20 192.0.2.21 agc=on mic-level=-20 mic-preset=reverberant-room\n"
    "\n"
    "Exit status: 0 when every device confirmed every setting, 1 otherwise, 2 for bad arguments.\n",
    {}, RunSet};

const Command kIdentifyCommand{
    "identify", "make devices blink their LED",
    "Usage: kivoip identify ADDRESS...\n"
    "\n"
    "Asks each device to blink its LED, so that it can be found in the room. The device's answer\n"
    "says only that it got the request, not that the LED blinks.\n"
    "\n"
    "Exit status: 0 when every device answered, 1 otherwise, 2 for bad arguments.\n",
    {}, RunIdentify};

const Command kBackupCommand{
    "backup", "write a device's settings as JSON to standard output",
    "Usage: kivoip backup ADDRESS > FILE\n"
    "\n"
    "Queries the device's status and writes its address, model, firmware version and every\n"
    "setting it reports as JSON, the form 'kivoip restore' reads.\n"
    "\n"
    "Exit status: 0 when the device answered, 1 otherwise (also when it reports a level outside\n"
    "-96..6 dB, which restore could not apply), 2 for bad arguments.\n",
    {}, RunBackup};

const Command kRestoreCommand{
    "restore", "apply settings saved by backup, read from standard input",
    "Usage: kivoip restore ADDRESS < FILE\n"
    "\n"
    "Reads a backup from standard input and applies every setting in it to the device, one\n"
    "exchange (3 s wait) each, then reads the status back as 'kivoip set' does. The file's\n"
    "address, model and firmware are not checked, so a backup can be copied to another device.\n"
    "The whole file (at most 1 MiB) is checked before anything is sent.\n"
    "\n"
    "Exit status: 0 when every setting was confirmed, 1 otherwise, 2 for bad arguments or a\n"
    "file that is not a backup.\n",
    {}, RunRestore};

}  // namespace cli
