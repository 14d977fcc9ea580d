// What the commands print: whole lines, safe from several threads at once. A device's lines are
// held until the devices before it have been reported, so that output follows the order of the
// addresses on the command line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

void PrintOut(const std::string& line);
// A device-supplied text for a text line: control characters and the backslash written as C
// escapes (\t, \n, \x1b, \\), so that no device can move the cursor or break the line format.
// Other bytes, UTF-8 included, pass unchanged.
std::string Printable(std::string_view text);
void PrintError(const std::string& line);
// Whether progress may be drawn: standard error is a terminal that understands redrawing.
bool ProgressOnTerminal();

class Report {
public:
    void Out(const std::string& line);
    // Also marks the device as failed.
    void Error(const std::string& line);
    // Prints the held lines, in the order they were added.
    void PrintHeld();
    bool Failed() const { return failed_; }

private:
    bool failed_ = false;
    std::vector<std::pair<bool, std::string>> held_;  // (is an error, line)
};

}  // namespace cli
