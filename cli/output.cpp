#include "output.h"

#include <cstdio>
#include <mutex>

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
void PrintError(const std::string& line) { PrintLine(stderr, line); }

void Report::Out(const std::string& line)
{
    if (timing_ == Timing::Immediate)
        PrintOut(line);
    else
        held_.emplace_back(false, line);
}

void Report::Error(const std::string& line)
{
    failed_ = true;
    if (timing_ == Timing::Immediate)
        PrintError(line);
    else
        held_.emplace_back(true, line);
}

void Report::PrintHeld()
{
    for (const auto& [isError, line] : held_)
        isError ? PrintError(line) : PrintOut(line);
    held_.clear();
}

}  // namespace cli
