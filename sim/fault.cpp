// Text form of fault rules, models and log entries.
#include "sim/simulator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace kivoip::sim {
namespace {

// Translates between the short words of fault rules and models and the values the simulator works
// with, and formats log lines. Two constant tables tie names to steps and fault kinds: parsing
// finds a row by its name, formatting finds one by its value, so a new step or kind needs a row
// before either direction can handle it. The parsers keep no state and report bad text by
// returning an empty optional.
struct StepName {
    Step step;
    std::string_view name;
};
// Order matters where a step has two names: formatting takes the first match, so Step::Any prints
// as any although datagram is accepted too.
constexpr std::array kStepNames{
    StepName{Step::Any, "any"},
    StepName{Step::Any, "datagram"},
    StepName{Step::Status, "status"},
    StepName{Step::Identify, "identify"},
    StepName{Step::Switch, "switch"},
    StepName{Step::MicLevel, "mic-level"},
    StepName{Step::SpeakerLevel, "speaker-level"},
    StepName{Step::MicPeq, "mic-peq"},
    StepName{Step::SpeakerEq, "speaker-eq"},
    StepName{Step::Setup, "setup"},
    StepName{Step::Upload, "upload"},
    StepName{Step::Block, "block"},
    StepName{Step::Tail, "tail"},
    StepName{Step::Copy, "copy"},
    StepName{Step::Reset, "reset"},
};

// takesValue decides whether ParseFault accepts text after the colon and whether ToString prints
// the value.
struct KindName {
    FaultKind kind;
    std::string_view name;
    bool takesValue;
    std::optional<int> defaultValue;  // unset: a value is required
};
// short stands before empty, so a rule entered as empty prints as short:0.
constexpr std::array kKindNames{
    KindName{FaultKind::Drop, "drop", false, 0},
    KindName{FaultKind::NoReply, "noreply", false, 0},
    KindName{FaultKind::Delay, "delay", true, std::nullopt},
    KindName{FaultKind::WrongCode, "wrong-code", true, std::nullopt},
    KindName{FaultKind::Short, "short", true, std::nullopt},
    KindName{FaultKind::Short, "empty", false, 0},
    KindName{FaultKind::Long, "long", true, 64},
    KindName{FaultKind::Duplicate, "duplicate", true, 1},
    KindName{FaultKind::Repeat, "repeat", false, 0},
    KindName{FaultKind::LateCopy, "late-copy", true, 20},
    KindName{FaultKind::Ignore, "ignore", false, 0},
    KindName{FaultKind::PortUnreachable, "port-unreachable", false, 0},
};

// Accepts decimal or 0x-prefixed hexadecimal, so 0x1F gives 31. from_chars stops at the first
// foreign character without an error, so the end pointer is compared as well to reject text like
// 12ms.
std::optional<int> ParseNumber(std::string_view text)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// Splits at the first separator. The second part is unset without a separator but an empty string
// when the text ends in one, so delay: has a value, which ParseNumber then rejects.
std::pair<std::string_view, std::optional<std::string_view>> SplitAt(std::string_view text,
                                                                     char separator)
{
    const auto at = text.find(separator);
    if (at == std::string_view::npos)
        return {text, std::nullopt};
    return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace

// Codes without a case here, which ParseModel lets through as numbers, fall back to Overvox.
std::string_view ModelName(Model model)
{
    switch (model) {
    case Model::OvervoxAmp: return "Overvox_AMP";
    case Model::Flatvox: return "Flatvox";
    default: return "Overvox";
    }
}

// Only the table side is lowered, so the input must already be lower case: overvox_amp matches,
// Overvox_AMP does not.
std::optional<Model> ParseModel(std::string_view text)
{
    for (Model model : {Model::Overvox, Model::OvervoxAmp, Model::Flatvox}) {
        std::string lower(ModelName(model));
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (text == lower)
            return model;
    }
    if (auto code = ParseNumber(text); code && *code <= 255)
        return static_cast<Model>(*code);
    return std::nullopt;
}

// For block:3=delay:200 the equals sign parts block:3 from delay:200, then each half is split at
// its colon, giving step Block, nth 3, kind Delay and value 200.
std::optional<Fault> ParseFault(std::string_view text)
{
    Fault fault;
    auto [where, what] = SplitAt(text, '=');
    if (!what) {
        what = where;
        where = "any";
    }
    const auto [stepText, nthText] = SplitAt(where, ':');
    const auto step = std::ranges::find(kStepNames, stepText, &StepName::name);
    if (step == kStepNames.end())
        return std::nullopt;
    fault.step = step->step;
    if (nthText) {
        if (*nthText == "last" && fault.step == Step::Block) {
            fault.nth = Fault::kLast;
        } else {
            // Counting starts at one. An nth of 0 stands for every match, so an explicit 0 is
            // refused.
            const auto nth = ParseNumber(*nthText);
            if (!nth || *nth == 0)
                return std::nullopt;
            fault.nth = *nth;
        }
    }
    const auto [kindText, valueText] = SplitAt(*what, ':');
    const auto kind = std::ranges::find(kKindNames, kindText, &KindName::name);
    if (kind == kKindNames.end())
        return std::nullopt;
    fault.kind = kind->kind;
    // This kind takes a word, not a number: 1 closes the port after the reply, 0 before the
    // datagram is processed.
    if (kind->kind == FaultKind::PortUnreachable) {
        if (valueText && *valueText != "after")
            return std::nullopt;
        fault.value = valueText ? 1 : 0;
        return fault;
    }
    if (!kind->takesValue && valueText)
        return std::nullopt;
    const auto value = valueText ? ParseNumber(*valueText) : kind->defaultValue;
    if (!value)
        return std::nullopt;
    fault.value = *value;
    return fault;
}

// Text from a rule that ParseFault accepted reads back to the same rule, with defaults written
// out: long becomes any=long:64. Both lookups rely on the tables having a row for the value.
std::string ToString(const Fault& fault)
{
    std::string text(std::ranges::find(kStepNames, fault.step, &StepName::step)->name);
    if (fault.nth == Fault::kLast)
        text += ":last";
    else if (fault.nth != 0)
        text.append(":").append(std::to_string(fault.nth));
    text += "=";
    const KindName& kind = *std::ranges::find(kKindNames, fault.kind, &KindName::kind);
    text += kind.name;
    if (fault.kind == FaultKind::PortUnreachable)
        return fault.value ? text + ":after" : text;
    return kind.takesValue ? text + ":" + std::to_string(fault.value) : text;
}

std::string Hex(std::span<const std::uint8_t> bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    char digits[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        if (!text.empty())
            text += ' ';
        text += digits;
    }
    return text;
}

// Events carry no peer or bytes, so those parts are left out. A datagram's bytes follow their
// count, as in [2] 0A FF.
std::string ToString(const LogEntry& entry)
{
    using namespace std::chrono;
    const auto since = entry.time.time_since_epoch();
    // The type is spelled in full because the variable being declared already hides the chrono
    // name.
    const std::time_t seconds = duration_cast<std::chrono::seconds>(since).count();
    const auto millis = duration_cast<milliseconds>(since).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    std::string line = stamp;
    switch (entry.direction) {
    case LogEntry::Direction::Received: line += " " + entry.device + " <- " + entry.peer; break;
    case LogEntry::Direction::Sent: line += " " + entry.device + " -> " + entry.peer; break;
    case LogEntry::Direction::Event: line += " " + entry.device + " --"; break;
    }
    if (entry.direction != LogEntry::Direction::Event)
        line += " [" + std::to_string(entry.bytes.size()) + "] " + Hex(entry.bytes);
    if (!entry.note.empty())
        line += "  (" + entry.note + ")";
    return line;
}

}  // namespace kivoip::sim
