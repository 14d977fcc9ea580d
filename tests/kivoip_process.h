// Runs the kivoip program as a user would and keeps what it said.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

namespace testrig {

struct Result {
    int exitCode;
    QString out;
    QString err;
};

// Starts the process, gives it `input` and waits for its end.
inline Result Finish(QProcess& process, const QByteArray& input)
{
    if (!process.waitForStarted())
        return {-1, {}, QStringLiteral("did not start")};
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

// `outputFile`, when given, takes standard output in place of the pipe (e.g. /dev/full).
inline Result RunProgram(const QString& program, const QStringList& arguments,
                         const QByteArray& input = {}, const QString& outputFile = {})
{
    QProcess process;
    if (!outputFile.isEmpty())
        process.setStandardOutputFile(outputFile);
    process.start(program, arguments);
    return Finish(process, input);
}

inline Result Kivoip(const QStringList& arguments, const QByteArray& input = {},
                     const QString& outputFile = {})
{
    return RunProgram(KIVOIP_PATH, arguments, input, outputFile);
}

// As Kivoip, with standard output a pipe whose reader has already gone.
inline Result KivoipIntoClosedPipe(const QStringList& arguments, const QByteArray& input = {})
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {-1, {}, QStringLiteral("no pipe")};
    ::close(ends[0]);
    QProcess process;
    const int writeEnd = ends[1];
    process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    process.start(KIVOIP_PATH, arguments);
    ::close(writeEnd);
    return Finish(process, input);
}

inline QByteArray Describe(const Result& result)
{
    return QStringLiteral("exit %1\n--- stdout\n%2--- stderr\n%3")
        .arg(result.exitCode)
        .arg(result.out, result.err)
        .toUtf8();
}

}  // namespace testrig
