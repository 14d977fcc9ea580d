// ostrel-texts TEMPLATE OUTPUT: writes TEMPLATE to OUTPUT with each %{NAME} replaced by the text
// of that name, made from the table of device facts, so that the shell completions, the manual
// page and kivoip's help name the settings as the programs know them. %{c:NAME} writes the text
// as a macro's string literal, one continued line for each of its lines. A marker alone on its line writes each line of its text
// with the marker's indent. %{metric:NAME} and %{metric-labels:NAME} name one of the exporter's
// metric families as it is declared.
#include "device/device_facts.h"
#include "exporter/metric_families.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using device::SettingFacts;
using device::ValueKind;

std::vector<const SettingFacts*> SettingsOf(ValueKind kind)
{
    std::vector<const SettingFacts*> settings;
    for (const SettingFacts& facts : device::Settings())
        if (facts.kind == kind)
            settings.push_back(&facts);
    return settings;
}

// The one model that has a setting; null for a setting of every model.
const char* OnlyModel(const SettingFacts& facts)
{
    if (facts.models == device::SettingModels::Every)
        return nullptr;
    for (const device::ModelFacts& model : device::Models())
        if (device::ModelHas(model.model, facts.id))
            return model.name;
    return nullptr;
}

// A preset's name as kivoip takes it without quotes: lower case, '-' for a space.
std::string TypedName(std::string name)
{
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return char(c == ' ' ? '-' : std::tolower(c)); });
    return name;
}

std::vector<std::string> PresetNames(const SettingFacts& facts)
{
    std::vector<std::string> names;
    for (int i = 0; i <= device::MaxValue(facts.id); ++i)
        names.emplace_back(device::PresetName(facts.id, i));
    return names;
}

std::string Join(const std::vector<std::string>& words, const std::string& between)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : between) + word;
    return text;
}

std::string KeysOf(ValueKind kind, const std::string& between, const std::string& after = "")
{
    std::vector<std::string> keys;
    for (const SettingFacts* facts : SettingsOf(kind))
        keys.push_back(facts->key + after);
    return Join(keys, between);
}

std::string AllKeys(const std::string& after)
{
    std::vector<std::string> keys;
    for (const SettingFacts& facts : device::Settings())
        keys.push_back(facts.key + after);
    return Join(keys, " ");
}

// Each preset setting with the names kivoip takes, one line each, as `line` words them.
std::string PresetLines(
    const std::function<std::string(const std::string& key, const std::string& names)>& line)
{
    std::string text;
    for (const SettingFacts* facts : SettingsOf(ValueKind::Preset)) {
        std::vector<std::string> names;
        for (const std::string& name : PresetNames(*facts))
            names.push_back(TypedName(name));
        text += line(facts->key, Join(names, " "));
    }
    return text;
}

std::string LevelRange()
{
    const device::SettingId level = SettingsOf(ValueKind::Level).front()->id;
    return std::to_string(device::MinValue(level)) + " to " +
           std::to_string(device::MaxValue(level));
}

// The settings of a kind for 'kivoip set --help': those of every model on one line; those of one
// model on a line of their own that names it, or, after a single setting of every model, on its
// line, named by their first word ("(speaker: Overvox_AMP)"). A preset's line lists its names.
constexpr size_t kHelpNoteColumn = 45;

std::string HelpLines(ValueKind kind)
{
    const auto settings = SettingsOf(kind);
    if (kind == ValueKind::Preset) {
        size_t width = 0;
        for (const SettingFacts* facts : settings)
            width = std::max(width, std::string(facts->key).size());
        std::string text;
        for (const SettingFacts* facts : settings) {
            std::string line = "  ";
            line += facts->key;
            line.resize(2 + width + 2, ' ');
            text += line + Join(PresetNames(*facts), ", ") + "\n";
        }
        return text;
    }
    std::vector<std::string> everyModel;
    std::map<std::string, std::vector<std::string>> byModel;
    for (const SettingFacts* facts : settings) {
        if (const char* model = OnlyModel(*facts))
            byModel[model].push_back(facts->key);
        else
            everyModel.push_back(facts->key);
    }
    const auto noted = [](std::string line, const std::string& note) {
        line.resize(std::max(kHelpNoteColumn, line.size() + 1), ' ');
        return line + note + "\n";
    };
    if (everyModel.size() == 1 && byModel.size() == 1) {
        const auto& [model, keys] = *byModel.begin();
        const std::string word = keys.front().substr(0, keys.front().find('-'));
        const std::string joined = Join(keys, "  ");
        return noted("  " + everyModel.front() + "  " + joined, "(" + word + ": " + model + ")");
    }
    // Strings joined first: GCC 12 warns of an overlap that cannot happen in "text" + a temporary.
    const std::string every = Join(everyModel, "  ");
    std::string text = "  " + every + "\n";
    for (const auto& [model, keys] : byModel) {
        const std::string joined = Join(keys, "  ");
        text += noted("  " + joined, "(" + model + ")");
    }
    return text;
}

std::string SetHelp()
{
    return "Switches, VALUE on or off (also true/false, yes/no, 1/0):\n" +
           HelpLines(ValueKind::Switch) + "Levels, VALUE in dB from " + LevelRange() +
           " (\"-20\" or \"-20dB\"):\n" + HelpLines(ValueKind::Level) +
           "Presets, VALUE a name, any case, '-' for a space:\n" + HelpLines(ValueKind::Preset);
}

// Roff text: a key in bold, or words; punctuation right after a key goes on its .BR line.
class Roff {
public:
    void Key(const std::string& key)
    {
        std::string escaped;
        for (const char c : key)
            escaped += c == '-' ? std::string("\\-") : std::string(1, c);
        lines_.push_back(".B " + escaped);
        inWords_ = false;
    }
    void Words(const std::string& words)
    {
        if (inWords_)
            lines_.back() += " " + words;
        else
            lines_.push_back(words);
        inWords_ = true;
    }
    void Punctuation(const std::string& mark)
    {
        if (inWords_) {
            lines_.back() += mark;
            return;
        }
        const std::string key = lines_.back().substr(2);
        lines_.back() = ".BR" + key + " " + mark;
    }
    std::string Text() const { return Join(lines_, "\n") + "\n"; }

private:
    std::vector<std::string> lines_;
    bool inWords_ = false;
};

// A list in English: "A and B", "A, B, and C", each item written by `item`.
void ListInRoff(Roff& roff, const std::vector<const SettingFacts*>& settings,
                const std::function<void(const SettingFacts&)>& item)
{
    for (size_t i = 0; i < settings.size(); ++i) {
        if (i > 0 && settings.size() > 2)
            roff.Punctuation(",");
        if (i > 0 && i + 1 == settings.size())
            roff.Words("and");
        item(*settings[i]);
    }
}

// The settings of a kind for the manual page: those of every model, then "and on the MODEL"
// those only one model has.
void KindInRoff(Roff& roff, ValueKind kind)
{
    std::vector<const SettingFacts*> everyModel;
    std::map<std::string, std::vector<const SettingFacts*>> byModel;
    for (const SettingFacts* facts : SettingsOf(kind)) {
        if (const char* model = OnlyModel(*facts))
            byModel[model].push_back(facts);
        else
            everyModel.push_back(facts);
    }
    const auto key = [&roff](const SettingFacts& facts) { roff.Key(facts.key); };
    if (byModel.empty()) {
        ListInRoff(roff, everyModel, key);
        return;
    }
    for (const SettingFacts* facts : everyModel) {
        roff.Key(facts->key);
        if (everyModel.size() > 1)
            roff.Punctuation(",");
    }
    for (const auto& [model, settings] : byModel) {
        roff.Words(everyModel.size() > 1 ? "and on the " + model : "and, on the " + model + ",");
        ListInRoff(roff, settings, key);
    }
}

std::string ManSettings()
{
    Roff roff;
    roff.Words("Switches take on or off (also true/false, yes/no, 1/0):");
    KindInRoff(roff, ValueKind::Switch);
    roff.Punctuation(".");
    const std::string range = LevelRange();
    roff.Words("Levels take dB from \\" + range + ":");
    KindInRoff(roff, ValueKind::Level);
    roff.Punctuation(".");
    // Each preset with its names; which model has it goes without saying.
    roff.Words("Presets take a name, in any case, with \\- for a space:");
    ListInRoff(roff, SettingsOf(ValueKind::Preset), [&roff](const SettingFacts& facts) {
        roff.Key(facts.key);
        const std::string names = Join(PresetNames(facts), ", ");
        roff.Words("(" + names + ")");
    });
    roff.Punctuation(".");
    return roff.Text();
}

const std::map<std::string, std::function<std::string()>>& Texts()
{
    static const std::map<std::string, std::function<std::string()>> texts = {
        {"setting-keys", [] { return AllKeys(""); }},
        {"setting-keys=", [] { return AllKeys("="); }},
        {"switch-keys|", [] { return KeysOf(ValueKind::Switch, "|"); }},
        {"level-keys|", [] { return KeysOf(ValueKind::Level, "|"); }},
        {"level-range", LevelRange},
        {"bash-preset-cases",
         [] {
             return PresetLines([](const std::string& key, const std::string& names) {
                 return key + ") echo \"" + names + "\" ;;\n";
             });
         }},
        {"zsh-preset-cases",
         [] {
             return PresetLines([](const std::string& key, const std::string& names) {
                 return key + ")\n  _wanted values expl 'preset' \\\n    compadd " + names +
                        " ;;\n";
             });
         }},
        {"set-help", SetHelp},
        {"man-settings", ManSettings},
    };
    return texts;
}

// The lines of a macro's string literal: each line of the text a literal, continued.
std::string CString(const std::string& text)
{
    std::vector<std::string> literals;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string literal = "\"";
        for (const char c : line)
            literal += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
        literals.push_back(literal + "\\n\"");
    }
    return Join(literals, " \\\n") + "\n";
}

// Lines longer than this are broken at a space, the rest indented as lists of words are in the
// completions.
constexpr size_t kWidth = 96;
constexpr size_t kContinuationIndent = 16;

std::string Wrapped(std::string line)
{
    std::string text;
    while (line.size() > kWidth) {
        const size_t space = line.rfind(' ', kWidth);
        if (space == std::string::npos || space <= kContinuationIndent)
            break;
        text += line.substr(0, space) + "\n";
        line = std::string(kContinuationIndent, ' ') + line.substr(space + 1);
    }
    return text + line;
}

// One line of the template, its markers replaced; false names an unknown marker.
bool Expand(const std::string& line, std::string& out)
{
    const size_t indent = line.find_first_not_of(' ');
    const bool alone =
        indent != std::string::npos && line.compare(indent, 2, "%{") == 0 && line.ends_with("}");
    std::string expanded;
    size_t at = 0;
    for (size_t start; (start = line.find("%{", at)) != std::string::npos;) {
        const size_t end = line.find('}', start);
        if (end == std::string::npos)
            break;
        std::string name = line.substr(start + 2, end - start - 2);
        const bool quoted = name.starts_with("c:");
        if (quoted)
            name.erase(0, 2);
        const auto text = Texts().find(name);
        if (text == Texts().end()) {
            std::cerr << "ostrel-texts: no text named " << name << "\n";
            return false;
        }
        std::string value = text->second();
        if (quoted)
            value = CString(value);
        if (alone && end + 1 == line.size()) {
            std::istringstream lines(value);
            for (std::string each; std::getline(lines, each);)
                out += line.substr(0, indent) + each + "\n";
            return true;
        }
        expanded += line.substr(at, start - at) + value;
        at = end + 1;
    }
    expanded += line.substr(at);
    out += (at == 0 ? expanded : Wrapped(expanded)) + "\n";
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "Usage: ostrel-texts TEMPLATE OUTPUT\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << "ostrel-texts: cannot read " << argv[1] << "\n";
        return 1;
    }
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (!Expand(exporter::WithMetricNames(line), out))
            return 1;
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out;
    file.close();
    if (!file) {
        std::cerr << "ostrel-texts: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}
