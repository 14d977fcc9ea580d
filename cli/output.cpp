/*
 * Writes whole lines to standard output and standard error under one shared mutex, so that lines
 * from several threads do not mix. Report keeps a device's lines in memory, without a lock of its
 * own, until PrintHeld sends each one to its stream in the order added.
 */
#include "output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace cli {

namespace {
std::mutex& OutputMutex()
{
    static std::mutex mutex;
    return mutex;
}

void PrintLine(FILE* stream, const std::string& line)
{
    const std::lock_guard lock(OutputMutex());
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}
}  // namespace

void PrintOut(const std::string& line) { PrintLine(stdout, line); }

std::string Printable(std::string_view text)
{
    std::string shown;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters; as unsigned values they go through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (byte < 0x20 || byte == 0x7F) {
            // Room for four characters and the terminating zero: 0x1b becomes \x1b.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else
            shown += c;
    }
    return shown;
}

void PrintError(const std::string& line) { PrintLine(stderr, line); }

bool ProgressOnTerminal()
{
    const char* term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) && term && std::strcmp(term, "dumb") != 0;
}

void Report::Out(const std::string& line)
{
    held_.emplace_back(false, line);
}

void Report::Error(const std::string& line)
{
    failed_ = true;
    held_.emplace_back(true, line);
}

void Report::PrintHeld()
{
    for (const auto& [isError, line] : held_)
        isError ? PrintError(line) : PrintOut(line);
    // The lines are dropped but failed_ stays set.
    held_.clear();
}

}  // namespace cli
