// The command line of one command: options, with or without a value, anywhere among the
// positional arguments; "--" ends the options.
#pragma once

#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace cli {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDeviceFailed = 1;
inline constexpr int kExitUsage = 2;

// A mistake in the command line or in the input the command reads; answered with exit code 2
// before anything is sent to a device.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OptionSpec {
    const char* name;  // "--jobs"
    bool takesValue;
};
// What every command of kivoip takes beside its own options.
inline constexpr OptionSpec kOutputOptions[] = {{"--json", false}, {"--quiet", false}};

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // a flag maps to ""
    bool help = false;

    bool Has(const std::string& option) const { return options.count(option) != 0; }
};

// The options are those of `specs` and of `commonSpecs`.
Arguments ParseArguments(std::span<char* const> args, std::span<const OptionSpec> specs,
                         std::span<const OptionSpec> commonSpecs = {});

// The option's value as a whole number within [min, max].
int WholeNumberOption(const Arguments& arguments, const std::string& option, int fallback, int min,
                      int max);

}  // namespace cli
