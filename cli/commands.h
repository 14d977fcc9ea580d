// The commands of kivoip: name, help and what runs them.
#pragma once

#include "console/arguments.h"

#include <span>

namespace cli {

struct Command {
    const char* name;
    const char* summary;  // one line for the command list
    const char* help;  // the whole of 'kivoip NAME --help'
    std::span<const OptionSpec> options;
    // Returns the exit code; throws UsageError for a bad command line or input.
    int (*run)(const Arguments& arguments);
};

extern const Command kListCommand;
extern const Command kScanCommand;
extern const Command kStatusCommand;
extern const Command kSetCommand;
extern const Command kIdentifyCommand;
extern const Command kBackupCommand;
extern const Command kRestoreCommand;
extern const Command kFlashCommand;
extern const Command kWatchCommand;

}  // namespace cli
