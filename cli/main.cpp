// kivoip: the command-line companion of the window.
#include "commands.h"
#include "console/output.h"

#include <ostrel/version.h>

#include <algorithm>
#include <csignal>
#include <span>
#include <string>

namespace {

// Both the command lookup and the command list in the help text read this table, so an entry here
// is enough for both, and its order is the order shown to the user.
const cli::Command* const kCommands[] = {
    &cli::kListCommand,    &cli::kScanCommand,     &cli::kStatusCommand,
    &cli::kSetCommand,     &cli::kIdentifyCommand, &cli::kBackupCommand,
    &cli::kRestoreCommand, &cli::kFlashCommand,    &cli::kWatchCommand,
};

// Matches the whole name exactly, without abbreviations. Returns null for an unknown name, which
// callers must test before using the result.
const cli::Command* FindCommand(const std::string& name)
{
    for (const cli::Command* command : kCommands)
        if (name == command->name)
            return command;
    return nullptr;
}

std::string Overview()
{
    std::string text =
        "Usage: kivoip COMMAND [ARGUMENTS...]\n"
        "\n"
        "Manages KivoIP conference microphones (Overvox, Overvox_AMP, Flatvox) from the command\n"
        "line: for fleets, scripts and verified firmware updates.\n"
        "\n"
        "Commands:\n";
    for (const cli::Command* command : kCommands) {
        std::string name = command->name;
        // Pads or cuts to 11 characters, so every summary starts after 13: list gets 7 spaces
        // behind it. A name of 11 characters would touch its summary and a longer one would lose
        // its end.
        name.resize(11, ' ');
        text += "  " + name + command->summary + "\n";
    }
    text +=
        "\n"
        "ADDRESS is an IPv4 address or a host name (looked up over IPv4; a .local name also\n"
        "through avahi-daemon); devices need not have been found by 'list'. Several devices are\n"
        "handled at once, reported in the order given; one that cannot be looked up or is named\n"
        "twice fails alone, the others are handled.\n"
        "\n"
        "Every command takes:\n"
        "  --json    one JSON document on standard output: an array with an object per device,\n"
        "            holding its address, the command's fields and, when it failed, an error\n"
        "            object {code, message}\n"
        "  --quiet   print errors only; the exit status tells the rest\n"
        "Errors go to standard error as 'kivoip: ADDRESS: reason', or 'kivoip: reason' when no\n"
        "one device is concerned; progress goes to standard error too, never to standard output.\n"
        "\n"
        "  kivoip COMMAND --help   a command's arguments and options\n"
        "  kivoip --version        the version\n"
        "\n"
        "Exit status: 0 when every device succeeded, 1 when one did not or standard output\n"
        "could not be written ('kivoip: cannot write output: reason'), 2 for bad arguments.\n";
    return text;
}

// Takes the arguments without the program name and returns the exit status. The global words are
// tested before the command table, so a command of the same name would never be reached.
int Run(std::span<char* const> args)
{
    if (args.empty()) {
        // Missing arguments are a usage error, so the text goes to standard error; help that was
        // asked for goes to standard output.
        std::fputs(Overview().c_str(), stderr);
        return cli::kExitUsage;
    }
    const std::string first = args[0];
    if (first == "--help" || first == "-h" || first == "help") {
        // With help list this finds the list command's own text; an unknown second word falls back
        // to the overview and still succeeds.
        const cli::Command* command = args.size() > 1 ? FindCommand(args[1]) : nullptr;
        std::fputs(command ? command->help : Overview().c_str(), stdout);
        return cli::kExitSuccess;
    }
    if (first == "--version") {
        cli::PrintOut(std::string("kivoip ") + ostrel::kVersion);
        return cli::kExitSuccess;
    }
    const cli::Command* command = FindCommand(first);
    if (!command) {
        cli::PrintFailure("unknown command '" + first + "'");
        cli::PrintFailure("run 'kivoip --help' for the commands");
        return cli::kExitUsage;
    }
    // Covers the command's run as well as the parsing, because a command may throw UsageError
    // itself, as list does when given addresses.
    try {
        const cli::Arguments arguments =
            cli::ParseArguments(args.subspan(1), command->options, cli::kOutputOptions);
        if (arguments.help) {
            std::fputs(command->help, stdout);
            return cli::kExitSuccess;
        }
        // Must come before the command runs, since commands read the mode while working, for
        // instance to decide whether to print JSON.
        cli::SetOutputMode({arguments.Has("--json"), arguments.Has("--quiet")});
        return command->run(arguments);
    } catch (const cli::UsageError& error) {
        cli::PrintFailure(error.what());
        cli::PrintFailure(std::string("run 'kivoip ") + command->name + " --help' for usage");
        return cli::kExitUsage;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader that goes away is a failed write, told with its reason, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    // Runs to its end before the output check below, which raises a 0 to 1 when output was lost
    // but leaves the 2 of bad arguments as it is.
    const int exitCode = Run(std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)));
    // Output lost is a failure, whatever the command made of its devices.
    if (!cli::FinishOutput())
        return std::max(exitCode, cli::kExitDeviceFailed);
    return exitCode;
}
