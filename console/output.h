// What the commands print: whole lines, safe from several threads at once. A device's lines are
// held until the devices before it have been reported, so that output follows the order of the
// addresses on the command line.
//
// Standard output carries results only: text lines, or with --json one JSON document. Errors go
// to standard error as "kivoip: ADDRESS: reason" (or "kivoip: reason" when no device is
// concerned), whatever the mode; progress goes to standard error too, and is left out with
// --quiet or --json.
#pragma once

#include "failure.h"

#include <QJsonObject>
#include <QJsonValue>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct OutputMode {
    bool json = false;  // one JSON document on standard output instead of text lines
    bool quiet = false;  // errors only
};
void SetOutputMode(OutputMode mode);
const OutputMode& Mode();
// Text results are printed: neither --json nor --quiet.
bool TextResults();

void PrintOut(const std::string& line);
// A text from outside (a device, a file, the command line) for a text line: the C0 and C1
// control characters, DEL and the backslash written as C escapes (\t, \n, \x1b, \x9b, \\), so
// that nothing can move the cursor or break the line format. The text is read as UTF-8: a
// byte that is no part of UTF-8 is written as \xNN too, any other character passes unchanged.
std::string Printable(std::string_view text);
void PrintError(const std::string& line);

// The name errors begin with: "kivoip" unless the program says otherwise.
void SetProgramName(std::string name);
const std::string& ProgramName();
// "kivoip: reason", for an error that concerns no one device; the reason is made Printable.
void PrintFailure(const std::string& reason);
// The one JSON document of a command, on standard output.
void PrintJson(const QJsonValue& document);
// The error number of the first write to standard output that failed (ENOSPC, EPIPE); 0 while
// every one has succeeded. Writes stop at the first failure: what follows it is dropped.
int OutputError();
// For a command that runs until its reader goes (watch): a closed pipe is its normal end, not
// a failure.
void EndQuietlyWhenOutputCloses();
// Flushes and closes standard output, so that a result that did not reach it (a full disk, a
// closed pipe) is never taken for one that did: false, with "kivoip: cannot write output: REASON"
// on standard error, when any write to it failed. Called once, as the program ends.
bool FinishOutput();
// Whether progress may be drawn: standard error is a terminal that understands redrawing, and
// neither --quiet nor --json asked for silence.
bool ProgressOnTerminal();

// One device's part of a command: its text lines and errors, held until printed, and its object
// in the command's JSON array.
class Report {
public:
    explicit Report(std::string address = {}) : address_(std::move(address)) {}

    const std::string& Address() const { return address_; }
    // The device's address once its name is looked up; before any line is added.
    void SetAddress(std::string address) { address_ = std::move(address); }
    // A result line, on standard output in text mode.
    void Out(const std::string& line);
    // A progress line, on standard error unless --quiet or --json.
    void Progress(const std::string& line);
    // "kivoip: ADDRESS: reason" on standard error, both made Printable; marks the device as
    // failed. The first failure is the device's "error" in JSON, as it is.
    void Fail(const Failure& failure);
    // A field of the device's JSON object.
    void Set(const QString& key, const QJsonValue& value);
    void Merge(const QJsonObject& fields);
    // {"address", the fields, "error": {code, message}}.
    QJsonObject Json() const;
    // Prints the held lines, in the order they were added.
    void PrintHeld();
    bool Failed() const { return firstFailure_.has_value(); }

private:
    enum class Stream { Out, Error };
    std::string address_;
    std::optional<Failure> firstFailure_;
    QJsonObject fields_;
    std::vector<std::pair<Stream, std::string>> held_;
};

}  // namespace cli
