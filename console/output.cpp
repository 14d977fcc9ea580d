/*
 * Writes whole lines to the two standard streams under one mutex and remembers the first failed
 * write to standard output, after which that stream gets no more lines. Report holds a device's
 * lines until PrintHeld sends them through PrintOut and PrintError, while FinishOutput turns the
 * remembered error into the program's final verdict. The mode, the program name and the
 * closed-pipe flag are not guarded by the mutex, so they are to be set before several threads
 * print.
 */
#include "output.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <mutex>

#include <unistd.h>

namespace cli {

namespace {
// A local static is built on first use, so printing works whatever the order of static
// initialisation.
std::mutex& OutputMutex()
{
    static std::mutex mutex;
    return mutex;
}

OutputMode& CurrentMode()
{
    static OutputMode mode;
    return mode;
}

// The first error of a write to standard output; 0 while every write has succeeded.
int& FirstOutputError()
{
    static int error = 0;
    return error;
}

bool& ClosedOutputIsTheEnd()
{
    static bool quiet = false;
    return quiet;
}

// With the output mutex held, right after a write to standard output: keeps the first failure.
void NoteOutputWritten(bool written)
{
    // Callers clear errno before writing, so 0 here means a failure that left no number; EIO
    // stands in, because a stored 0 would read as success.
    if (!written && FirstOutputError() == 0)
        FirstOutputError() = errno != 0 ? errno : EIO;
}

// Flushes a stream written to; true when every write to it so far succeeded.
bool Flushed(FILE* stream) { return std::fflush(stream) == 0 && !std::ferror(stream); }

void PrintLine(FILE* stream, const std::string& line)
{
    const std::lock_guard lock(OutputMutex());
    // Dropping everything after a failure keeps a gap from appearing in the middle of the results.
    // Standard error is not held back.
    if (stream == stdout && FirstOutputError() != 0)
        return;
    errno = 0;
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    // Flushing each line ties a write error to the line that met it, instead of leaving it in the
    // buffer until exit.
    const bool written = Flushed(stream);
    if (stream == stdout)
        NoteOutputWritten(written);
}
}  // namespace

void SetOutputMode(OutputMode mode) { CurrentMode() = mode; }
const OutputMode& Mode() { return CurrentMode(); }
bool TextResults() { return !Mode().json && !Mode().quiet; }

void PrintOut(const std::string& line) { PrintLine(stdout, line); }

namespace {
// The UTF-8 sequence `text` starts with: its length and code point; length 0 when its first byte
// starts none (a byte of another encoding, a stray continuation byte, an overlong form).
std::pair<size_t, char32_t> Utf8Sequence(std::string_view text)
{
    struct LeadByte {
        uint8_t low, high;  // the lead bytes of sequences of this length
        size_t length;
        uint8_t valueBits;
        // Catches what the lead byte alone cannot: E0 80 80 has a valid lead but decodes to 0,
        // below 0x800.
        char32_t smallest;  // below it, an overlong form
    };
    // clang-format off
    constexpr LeadByte kLeadBytes[] = {
        {0xC2, 0xDF, 2, 0x1F, 0x80},
        {0xE0, 0xEF, 3, 0x0F, 0x800},
        {0xF0, 0xF4, 4, 0x07, 0x10000},
    };
    // clang-format on
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // Reads the first byte, so the text must not be empty. C0, C1 and F5 to FF are in no row and
    // find no match.
    const auto lead = std::ranges::find_if(kLeadBytes, [&](const LeadByte& kind) {
        return byte(0) >= kind.low && byte(0) <= kind.high;
    });
    // The length test must come before the loop below, which reads up to that many bytes.
    if (lead == std::end(kLeadBytes) || text.size() < lead->length)
        return {0, 0};
    // Example: C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t codePoint = byte(0) & lead->valueBits;
    for (size_t i = 1; i < lead->length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return {0, 0};
        codePoint = (codePoint << 6) | (byte(i) & 0x3F);
    }
    // F4 90 80 80 has a valid lead and valid continuation bytes but decodes to 0x110000, past the
    // last code point; D800 to DFFF are surrogates, which UTF-8 excludes.
    if (codePoint < lead->smallest || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
        return {0, 0};
    return {lead->length, codePoint};
}

void AppendEscaped(std::string& shown, unsigned value)
{
    // Backslash, x, two digits and the terminator fill the five bytes, so the value must not
    // exceed 0xFF.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", value);
    shown += escaped;
}
}  // namespace

std::string Printable(std::string_view text)
{
    std::string shown;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const auto [length, codePoint] = Utf8Sequence(text.substr(i));
            // A lone byte 9B and the sequence C2 9B both come out as \x9b, since terminals may act
            // on either form.
            if (length == 0)
                AppendEscaped(shown, byte);
            else if (codePoint <= 0x9F)  // a C1 control
                AppendEscaped(shown, codePoint);
            else
                shown += text.substr(i, length);
            // A byte that starts no sequence still advances by one, so the loop ends and decoding
            // resumes at the next byte.
            i += std::max<size_t>(length, 1);
            continue;
        }
        // Doubled, so that a backslash followed by n in the text can be told from an escaped
        // newline.
        if (c == '\\')
            shown += "\\\\";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (byte < 0x20 || byte == 0x7F)
            AppendEscaped(shown, byte);
        else
            shown += c;
        ++i;
    }
    return shown;
}

void PrintError(const std::string& line) { PrintLine(stderr, line); }

namespace {
std::string& ProgramNameStorage()
{
    static std::string name = "kivoip";
    return name;
}
}  // namespace

void SetProgramName(std::string name) { ProgramNameStorage() = std::move(name); }

const std::string& ProgramName() { return ProgramNameStorage(); }

void PrintFailure(const std::string& reason)
{
    PrintError(ProgramName() + ": " + Printable(reason));
}

void PrintJson(const QJsonValue& document)
{
    // The document must be an array or an object; toObject gives an empty object for other types.
    const QJsonDocument whole =
        document.isArray() ? QJsonDocument(document.toArray()) : QJsonDocument(document.toObject());
    const std::lock_guard lock(OutputMutex());
    if (FirstOutputError() != 0)
        return;
    errno = 0;
    std::fputs(whole.toJson(QJsonDocument::Indented).constData(), stdout);
    NoteOutputWritten(Flushed(stdout));
}

int OutputError()
{
    const std::lock_guard lock(OutputMutex());
    return FirstOutputError();
}

void EndQuietlyWhenOutputCloses() { ClosedOutputIsTheEnd() = true; }

bool FinishOutput()
{
    {
        // This block releases the mutex before OutputError and PrintFailure take it again; it is
        // not recursive, so holding it would deadlock.
        const std::lock_guard lock(OutputMutex());
        if (FirstOutputError() == 0) {
            errno = 0;
            NoteOutputWritten(Flushed(stdout));
        }
        errno = 0;
        // Closing can report an error the flush did not, so its result counts too unless an
        // earlier error is already kept.
        const bool closed = std::fclose(stdout) == 0;
        if (FirstOutputError() == 0)
            NoteOutputWritten(closed);
    }
    const int error = OutputError();
    if (error == 0 || (error == EPIPE && ClosedOutputIsTheEnd()))
        return true;
    PrintFailure("cannot write output: " + ErrorNumberText(error));
    return false;
}

bool ProgressOnTerminal()
{
    const char* term = std::getenv("TERM");
    return !Mode().json && !Mode().quiet && ::isatty(STDERR_FILENO) && term &&
           std::strcmp(term, "dumb") != 0;
}

void Report::Out(const std::string& line)
{
    // The mode is consulted when the line is added, not when it is printed.
    if (TextResults())
        held_.emplace_back(Stream::Out, line);
}

void Report::Progress(const std::string& line)
{
    if (TextResults())
        held_.emplace_back(Stream::Error, line);
}

void Report::Fail(const Failure& failure)
{
    // Unlike Out and Progress, a failure is held in every mode. Later failures are printed too,
    // but only the first goes into the JSON.
    if (!firstFailure_)
        firstFailure_ = failure;
    held_.emplace_back(Stream::Error, ProgramName() + ": " + Printable(address_) + ": " +
                                          Printable(failure.reason));
}

void Report::Set(const QString& key, const QJsonValue& value) { fields_.insert(key, value); }

void Report::Merge(const QJsonObject& fields)
{
    // A key already present is replaced, so the latest value wins.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        fields_.insert(it.key(), it.value());
}

QJsonObject Report::Json() const
{
    QJsonObject object = fields_;
    // Inserted after the fields are copied, so a field named "address" cannot hide the real one.
    object.insert("address", QString::fromStdString(address_));
    if (firstFailure_)
        object.insert("error",
                      QJsonObject{{"code", QString::fromStdString(firstFailure_->code)},
                                  {"message", QString::fromStdString(firstFailure_->reason)}});
    return object;
}

void Report::PrintHeld()
{
    // The lock is taken for each line, so another thread's line may fall between two of these.
    for (const auto& [stream, line] : held_)
        stream == Stream::Out ? PrintOut(line) : PrintError(line);
    held_.clear();
}

}  // namespace cli
