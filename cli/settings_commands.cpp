// status, set, identify, backup and restore: one exchange after another with each device, up to
// sixteen devices at once.
#include "commands.h"
#include "fleet.h"
#include "set_settings_help.h"
#include "console/settings.h"

#include "device/set_and_confirm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace cli {

namespace {

// Called before Targets is built, so that a command without addresses ends as a usage error and
// contacts nothing.
void RequireAddresses(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
        throw UsageError("no device address given");
}

// The fields of set and restore for a device sent nothing.
const QJsonObject kNothingApplied{{"applied", QJsonObject()}, {"notApplied", QJsonObject()}};

// What becomes of a setting the device's model does not have: set refuses it, as the device's
// failure; restore, whose profile may come from another model, skips it with a note.
enum class LackingSettings { Refuse, Skip };

// Decides whether SettingsForModel has to ask for the status first; settings that all models have
// go out without that extra query.
bool AnyModelSpecific(const std::vector<SettingValue>& settings)
{
    return std::ranges::any_of(settings, [](const SettingValue& setting) {
        return setting.facts->models != device::SettingModels::Every;
    });
}

// The settings the device's model has. When some setting belongs to one model only, the
// device's status is asked first; nothing is sent when it does not answer. False then.
bool SettingsForModel(device::DeviceClient& link, std::vector<SettingValue>& settings,
                      LackingSettings lacking, Report& report, QJsonObject& notApplied)
{
    if (!AnyModelSpecific(settings))
        return true;
    const auto status = link.AskStatus();
    if (!status) {
        // The first failure gives the cause, the second what it means for the settings.
        report.Fail(ClientFailure(status.error()));
        report.Fail({code::kNotConfirmed, "no setting sent: the device's model is not known"});
        return false;
    }
    // Collects the kept settings in a new list, in their old order, and replaces `settings` at the
    // very end. On the early return above the caller therefore still has the full list and can
    // mark each setting as not sent.
    std::vector<SettingValue> kept;
    QJsonObject skipped;
    for (const SettingValue& setting : settings) {
        if (ModelHas(status->modelCode, *setting.facts)) {
            kept.push_back(setting);
            continue;
        }
        const std::string why = LackingReason(status->modelCode, *setting.facts);
        // Either way the setting is dropped and the others still go out. Refusing also fails the
        // device and records the reason under notApplied, while skipping leaves a note and an
        // entry under skipped.
        if (lacking == LackingSettings::Refuse) {
            report.Fail({code::kUnsupportedSetting, std::string(setting.facts->key) + ": " + why});
            notApplied.insert(setting.facts->key, QString::fromStdString(why));
        } else {
            report.Out(report.Address() + ": " + setting.facts->key + " skipped: " + why);
            skipped.insert(setting.facts->key, QString::fromStdString(why));
        }
    }
    // Set when there is something to tell: restore already starts with an empty "skipped" object,
    // and set has no such field in its starting fields.
    if (!skipped.isEmpty())
        report.Set("skipped", skipped);
    settings = std::move(kept);
    return true;
}

// One exchange per setting, in the order given; the first one not answered ends the device's
// turn, so that no later setting lands on a device in an unknown state. A reply says nothing of
// what the device did with a setting: each counts as applied only when the status read back
// afterwards shows its value.
void ApplySettings(device::DeviceClient& link, std::vector<SettingValue> settings,
                   LackingSettings lacking, Report& report)
{
    QJsonObject applied;
    QJsonObject notApplied;
    // Called on both ways out, so that applied and notApplied are written to the report even when
    // no setting was sent.
    const auto done = [&] {
        report.Set("applied", applied);
        report.Set("notApplied", notApplied);
    };
    if (!SettingsForModel(link, settings, lacking, report, notApplied)) {
        for (const SettingValue& setting : settings)
            notApplied.insert(setting.facts->key, QStringLiteral("not sent"));
        return done();
    }
    // Keeps the order of `settings`, because the outcomes are matched to them by index further
    // down.
    std::vector<device::SettingToSet> toSet;
    for (const SettingValue& setting : settings)
        toSet.push_back({setting.facts->id, setting.value});
    const device::SetAndConfirmResult result = device::SetAndConfirm(link, toSet);
    // These two failures tell why an exchange or the reading back went wrong; the loop below tells
    // what became of each setting.
    if (result.exchangeFailure)
        report.Fail(ClientFailure(*result.exchangeFailure));
    if (result.readBackFailure)
        report.Fail(ClientFailure(*result.readBackFailure));
    // Relies on one outcome per setting in the same order: outcomes[i] belongs to settings[i].
    for (size_t i = 0; i < settings.size(); ++i) {
        const SettingValue& setting = settings[i];
        // Records the setting twice, as a failure and under notApplied. The reason is appended as
        // it stands, so it brings its own ': ' or '; ', and an empty one leaves plain 'not
        // confirmed'.
        const auto notConfirmed = [&](const std::string& why) {
            report.Fail({code::kNotConfirmed, AssignmentText(setting) + " not confirmed" + why});
            notApplied.insert(setting.facts->key, QString::fromStdString("not confirmed" + why));
        };
        using Kind = device::SettingOutcome::Kind;
        switch (const device::SettingOutcome outcome = result.outcomes[i]; outcome.kind) {
        case Kind::Confirmed:
            report.Out(link.Address() + ": " + AssignmentText(setting));
            applied.insert(setting.facts->key, SettingJson(setting));
            break;
        // The reported value is paired with the same table row, so that both sides read alike:
        // 'mic-level=-20 not confirmed: the device reports mic-level=-18'.
        case Kind::Differs:
            notConfirmed(": the device reports " +
                         AssignmentText({setting.facts, outcome.reported}));
            break;
        case Kind::NotReported: notConfirmed(": the device does not report it"); break;
        case Kind::NotReadBack: notConfirmed({}); break;
        case Kind::NotAnswered:
            // With five settings and no answer to the second, i is 1 and 5 - 1 - 1 gives 3 later
            // ones. For the last setting the count is 0, and the note is left out.
            if (const size_t notSent = settings.size() - i - 1)
                notConfirmed("; " + std::to_string(notSent) + " later setting(s) not sent");
            else
                notConfirmed({});
            break;
        // Gets no failure of its own, as the setting that was not answered has already reported
        // how many were left.
        case Kind::NotSent:
            notApplied.insert(setting.facts->key, QStringLiteral("not sent"));
            break;
        }
    }
    done();
}

void PrintStatusText(const std::string& address, const control::DeviceStatus& status,
                     Report& report)
{
    // The firmware text is the device's own, so its control characters are escaped before it
    // reaches a terminal.
    report.Out(address + "  " + ModelText(status.modelCode) + "  firmware " +
               Printable(status.firmwareVersion));
    for (const SettingValue& setting : ReportedSettings(status)) {
        std::string name = setting.facts->key;
        // Pads the key to 20 characters so that the values line up in a column; a longer key would
        // be cut off.
        name.resize(20, ' ');
        report.Out("  " + name + ValueText(setting));
    }
}

int RunStatus(const Arguments& arguments)
{
    RequireAddresses(arguments.positional);
    Targets targets(arguments.positional);
    // UnknownStatusJson supplies the null fields for a device that gives no answer. After an
    // answer the callback fills both forms: StatusJson, which has the same keys, is merged into
    // the report, and the text lines are added to it.
    return ForEachDevice(targets, UnknownStatusJson(),
                         [&](size_t, device::DeviceClient& link, Report& report) {
                             const auto status = link.AskStatus();
                             if (!status)
                                 return report.Fail(ClientFailure(status.error()));
                             report.Merge(StatusJson(link.Address(), *status));
                             PrintStatusText(link.Address(), *status, report);
                         })
        .ExitCode();
}

// An argument with '=' is a setting, any other an address, so the two may be mixed in any order.
// All of them are parsed before ForEachDevice runs, so a mistake in the last one stops the command
// before a setting is sent.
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
                // Equal pointers mean the same row of the settings table, whatever the two values
                // are: 'agc=on agc=on' is refused as well.
                return earlier.facts == setting.facts;
            }))
            throw UsageError(std::string(setting.facts->key) + " is named twice");
        settings.push_back(setting);
    }
    if (settings.empty())
        throw UsageError("no SETTING=VALUE given");
    RequireAddresses(addresses);
    Targets targets(addresses);
    return ForEachDevice(targets, kNothingApplied,
                         [&](size_t, device::DeviceClient& link, Report& report) {
                             // The devices share this list while they are worked on at the same
                             // time. ApplySettings takes it by value, so leaving out what one
                             // model lacks does not change it for the others.
                             ApplySettings(link, settings, LackingSettings::Refuse, report);
                         })
        .ExitCode();
}

int RunIdentify(const Arguments& arguments)
{
    RequireAddresses(arguments.positional);
    Targets targets(arguments.positional);
    // The field starts as false and is overwritten once the exchange has ended.
    return ForEachDevice(targets, {{"identified", false}},
                         [](size_t, device::DeviceClient& link, Report& report) {
                             // The content of the answer is not looked at; that one came is the
                             // result.
                             const auto answered = link.ExchangeCommand(control::IdentifyFrame());
                             report.Set("identified", answered.has_value());
                             if (answered)
                                 report.Out(link.Address() +
                                            ": identify sent; the device answered");
                             else
                                 report.Fail(ClientFailure(answered.error()));
                         })
        .ExitCode();
}

int RunBackup(const Arguments& arguments)
{
    // A backup file holds one device; with --json, an array holds as many.
    if (arguments.positional.size() != 1 && !Mode().json)
        throw UsageError("give exactly one device address (or --json for several)");
    // Can fail only with --json: without it, the check above has already refused a missing
    // address.
    RequireAddresses(arguments.positional);
    Targets targets(arguments.positional);
    return ForEachDevice(
               targets, UnknownStatusJson(),
               [](size_t, device::DeviceClient& link, Report& report) {
                   const auto status = link.AskStatus();
                   if (!status)
                       return report.Fail(ClientFailure(status.error()));
                   // A backup that restore would reject whole is no backup.
                   for (const SettingValue& setting : ReportedSettings(*status)) {
                       // Only levels need this check. A switch is read as 0 or 1, and a preset
                       // index without an entry is saved as null, which restore accepts as
                       // unknown. With limits of -96..6, a reported 7 fails the device, since
                       // SettingFromJson would refuse it and the whole file with it.
                       if (setting.facts->kind == device::ValueKind::Level &&
                           (setting.value < device::MinValue(setting.facts->id) ||
                            setting.value > device::MaxValue(setting.facts->id))) {
                           return report.Fail(
                               {code::kOutOfRange,
                                "the device reports " + std::string(setting.facts->key) + " " +
                                    device::LevelText(setting.value) + ", outside " +
                                    std::to_string(device::MinValue(setting.facts->id)) + ".." +
                                    std::to_string(device::MaxValue(setting.facts->id)) +
                                    " dB; no backup written"});
                       }
                   }
                   const QJsonObject backup = StatusJson(link.Address(), *status);
                   // The report gets the object for the --json array. Without --json it is also
                   // printed at once, not held as a report line; it is trimmed because Qt ends
                   // indented JSON with a line feed and PrintOut adds its own.
                   report.Merge(backup);
                   // The backup is the command's product, not a message: --quiet keeps it.
                   if (!Mode().json)
                       PrintOut(QJsonDocument(backup)
                                    .toJson(QJsonDocument::Indented)
                                    .trimmed()
                                    .toStdString());
               })
        .ExitCode();
}

// A backup is a few hundred bytes; anything near this is no backup, and is not read on.
constexpr qsizetype kMaxBackupSize = 1 << 20;

QByteArray ReadStandardInput()
{
    QByteArray text;
    char chunk[4096];
    // std::fread returns 0 at the end of the input and on an error alike. The std::ferror check
    // after the loop tells them apart, so that a read that broke off is not taken for a whole
    // backup.
    while (const size_t n = std::fread(chunk, 1, sizeof chunk, stdin)) {
        text.append(chunk, static_cast<qsizetype>(n));
        // Checked after each chunk, so that endless input is given up after at most 4096 bytes
        // over the limit. Exactly 1,048,576 bytes still pass.
        if (text.size() > kMaxBackupSize)
            throw UsageError("standard input is larger than 1 MiB, no backup");
    }
    if (std::ferror(stdin))
        throw UsageError("cannot read standard input");
    return text;
}

// The settings of one device's profile, in table order. Settings the backup could not know
// (null) are listed in `unknown`.
struct Profile {
    // Empty when the input gives none, which matters only when there are several profiles to
    // choose from.
    std::string address;  // the device it was taken from, when the input says
    std::vector<SettingValue> settings;
    // Keys whose value was null; restore mentions them and leaves the device's own values alone.
    std::vector<std::string> unknown;
};

// ProfileOf and ProfilesOfInput both add to this text where the object was looked for.
constexpr const char* kNoSettingsObject =
    "standard input holds no \"settings\" object as backup writes it";

// Checks one saved device in two passes: first that the table knows each key, then the values
// themselves. `where` ends each message and names the array entry; for a lone object it is empty.
Profile ProfileOf(const QJsonValue& entry, const std::string& where)
{
    if (!entry.isObject() || !entry.toObject().value("settings").isObject())
        throw UsageError(kNoSettingsObject + where);
    Profile profile;
    // A missing address, or one that is no string, becomes an empty string and not an error, so a
    // hand-written file with just a "settings" object can be restored.
    profile.address = entry.toObject().value("address").toString().toStdString();
    const QJsonObject saved = entry.toObject().value("settings").toObject();
    // The loop below looks up the table's own keys and would pass over a misspelt one without a
    // word, so unknown keys are refused here.
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        const std::string key = it.key().toStdString();
        if (!device::FindSetting(key))
            throw UsageError("unknown setting '" + key + "' in the backup" + where);
    }
    // Walking the table and not the object gives table order, as QJsonObject holds its keys sorted
    // by name. A setting the file leaves out is no error; it is simply not sent.
    for (const device::SettingFacts& facts : device::Settings()) {
        if (!saved.contains(QLatin1String(facts.key)))
            continue;
        SettingValue value{};
        // False stands for null. A value of the wrong type, a level out of range or an unknown
        // preset name throws instead and so refuses the whole input.
        if (SettingFromJson(facts, saved.value(QLatin1String(facts.key)), value))
            profile.settings.push_back(value);
        else
            profile.unknown.emplace_back(facts.key);
    }
    // Also reached when the object has settings but all of them are null.
    if (profile.settings.empty())
        throw UsageError("the backup holds no setting to restore" + where);
    return profile;
}

// One backup object, or the array 'status --json' and 'backup --json' write: its entries that
// failed (an "error" and no settings) are no profile and are left out.
std::vector<Profile> ProfilesOfInput(const QByteArray& text)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // A document that could not be parsed is null; the offset tells the user where reading
    // stopped.
    if (document.isNull())
        throw UsageError("standard input is not JSON: " + parseError.errorString().toStdString() +
                         " at offset " + std::to_string(parseError.offset));
    if (!document.isArray())
        return {ProfileOf(document.object(), "")};
    std::vector<Profile> profiles;
    const QJsonArray entries = document.array();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        // An entry that is no object becomes an empty one here, gets past the test below and is
        // then refused by ProfileOf with its number.
        const QJsonObject entry = entries[i].toObject();
        if (entry.contains("error") && !entry.contains("settings"))
            continue;
        // Entries are counted from 1 for the reader: entries[0] is 'entry 1 of the array'.
        profiles.push_back(
            ProfileOf(entries[i], " (entry " + std::to_string(i + 1) + " of the array)"));
    }
    // Reached when the array is empty or each of its entries was left out as failed.
    if (profiles.empty())
        throw UsageError(std::string(kNoSettingsObject) + " (no entry of the array has one)");
    return profiles;
}

// One profile goes to every device; of several, each device takes the one with its address.
const Profile* ProfileFor(const std::vector<Profile>& profiles, const std::string& address)
{
    // The address is not compared here, which is what lets one device's backup be copied to
    // others.
    if (profiles.size() == 1)
        return &profiles.front();
    // Compares the addresses as text, and the first match wins if the input names one twice. The
    // result points into `profiles`, or is null when no entry fits.
    for (const Profile& profile : profiles)
        if (profile.address == address)
            return &profile;
    return nullptr;
}

// Reads and checks the input completely before ForEachDevice starts, so a bad file ends the
// command with no device changed. `profiles` must outlive that call, because the callback holds
// pointers into it.
int RunRestore(const Arguments& arguments)
{
    RequireAddresses(arguments.positional);
    // At a terminal the read would sit waiting for typed input, so the user is shown the right
    // call instead.
    if (::isatty(STDIN_FILENO))
        throw UsageError(
            "restore reads the backup from standard input: kivoip restore ADDRESS... < FILE");
    const std::vector<Profile> profiles = ProfilesOfInput(ReadStandardInput());
    Targets targets(arguments.positional);
    // Adds restore's two extra fields to those of set, so that a device without a profile has them
    // in its JSON too.
    QJsonObject fields = kNothingApplied;
    fields.insert("unknown", QJsonArray());
    fields.insert("skipped", QJsonObject());
    return ForEachDevice(
               targets, fields,
               [&](size_t, device::DeviceClient& link, Report& report) {
                   const Profile* profile = ProfileFor(profiles, link.Address());
                   if (!profile)
                       return report.Fail(
                           {code::kNoProfile, "the input holds no settings for this address"});
                   // Noted before anything is sent, so these lines come before the results of the
                   // settings.
                   QJsonArray unknown;
                   for (const std::string& name : profile->unknown) {
                       report.Out(link.Address() + ": " + name +
                                  " left as it is (not known in the backup)");
                       unknown.append(QString::fromStdString(name));
                   }
                   report.Set("unknown", unknown);
                   // Passes a copy of the settings, as the same profile may be in use for several
                   // devices at once.
                   ApplySettings(link, profile->settings, LackingSettings::Skip, report);
               })
        .ExitCode();
}

}  // namespace

// The empty braces stand where scan passes kScanOptions: this command has no options of its own to
// list.
const Command kStatusCommand{
    "status",
    "show model, firmware version and every setting",
    "Usage: kivoip status ADDRESS... [--json] [--quiet]\n"
    "\n"
    "Asks each device for its status (one query, 3 s wait) and shows its model, firmware\n"
    "version and every setting it reports, in the words 'kivoip set' takes. Speaker level and\n"
    "preset are shown for the Overvox_AMP only, surface mute and dB meter for the Flatvox only.\n"
    "A model code none of the models reports is shown as 'unknown model (code N)', with the\n"
    "settings every model has; in JSON its model is null.\n"
    "\n"
    "  --json    one JSON array: per device address, model, modelCode, firmware and settings,\n"
    "            or address and error {code, message}\n"
    "  --quiet   print errors only: the exit status says whether every device answered\n"
    "\n"
    "Exit status: 0 when every device answered, 1 otherwise, 2 for bad arguments.\n",
    {},
    RunStatus};

// The settings part comes from KIVOIP_SET_SETTINGS_HELP, which has to expand to a string literal,
// since it is joined with its neighbours at compile time.
const Command kSetCommand{
    "set",
    "change settings",
    "Usage: kivoip set ADDRESS... SETTING=VALUE... [--json] [--quiet]\n"
    "\n"
    "Sends each setting to each device in the order given, one exchange (3 s wait) each, then\n"
    "reads the device's status back and reports a setting as applied only when the status shows\n"
    "its value; any other is 'not confirmed'. A device stops at its first setting not answered.\n"
    "Each setting may be named once. A setting the device's model does not have (the speaker's\n"
    "on an Overvox or a Flatvox, surface mute or the dB meter on an Overvox or an Overvox_AMP)\n"
    "is refused for that device and not sent; its model is asked first.\n"
    "\n" KIVOIP_SET_SETTINGS_HELP "\n"
    "Example: kivoip set 192.0.2.20 192.0.2.21 agc=on mic-level=-20 mic-preset=reverberant-room\n"
    "\n"
    "  --json    one JSON array: per device address, applied {SETTING: value} and notApplied\n"
    "            {SETTING: why}, and error {code, message} when one was not applied\n"
    "  --quiet   print errors only\n"
    "\n"
    "Exit status: 0 when every device confirmed every setting, 1 otherwise, 2 for bad arguments.\n",
    {},
    RunSet};

const Command kIdentifyCommand{
    "identify",
    "make devices blink their LED",
    "Usage: kivoip identify ADDRESS... [--json] [--quiet]\n"
    "\n"
    "Asks each device to blink its LED, so that it can be found in the room. The device's answer\n"
    "says only that it got the request, not that the LED blinks.\n"
    "\n"
    "  --json    one JSON array: per device address and identified (true when it answered),\n"
    "            and error {code, message}\n"
    "  --quiet   print errors only\n"
    "\n"
    "Exit status: 0 when every device answered, 1 otherwise, 2 for bad arguments.\n",
    {},
    RunIdentify};

// The range -96..6 dB is written out here, while RunBackup takes its limits from device::MinValue
// and device::MaxValue; keep the two in step.
const Command kBackupCommand{
    "backup",
    "write a device's settings as JSON to standard output",
    "Usage: kivoip backup ADDRESS > FILE\n"
    "       kivoip backup ADDRESS... --json > FILE\n"
    "\n"
    "Queries the device's status and writes its address, model, firmware version and every\n"
    "setting it reports as JSON, the form 'kivoip restore' reads.\n"
    "\n"
    "  --json    several devices: a JSON array of such objects, or address and error\n"
    "            {code, message} for a device that failed; restore reads it too\n"
    "  --quiet   print errors only; the backup itself is still written\n"
    "\n"
    "Exit status: 0 when every device answered, 1 otherwise (also when one reports a level\n"
    "outside -96..6 dB, which restore could not apply), 2 for bad arguments.\n",
    {},
    RunBackup};

// The 1 MiB stands in this text, in the message of ReadStandardInput and in kMaxBackupSize; a new
// limit has to be changed in all three.
const Command kRestoreCommand{
    "restore",
    "apply settings saved by backup, read from standard input",
    "Usage: kivoip restore ADDRESS... [--json] [--quiet] < FILE\n"
    "\n"
    "Reads a backup from standard input and applies every setting in it to each device, all\n"
    "devices at once, one exchange (3 s wait) per setting, then reads the status back as\n"
    "'kivoip set' does. FILE is what 'kivoip backup' writes (one device's settings, applied to\n"
    "every device named), or the JSON array of 'kivoip status --json' or 'kivoip backup --json':\n"
    "each device takes the entry of its own address, or the only entry when there is one; a\n"
    "device without an entry fails. The file's model and firmware are not checked, so a backup\n"
    "can be copied to another device: a setting the device's model does not have (a speaker\n"
    "setting on an Overvox) is skipped with a note, the rest applied. The whole file (at most\n"
    "1 MiB) is checked before anything is sent.\n"
    "\n"
    "  --json    one JSON array: per device address, applied, notApplied, unknown (settings the\n"
    "            backup could not know, left as they are), skipped (settings its model does not\n"
    "            have), and error {code, message}\n"
    "  --quiet   print errors only\n"
    "\n"
    "Exit status: 0 when every setting was confirmed, 1 otherwise, 2 for bad arguments or a\n"
    "file that is not a backup.\n",
    {},
    RunRestore};

}  // namespace cli
