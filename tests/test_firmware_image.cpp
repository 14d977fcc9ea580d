// Reading a firmware file and cutting it into blocks and a tail.
#include "app/status_texts.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_update.h"

#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace firmware;
using control::FailureKind;

namespace {

// A load's failure kind; kLoaded when the image was loaded.
constexpr int kLoaded = -1;
// The kind is cast to int so that one QCOMPARE covers both outcomes: a table row can expect either
// a FailureKind or kLoaded, and a mismatch prints the two numbers.
int KindOf(const control::Result<FirmwareImage>& loaded)
{
    return loaded ? kLoaded : int(loaded.error().kind);
}

// The returned path names a finished file: the QFile is destroyed on return, which flushes it and
// closes its descriptor. The tests rely on that, because a file still open for writing is refused
// by the loader, and a forked child would inherit the open descriptor.
std::string WriteFile(const QTemporaryDir& dir, const char* name, size_t size)
{
    const std::string path = dir.filePath(name).toStdString();
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::WriteOnly);
    QByteArray bytes(qsizetype(size), 0);
    // The pattern repeats only after 256 bytes, as 7 is odd, so neighbouring blocks of 100 bytes
    // differ: block 0 starts with 3, block 1 with 703 mod 256 = 191. Swapped or repeated
    // neighbours therefore show up when the pieces are joined.
    for (size_t i = 0; i < size; ++i)
        bytes[qsizetype(i)] = char(i * 7 + 3);
    file.write(bytes);
    return path;
}
QByteArray Hex(std::span<const uint8_t> bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex(' ')
        .toUpper();
}
}  // namespace

// QtTest runs the private slots in the order declared. A slot with a partner ending in _data runs
// once for each row the partner adds, and QFETCH and QTEST look the values up by column name, so
// the names in both must agree.
class FirmwareImageTest : public QObject {
    Q_OBJECT
private slots:
    void pieces_data();
    void pieces();
    void loaderFrames();
    void progressInterval_data();
    void progressInterval();
    void missingFileFailsToOpen();
    void fileLockedByAnotherProcessFailsToOpen();
    void fileBeingWrittenFailsToOpen_data();
    void fileBeingWrittenFailsToOpen();
    void networkFileSystemLocks_data();
    void networkFileSystemLocks();
    void nonRegularFilesAreRefused();
    void shortReadIsAnError();
    void fileTooLargeToAnnounce();
};

void FirmwareImageTest::pieces_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("tail");
    // The announced size is four bytes, lowest first: 123456 is 0x01E240 and becomes 40 E2 01 00.
    // The last row is the largest size accepted, with the fourth byte still zero.
    QTest::addColumn<QByteArray>("announced");
    QTest::newRow("empty") << 0 << 0 << 0 << QByteArray("00 00 00 00");
    QTest::newRow("99") << 99 << 0 << 99 << QByteArray("63 00 00 00");
    QTest::newRow("250") << 250 << 2 << 50 << QByteArray("FA 00 00 00");
    QTest::newRow("300") << 300 << 3 << 0 << QByteArray("2C 01 00 00");
    QTest::newRow("123456") << 123456 << 1234 << 56 << QByteArray("40 E2 01 00");
    QTest::newRow("largest") << 16777215 << 167772 << 15 << QByteArray("FF FF FF 00");
}

void FirmwareImageTest::pieces()
{
    QFETCH(int, size);
    QTemporaryDir dir;
    const auto loaded = LoadFirmwareImage(WriteFile(dir, "image.ldr", size_t(size)));
    QVERIFY(loaded);
    // This refers into loaded, which has to stay alive as long as image is used.
    const FirmwareImage& image = *loaded;
    QCOMPARE(int(image.Size()), size);
    QTEST(int(image.WholeBlocks()), "blocks");
    QTEST(int(image.TailLength()), "tail");
    QTEST(Hex(image.AnnouncedSize()), "announced");
    // The pieces put together are the file, in order.
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < image.WholeBlocks(); ++i) {
        QCOMPARE(image.Block(i).size(), size_t(100));
        joined.insert(joined.end(), image.Block(i).begin(), image.Block(i).end());
    }
    joined.insert(joined.end(), image.Tail().begin(), image.Tail().end());
    QVERIFY(joined == image.bytes);
    if (size > 0)
        QCOMPARE(int(image.bytes[0]), 3);
}

void FirmwareImageTest::loaderFrames()
{
    // The last byte of each frame is the complement of the low byte of the sum of those before it:
    // 80 + 05 = 85, and its complement is 7A.
    QCOMPARE(Hex(FlashSetupFrame()), QByteArray("80 00 00 00 05 00 00 00 00 7A"));
    QCOMPARE(Hex(FlashCopyFrame()), QByteArray("80 00 00 00 07 00 00 00 00 78"));
    QCOMPARE(Hex(DspResetFrame()), QByteArray("80 00 00 00 08 00 00 00 00 77"));
    FirmwareImage image;
    QCOMPARE(Hex(FlashUploadFrame(image)), QByteArray("80 00 00 00 06 04 00 00 00 00 00 00 00 75"));
    image.bytes.resize(123456);
    // Only the size of the image enters this frame. Here 80 + 06 + 04 + 40 + E2 + 01 = 2AD minus
    // 100 = 1AD, low byte AD, complement 52.
    QCOMPARE(Hex(FlashUploadFrame(image)), QByteArray("80 00 00 00 06 04 00 00 00 40 E2 01 00 52"));
    // An acknowledgement depends on the step as well as the bytes: the same reply counts for
    // FlashSetup but not for FlashUpload, and changing byte 10 alone makes it fail for FlashSetup
    // too.
    std::array<uint8_t, 60> reply{};
    reply[9] = 0x0A;
    reply[10] = 0xAF;
    QVERIFY(IsAcknowledgement(reply, LoaderStep::FlashSetup));
    QVERIFY(!IsAcknowledgement(reply, LoaderStep::FlashUpload));
    reply[10] = 0xAE;
    QVERIFY(!IsAcknowledgement(reply, LoaderStep::FlashSetup));
}

// The rows fit blocks / 95 rounded down, but at least 1: 94 gives 0 and is raised to 1, 1234 gives
// 12 and 2000 gives 21. The lower bound also covers an image without a whole block.
void FirmwareImageTest::progressInterval_data()
{
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("interval");
    QTest::newRow("none") << 0 << 1;
    QTest::newRow("1") << 1 << 1;
    QTest::newRow("94") << 94 << 1;
    QTest::newRow("190") << 190 << 2;
    QTest::newRow("1234") << 1234 << 12;
    QTest::newRow("2000") << 2000 << 21;
}

void FirmwareImageTest::progressInterval()
{
    QFETCH(int, blocks);
    QTEST(int(ProgressInterval(size_t(blocks))), "interval");
}

void FirmwareImageTest::missingFileFailsToOpen()
{
    QTemporaryDir dir;
    const auto loaded = LoadFirmwareImage(dir.filePath("absent.ldr").toStdString());
    QVERIFY(!loaded);
    QCOMPARE(KindOf(loaded), int(FailureKind::FileOpen));
    // The system's error number travels with the kind; the text shown to the user does not contain
    // it.
    QCOMPARE(loaded.error().errorNumber, ENOENT);
    QCOMPARE(ostrel::LoadFailureText(loaded.error()),
             QStringLiteral("Firmware update: error opening firmware file"));
}

void FirmwareImageTest::fileLockedByAnotherProcessFailsToOpen()
{
    QTemporaryDir dir;
    const std::string path = WriteFile(dir, "locked.ldr", 500);
    // Two pipes keep the processes in step: the child reports on ready once it holds the file, and
    // keeps holding it until a byte arrives on release.
    int ready[2];
    int release[2];
    QVERIFY(::pipe(ready) == 0 && ::pipe(release) == 0);
    const pid_t child = ::fork();
    // The child has to leave through _exit. Returning from here would run the destructor of its
    // copy of dir and delete the directory the parent still uses.
    if (child == 0) {
        // A shared lock is enough to get the file refused, since it conflicts with the exclusive
        // lock the loader asks for. The lock ends when the child exits and its descriptor is
        // closed.
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::flock(fd, LOCK_SH);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    // The result is kept and compared only after the child has been released and reaped: a failing
    // QCOMPARE returns at once and would leave the child waiting.
    const auto locked = LoadFirmwareImage(path);
    (void)!::write(release[1], &byte, 1);
    ::waitpid(child, nullptr, 0);
    QCOMPARE(KindOf(locked), int(FailureKind::FileInUse));
    QVERIFY(LoadFirmwareImage(path).has_value());  // free again once the other process let go
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
}

// Another process holds the file as the row says while it is loaded; writers that take no lock
// are refused all the same, readers and finished writers are not.
void FirmwareImageTest::fileBeingWrittenFailsToOpen_data()
{
    QTest::addColumn<int>("openFlags");  // how the other process holds the file; -1: not at all
    QTest::addColumn<bool>("writes");  // it keeps writing while the file is loaded
    QTest::addColumn<bool>("closes");  // it closes the file before the load
    QTest::addColumn<bool>("refused");
    // An idle writer changes neither content nor size, so comparing the file before and after
    // reading could not reveal it; the refusal has to come from the file being open for writing.
    QTest::newRow("open for writing, idle") << int(O_WRONLY) << false << false << true;
    QTest::newRow("open for reading and writing") << int(O_RDWR) << false << false << true;
    // On Linux, pwrite on an O_APPEND descriptor appends whatever the offset, so in this row the
    // file grows with each write, while in the next its size stays at 300000 and only the first
    // 100 bytes are written over.
    QTest::newRow("being appended to") << int(O_WRONLY | O_APPEND) << true << false << true;
    QTest::newRow("being rewritten in place") << int(O_WRONLY) << true << false << true;
    QTest::newRow("open for reading") << int(O_RDONLY) << false << false << false;
    QTest::newRow("written and closed") << int(O_WRONLY | O_APPEND) << true << true << false;
}

void FirmwareImageTest::fileBeingWrittenFailsToOpen()
{
    QFETCH(int, openFlags);
    QFETCH(bool, writes);
    QFETCH(bool, closes);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    const std::string path = WriteFile(dir, "written.ldr", 300000);
    int ready[2];
    int release[2];
    QVERIFY(::pipe(ready) == 0 && ::pipe(release) == 0);
    const pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(path.c_str(), openFlags);
        const char chunk[100] = {};
        if (writes)
            (void)!::write(fd, chunk, sizeof chunk);
        if (closes)
            ::close(fd);
        // Reported only after the open, the first write and the close, so the parent never loads
        // the file before the row's state is reached.
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        ::fcntl(release[0], F_SETFL, O_NONBLOCK);
        // With O_NONBLOCK the read fails at once while the pipe is empty, which lets the child
        // keep writing about every 100 microseconds until it is released.
        while (::read(release[0], &byte, 1) != 1) {
            if (writes && !closes)
                (void)!::pwrite(fd, chunk, sizeof chunk, 0);
            ::usleep(100);
        }
        ::_exit(0);
    }
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    const auto loaded = LoadFirmwareImage(path);
    (void)!::write(release[1], &byte, 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    QCOMPARE(KindOf(loaded), refused ? int(FailureKind::FileInUse) : kLoaded);
    QCOMPARE(loaded.has_value(), !refused);
    // waitpid has returned by now, so the child's descriptor is gone. An appended file is longer
    // than 300000 bytes here, hence only success is checked.
    QVERIFY(LoadFirmwareImage(path).has_value());  // free again once the other process let go
}

// On a file system that refuses the exclusive lock or the lease, as network file systems do, the
// file is loaded on the checks after reading; a lock another process really holds still refuses.
void FirmwareImageTest::networkFileSystemLocks_data()
{
    QTest::addColumn<QByteArray>("locking");  // as the network file system's client locks
    QTest::addColumn<bool>("lockedElsewhere");  // another process holds an exclusive lock
    QTest::addColumn<bool>("refused");
    QTest::newRow("nfs, free") << QByteArray("nfs") << false << false;
    QTest::newRow("nfs, locked by another process") << QByteArray("nfs") << true << true;
    QTest::newRow("no locks at all, free") << QByteArray("none") << false << false;
}

void FirmwareImageTest::networkFileSystemLocks()
{
    QFETCH(QByteArray, locking);
    QFETCH(bool, lockedElsewhere);
    QFETCH(bool, refused);
    QTemporaryDir dir;
    const std::string path = WriteFile(dir, "network.ldr", 2050);
    int ready[2];
    int release[2];
    QVERIFY(::pipe(ready) == 0 && ::pipe(release) == 0);
    // Without a fork, child is 1, which keeps the parent out of the child's branch. It is no child
    // to wait for, so waitpid below depends on lockedElsewhere.
    const pid_t child = lockedElsewhere ? ::fork() : 1;
    if (child == 0) {
        // A writer on the network file system holds its lock on a descriptor open for writing.
        const int fd = ::open(path.c_str(), O_RDWR);
        ::flock(fd, LOCK_EX);
        char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 1;
    if (lockedElsewhere)
        QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    // Set after the fork, so it does not reach the child's environment, and unset before the
    // checks, as one that fails returns early and would leave it set for later tests.
    qputenv("OSTREL_TEST_LOCKS", locking);
    const int probe = ::open(path.c_str(), O_RDONLY);
    // The probe is open for reading only and must be refused an exclusive lock for a reason other
    // than a conflict, even in the row where another process holds one. errno is read before close
    // can change it.
    const bool exclusiveRefused = ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno != EWOULDBLOCK;
    ::close(probe);
    const auto loaded = LoadFirmwareImage(path);
    qunsetenv("OSTREL_TEST_LOCKS");
    if (lockedElsewhere) {
        (void)!::write(release[1], &byte, 1);
        ::waitpid(child, nullptr, 0);
    }
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        ::close(fd);
    // Without this check the two free rows would also pass on a file system with ordinary locks
    // and prove nothing.
    QVERIFY2(exclusiveRefused, "the file system plays its part");
    QCOMPARE(KindOf(loaded), refused ? int(FailureKind::FileInUse) : kLoaded);
    if (!refused)
        QCOMPARE(loaded->bytes.size(), size_t(2050));
}

void FirmwareImageTest::nonRegularFilesAreRefused()
{
    QTemporaryDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here.
    const std::string fifo = dir.filePath("pipe.ldr").toStdString();
    QVERIFY(::mkfifo(fifo.c_str(), 0600) == 0);
    QCOMPARE(KindOf(LoadFirmwareImage(fifo)),
             int(FailureKind::FileNotRegular));  // and it did not hang
    const auto folder = LoadFirmwareImage(dir.path().toStdString());
    QCOMPARE(KindOf(folder), int(FailureKind::FileNotRegular));
    // A directory can be opened for reading without error, so EISDIR is not simply the result of a
    // failed read-only open.
    QCOMPARE(folder.error().errorNumber, EISDIR);
    QCOMPARE(ostrel::LoadFailureText(folder.error()),
             QStringLiteral("Firmware update: error opening firmware file"));
}

void FirmwareImageTest::shortReadIsAnError()
{
    // A file whose reported size is more than it delivers, as a file shrinking under the read
    // would: kernel attribute files report 4096 bytes and give a few.
    const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat info {};
    // The test means something only if the reported size exceeds the content, so it is skipped
    // where the file is absent or reports another size.
    if (::stat(path, &info) != 0 || info.st_size != 4096)
        QSKIP("no attribute file to read from");
    const auto loaded = LoadFirmwareImage(path);
    QCOMPARE(KindOf(loaded), int(FailureKind::FileRead));
    QCOMPARE(ostrel::LoadFailureText(loaded.error()),
             QStringLiteral("Firmware update: error reading firmware file"));
}

void FirmwareImageTest::fileTooLargeToAnnounce()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("huge.ldr");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // 16777216 is 0x01000000, one byte more than the largest accepted size and the first to need
    // the fourth byte. Resizing sets the size without writing the data.
    QVERIFY(file.resize(16777216));  // sparse
    // Closed before loading, so that the size is the reason for the refusal and not an open
    // writer.
    file.close();
    const auto loaded = LoadFirmwareImage(path.toStdString());
    QCOMPARE(KindOf(loaded), int(FailureKind::FileTooLarge));
    QCOMPARE(ostrel::LoadFailureText(loaded.error()),
             QStringLiteral("Firmware update: firmware file too large"));
}

// No application object is created; the tests here need no event loop.
QTEST_APPLESS_MAIN(FirmwareImageTest)
#include "test_firmware_image.moc"
