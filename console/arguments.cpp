/*
 * Splits a command line into positional arguments and a map of options, checked against the
 * command's own specs and the common ones. Mistakes are thrown as UsageError at the first one met.
 * Values stay text until WholeNumberOption converts and range-checks one, so a number that is
 * never asked for is never checked.
 */
#include "arguments.h"

#include <charconv>

namespace cli {

namespace {
// The command's own specs are searched first and win over a common option of the same name; null
// means neither list has it.
const OptionSpec* FindOption(std::span<const OptionSpec> specs,
                             std::span<const OptionSpec> commonSpecs, const std::string& name)
{
    for (const std::span<const OptionSpec> list : {specs, commonSpecs})
        for (const OptionSpec& spec : list)
            if (name == spec.name)
                return &spec;
    return nullptr;
}
}  // namespace

// An option given twice keeps its last value, since each assignment replaces the one before.
Arguments ParseArguments(std::span<char* const> args, std::span<const OptionSpec> specs,
                         std::span<const OptionSpec> commonSpecs)
{
    Arguments parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string arg = args[i];
        // A lone "-" and an empty argument are positional; "-5" is looked up as an option unless
        // "--" came before it.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // Parsing goes on after help, so a later unknown option still throws.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        const size_t equals = arg.find('=');
        // Without '=' the position is npos and the whole argument is the name. For "--jobs=4" it
        // is 6, giving "--jobs" and later the value "4".
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = FindOption(specs, commonSpecs, name);
        if (!spec)
            throw UsageError("unknown option '" + name + "'");
        if (!spec->takesValue) {
            if (equals != std::string::npos)
                throw UsageError("option '" + name + "' takes no value");
            parsed.options[name] = "";
        } else if (equals != std::string::npos) {
            parsed.options[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even "--json" or "--", and the
            // increment keeps it from being parsed again.
            parsed.options[name] = args[++i];
        } else {
            throw UsageError("option '" + name + "' needs a value");
        }
    }
    return parsed;
}

// The fallback is returned as it is, without being held to min and max.
int WholeNumberOption(const Arguments& arguments, const std::string& option, int fallback, int min,
                      int max)
{
    const auto found = arguments.options.find(option);
    if (found == arguments.options.end())
        return fallback;
    const std::string& text = found->second;
    int value = 0;
    // from_chars takes no leading space or plus sign and reports overflow as an error. It stops at
    // the first character that doesn't fit, so "10s" parses as 10 but is refused because the end
    // was not reached.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max)
        throw UsageError(option + " needs a whole number from " + std::to_string(min) + " to " +
                         std::to_string(max) + ", not '" + text + "'");
    return value;
}

}  // namespace cli
