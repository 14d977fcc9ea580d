// Whole firmware updates through the window against a simulated device.
#include "sim_rig.h"

#include "dnssd/dnssd_fake.h"
#include "firmware/firmware_update.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

using namespace ostrel;
using namespace testrig;

namespace {

// Drives firmware updates from generated files through the window and compares both ends: the
// window's status line and controls, and the messages and image that reached the simulated device.
// The UpdateRig constructor writes the file, replaces the file chooser, selects the device and
// empties the message log, so a test then sees only what its own steps cause. Upload() returns
// once the update has ended, so faults and timers have to be in place before it is called. A
// successful update and a failed one leave different connection states, and the tests pin down
// both.
QByteArray MakeImage(int size)
{
    QByteArray bytes(size, 0);
    // The value depends on the position, so neighbouring blocks differ and a swapped or repeated
    // one shows: bytes 0, 100, 200 and 300 are 0, 28, 56 and 85, the last one raised by i / 251 =
    // 1.
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + i / 251) & 0xFF);
    return bytes;
}

// Same form as the entries of Received(): upper-case octets with one blank between them.
QByteArray Hex(const QByteArray& bytes) { return bytes.toHex(' ').toUpper(); }

// The chooser installed here captures this, so a rig must stay where it was built.
struct UpdateRig : Rig {
    QTemporaryDir dir;
    QByteArray image;
    // Grows by one filter each time the window asks for a file, also when cancel makes the answer
    // empty.
    QList<ostrel::FirmwareFileFilter> offered;
    bool cancel = false;

    UpdateRig(const char* address, sim::Model model, int size)
        : Rig({ListedDevice(address, model)}), image(MakeImage(size))
    {
        // One file name serves every model: the chooser hands over the path itself, so no name
        // pattern is applied to it.
        QFile file(dir.filePath("KivoIP Overvox D1.ldr"));
        file.open(QIODevice::WriteOnly);
        file.write(image);
        file.close();
        dialog.SetFirmwareFileChooser([this](const ostrel::FirmwareFileFilter& filter) {
            offered << filter;
            return cancel ? std::nullopt
                          : std::optional<QString>(dir.filePath("KivoIP Overvox D1.ldr"));
        });
        // Selecting the device causes traffic of its own; the Received() after it throws that
        // away, so the next call starts with the first message of the update.
        Select(0);
        Received();
    }

    QProgressBar* Progress() const { return dialog.Widgets().progressBar; }

    // Clicks "Upload..." and counts the steps of the progress bar.
    int Upload()
    {
        // Only a rise by exactly one counts. The fall back to 0 at the end is therefore no step,
        // and a bar already full sends no further signal.
        int steps = 0;
        int last = Progress()->value();
        QObject::connect(Progress(), &QProgressBar::valueChanged, Progress(), [&](int value) {
            if (value == last + 1)
                ++steps;
            last = value;
        });
        // The click runs the update to its end before it returns; events are served inside it,
        // which is how the timers of some tests get their turn.
        dialog.Widgets().uploadButton->click();
        // The lambda holds references to steps and last, so it must be disconnected before they go
        // out of scope. This removes every connection from this signal to the bar itself.
        QObject::disconnect(Progress(), &QProgressBar::valueChanged, Progress(), nullptr);
        return steps;
    }
};

// Lists, in the order of the layout table, the enabled controls a user can operate. Labels and
// group boxes are left out, since they may be enabled without meaning anything here. A row that
// has an ID and is visible at the start must have its widget, because the pointer is used
// unchecked.
QList<int> EnabledControls(const COstrelReridDiscoveryDlg& dialog)
{
    QList<int> ids;
    for (const ControlSpec& spec : MainWindowControls())
        if (spec.id != kNoId && spec.visibleAtStart && ControlById(dialog, spec.id)->isEnabled() &&
            (qobject_cast<QAbstractButton*>(ControlById(dialog, spec.id)) ||
             qobject_cast<QAbstractSlider*>(ControlById(dialog, spec.id)) ||
             qobject_cast<QComboBox*>(ControlById(dialog, spec.id)) ||
             qobject_cast<QListWidget*>(ControlById(dialog, spec.id))))
            ids << spec.id;
    return ids;
}

}  // namespace

class FirmwareUpdateTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before every test function and every data row, so no row sees what an
    // earlier one put into the DNS-SD fake.
    void init() { dnssd_fake::Reset(); }

    void wholeUpdate_data();
    void wholeUpdate();
    void wrongAcknowledgementEndsTheUpdate_data();
    void wrongAcknowledgementEndsTheUpdate();
    void failedReceiveMidTransferIsAnError();
    void aClickOnTheDeviceAfterAFailedUpdateAsksItAgain();
    void filtersPerModel();
    void filterFollowsTheModel_data();
    void filterFollowsTheModel();
    void fileDialogListsOnlyTheModelsFiles();
    void cancelSendsNothing();
    void unreadableFilesSendNothing_data();
    void unreadableFilesSendNothing();
    void fileOnANetworkFileSystem();
    void closingDuringTheTransferWaitsForItsEnding_data();
    void closingDuringTheTransferWaitsForItsEnding();
};

// Four steps come without any block, as rows 0 and 99 show, and a tail adds none. Small images add
// one step per block: 250 bytes give 4 + 2, 300 give 4 + 3. Larger ones share steps among blocks:
// 19000 bytes are 190 blocks but 99 steps.
void FirmwareUpdateTest::wholeUpdate_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("steps");
    QTest::addColumn<QByteArray>("upload");
    QTest::newRow("0") << 0 << 4 << QByteArray("80 00 00 00 06 04 00 00 00 00 00 00 00 75");
    QTest::newRow("99") << 99 << 4 << QByteArray();
    QTest::newRow("250") << 250 << 6 << QByteArray();
    QTest::newRow("300") << 300 << 7 << QByteArray();
    QTest::newRow("19000") << 19000 << 99 << QByteArray();
    QTest::newRow("19050") << 19050 << 99 << QByteArray();
    // 107 steps; the bar stays full at 100.
    QTest::newRow("123456") << 123456 << 100
                            << QByteArray("80 00 00 00 06 04 00 00 00 40 E2 01 00 52");
    QTest::newRow("3 MB") << 3000000 << 100 << QByteArray();
}

void FirmwareUpdateTest::wholeUpdate()
{
    QFETCH(int, size);
    UpdateRig rig("127.0.2.1", sim::Model::Overvox, size);
    const int steps = rig.Upload();

    QCOMPARE(rig.dialog.StatusText(), "Firmware update successful");
    QTEST(steps, "steps");
    // kivoip's bars count the same steps; the window's stays full from the 100th on.
    const firmware::FirmwareImage image{std::vector<uint8_t>(size_t(size))};
    QCOMPARE(std::min<size_t>(firmware::ProgressSteps(image), 100), size_t(steps));
    const QList<QByteArray> sent = rig.Received();
    // 250 bytes make two blocks and a tail of 50, hence 4 + 2 + 1 = 7 messages; the four are
    // setup, upload, copy and reset. A size of 0 leaves just those four.
    const int blocks = size / 100;
    const int tail = size % 100;
    QCOMPARE(sent.size(), 4 + blocks + (tail ? 1 : 0));
    QCOMPARE(sent.first(), QByteArray("80 00 00 00 05 00 00 00 00 7A"));
    // An empty value means the row does not check the upload frame.
    QFETCH(QByteArray, upload);
    if (!upload.isEmpty())
        QCOMPARE(sent[1], upload);
    // Looks at about 50 blocks spread over a big image: 3000000 bytes are 30000 blocks, so every
    // 600th is compared. Below 100 blocks the stride is 1, and std::max keeps it from becoming 0,
    // which would never end the loop.
    for (int i = 0; i < blocks; i += std::max(1, blocks / 50))
        QCOMPARE(sent[2 + i], Hex(rig.image.mid(i * 100, 100)));
    // The tail goes out at its own length, without padding, and directly after the last whole
    // block.
    if (tail)
        QCOMPARE(sent[2 + blocks], Hex(rig.image.right(tail)));
    QCOMPARE(sent[sent.size() - 2], QByteArray("80 00 00 00 07 00 00 00 00 78"));
    QCOMPARE(sent.last(), QByteArray("80 00 00 00 08 00 00 00 00 77"));
    // The blocks above are only sampled; this compares every byte the device put together.
    const std::vector<uint8_t> received = rig.fleet.Device(0).Image();
    QVERIFY(QByteArray(reinterpret_cast<const char*>(received.data()),
                       qsizetype(received.size())) == rig.image);

    // The end state: list rebuilt without a selection, every device control idle.
    QCOMPARE(rig.List()->count(), 1);
    QVERIFY(rig.List()->selectedItems().isEmpty());
    QCOMPARE(EnabledControls(rig.dialog), (QList<int>{kRescanButton, kDeviceList}));
    QVERIFY(!rig.Progress()->isVisible());
    QCOMPARE(rig.Progress()->value(), 0);
    QCOMPARE(rig.dialog.Widgets().hardwareGroup->title(), "Hardware Audio Configuration");
    // Success leaves the index stale, whereas a failed update keeps the channel open for the
    // device, as the next test checks.
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::Stale());
}

// The count includes the message that gets the wrong answer: for the tail these are setup, upload,
// two blocks and the tail itself, so 5.
void FirmwareUpdateTest::wrongAcknowledgementEndsTheUpdate_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("sentBeforeFailure");
    QTest::addColumn<QString>("message");
    // A 250-byte image: setup, upload, two blocks, tail, copy, reset.
    QTest::newRow("setup") << int(sim::Step::Setup) << 1 << "Firmware update: error in flash setup";
    QTest::newRow("upload") << int(sim::Step::Upload) << 2
                            << "Firmware update: error in flash upload";
    QTest::newRow("tail") << int(sim::Step::Tail) << 5
                          << "Firmware update: error transferring flash data";
    QTest::newRow("copy") << int(sim::Step::Copy) << 6 << "Firmware update: error in flash copy";
    QTest::newRow("reset") << int(sim::Step::Reset) << 7 << "Firmware update: error in DSP reset";
}

void FirmwareUpdateTest::wrongAcknowledgementEndsTheUpdate()
{
    QFETCH(int, step);
    UpdateRig rig("127.0.2.2", sim::Model::Overvox, 250);
    // The fault has to be set before Upload(), which does not return until the update is over.
    rig.fleet.Device(0).AddFault({sim::Step(step), 0, sim::FaultKind::WrongCode, 0xAE});
    rig.Upload();
    QTEST(rig.dialog.StatusText(), "message");
    // An exact count also shows that nothing more was sent after the wrong answer, neither a
    // repeat nor the next step.
    QTEST(int(rig.Received().size()), "sentBeforeFailure");
    QCOMPARE(EnabledControls(rig.dialog), (QList<int>{kRescanButton, kDeviceList}));
    QVERIFY(!rig.Progress()->isVisible());
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::OpenFor(0));
}

void FirmwareUpdateTest::failedReceiveMidTransferIsAnError()
{
    UpdateRig rig("127.0.2.3", sim::Model::Overvox, 5000);
    // Window messages are served before each block: the 21st serving closes the device's port,
    // so block 20 meets port unreachable and its receive fails.
    int served = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (++served == 21) {
            rig.fleet.Device(0).SetListening(false);
        }
    });
    // A timer of 0 ms fires whenever events are served, so it counts the servings. Started right
    // before the upload, it counts none from the setup of the rig.
    closer.start(0);
    rig.Upload();
    QCOMPARE(rig.dialog.StatusText(), "Firmware update: error transferring flash data");
    // Setup, upload and blocks 0 to 19 arrived; block 20 met the closed port. The image has 50
    // blocks, so this is well inside the transfer.
    QCOMPARE(rig.Received().size(), 2 + 20);
}

void FirmwareUpdateTest::aClickOnTheDeviceAfterAFailedUpdateAsksItAgain()
{
    // A failed update leaves the device selected and its controls disabled; a click on it asks
    // it again, on the same channel, and its reply enables them.
    UpdateRig rig("127.0.2.9", sim::Model::OvervoxAmp, 250);
    rig.fleet.Device(0).AddFault({sim::Step::Copy, 0, sim::FaultKind::WrongCode, 0xAE});
    rig.Upload();
    QCOMPARE(rig.dialog.StatusText(), "Firmware update: error in flash copy");
    QCOMPARE(EnabledControls(rig.dialog), (QList<int>{kRescanButton, kDeviceList}));
    QCOMPARE(rig.List()->selectedItems(), QList<QListWidgetItem*>{rig.List()->item(0)});
    // Drops the messages of the failed update, so that the check after the click sees the new
    // query alone.
    rig.Received();

    rig.Click(0);
    QCOMPARE(rig.Received(), QList<QByteArray>{"80 00 00 01 00 00 00 00 00 00 00 00 00"});
    QCOMPARE(rig.dialog.StatusText(), "Connected to device 127.0.2.9");
    QList<int> enabled = EnabledControls(rig.dialog);
    QList<int> expected = {kRescanButton,           kDeviceList,
                           kIdentifyButton,         kMicMuteCheck,
                           kMicLevelSlider,         kMicBoostCheck,
                           kEchoCancellationCheck,  kAutomaticGainControlCheck,
                           kNoiseCancellationCheck, kMicPresetCombo,
                           kUploadButton,           kSpeakerLevelSlider,
                           kSpeakerPresetCombo};
    // EnabledControls() follows the layout table and the list above does not, so both are sorted
    // before they are compared.
    std::sort(enabled.begin(), enabled.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(enabled, expected);
    QCOMPARE(rig.dialog.ConnectedIndex(), ChannelEntry::OpenFor(0));
    // A single peer shows that the update and the new query came from the same socket.
    QCOMPARE(rig.Peers().size(), 1);
}

// The file type offered per model code: none read yet (-1) and a code none of the models reports
// offer the Overvox's files.
void FirmwareUpdateTest::filtersPerModel()
{
    // The descriptions differ by one blank before the parenthesis, and the comparison is exact, so
    // that blank has to stay as it is.
    const struct {
        int model;
        const char* description;
        const char* pattern;
    } rows[] = {
        {9, "SHARC Files(*.ldr)", "KivoIP Flatvox D*.ldr"},
        {10, "SHARC Files(*.ldr)", "KivoIP Overvox_AMP D*.ldr"},
        {-1, "SHARC Files (*.ldr)", "KivoIP Overvox D*.ldr"},
        {8, "SHARC Files (*.ldr)", "KivoIP Overvox D*.ldr"},
    };
    for (const auto& row : rows) {
        const FirmwareFileFilter filter = FirmwareFilterForModel(row.model);
        QCOMPARE(filter.description, row.description);
        QCOMPARE(filter.pattern, row.pattern);
    }
}

void FirmwareUpdateTest::filterFollowsTheModel_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("Flatvox") << int(sim::Model::Flatvox) << "SHARC Files(*.ldr)"
                             << "KivoIP Flatvox D*.ldr";
    QTest::newRow("Overvox_AMP") << int(sim::Model::OvervoxAmp) << "SHARC Files(*.ldr)"
                                 << "KivoIP Overvox_AMP D*.ldr";
    QTest::newRow("Overvox") << int(sim::Model::Overvox) << "SHARC Files (*.ldr)"
                             << "KivoIP Overvox D*.ldr";
}

void FirmwareUpdateTest::filterFollowsTheModel()
{
    QFETCH(int, model);
    UpdateRig rig("127.0.2.4", sim::Model(model), 10);
    // The chooser notes the filter before it answers, so cancelling is enough to see what was
    // offered, and no update runs.
    rig.cancel = true;
    rig.Upload();
    QCOMPARE(rig.offered.size(), 1);
    QTEST(QString::fromLatin1(rig.offered[0].description), "description");
    QTEST(QString::fromLatin1(rig.offered[0].pattern), "pattern");
}

void FirmwareUpdateTest::fileDialogListsOnlyTheModelsFiles()
{
    // The window's own file dialog: its one filter shows the description, and the name pattern,
    // blanks and all, decides which files are listed.
    sim::DeviceConfig flatvox = ListedDevice("127.0.2.8", sim::Model::Flatvox);
    // A plain Rig, because UpdateRig would replace the very dialog under test.
    Rig rig({flatvox});
    rig.Select(0);
    QTemporaryDir dir;
    // Each unwanted name misses the pattern in one way: another model, X in place of D, no leading
    // KivoIP, or an ending after .ldr.
    for (const char* name :
         {"KivoIP Flatvox D1.ldr", "KivoIP Flatvox D2.ldr", "KivoIP Overvox D1.ldr",
          "KivoIP Flatvox X1.ldr", "Flatvox D1.ldr", "KivoIP Flatvox D1.ldr.bak"}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    QStringList filters;
    QStringList listed;
    // Queued before the click, because the click blocks while the file dialog is open; the lambda
    // runs inside the dialog's own event loop.
    QTimer::singleShot(0, &rig.dialog, [&] {
        // Without a dialog both lists stay empty and the comparisons below fail.
        auto* files = rig.dialog.findChild<QFileDialog*>();
        if (!files)
            return;
        filters = files->nameFilters();
        files->setDirectory(dir.path());
        // This is the object name inside Qt's own file dialog; a native dialog has no such child.
        auto* view = files->findChild<QListView*>(QStringLiteral("listView"));
        auto collect = [&] {
            listed.clear();
            for (int row = 0; view && row < view->model()->rowCount(view->rootIndex()); ++row)
                listed << view->model()->index(row, 0, view->rootIndex()).data().toString();
            return listed.size() >= 2;
        };
        // The directory is read in the background; anything more it holds arrives soon after.
        if (QTest::qWaitFor(collect, 5000))
            QTest::qWait(200);
        // Collects once more after the extra wait, so that a file listed late and wrongly is
        // caught.
        collect();
        files->reject();
    });
    rig.Received();
    rig.dialog.Widgets().uploadButton->click();
    QCOMPARE(filters, QStringList{"SHARC Files(*.ldr)"});
    listed.sort();
    QCOMPARE(listed, (QStringList{"KivoIP Flatvox D1.ldr", "KivoIP Flatvox D2.ldr"}));
    QCOMPARE(rig.Received(), QList<QByteArray>{});  // cancelled: nothing sent
}

void FirmwareUpdateTest::cancelSendsNothing()
{
    UpdateRig rig("127.0.2.5", sim::Model::Flatvox, 10);
    const QList<int> before = EnabledControls(rig.dialog);
    const QString status = rig.dialog.StatusText();
    rig.cancel = true;
    rig.Upload();
    QCOMPARE(rig.Received(), QList<QByteArray>{});
    QCOMPARE(EnabledControls(rig.dialog), before);
    QCOMPARE(rig.dialog.StatusText(), status);
}

void FirmwareUpdateTest::unreadableFilesSendNothing_data()
{
    QTest::addColumn<bool>(
        "exists");  // otherwise the file exists and is open for writing elsewhere
    QTest::newRow("gone") << false;
    QTest::newRow("open for writing elsewhere") << true;
}

void FirmwareUpdateTest::unreadableFilesSendNothing()
{
    QFETCH(bool, exists);
    UpdateRig rig("127.0.2.6", sim::Model::Overvox, 10);
    const QString path = rig.dir.filePath(exists ? "KivoIP Overvox D1.ldr" : "gone.ldr");
    // Takes the place of the rig's chooser, so that each row decides which path the window gets.
    rig.dialog.SetFirmwareFileChooser(
        [&](const ostrel::FirmwareFileFilter&) { return std::optional<QString>(path); });
    // Stays open until the test returns, and so during the whole upload. Append leaves the file's
    // content alone.
    QFile writer(path);
    if (exists)
        QVERIFY(writer.open(QIODevice::Append));
    const QList<int> before = EnabledControls(rig.dialog);
    rig.Upload();
    QCOMPARE(rig.dialog.StatusText(), "Firmware update: error opening firmware file");
    QCOMPARE(rig.Received(), QList<QByteArray>{});
    QCOMPARE(EnabledControls(rig.dialog), before);
}

// A home folder on NFS: the file system refuses the exclusive lock on a file open for reading
// and the lease, and the file is sent all the same.
void FirmwareUpdateTest::fileOnANetworkFileSystem()
{
    UpdateRig rig("127.0.2.9", sim::Model::Overvox, 2050);
    qputenv("OSTREL_TEST_LOCKS", "nfs");
    rig.Upload();
    // Comes before the first check: a failing QCOMPARE returns at once and would leave the
    // variable set for the tests after it.
    qunsetenv("OSTREL_TEST_LOCKS");
    QCOMPARE(rig.dialog.StatusText(), "Firmware update successful");
    const std::vector<uint8_t> received = rig.fleet.Device(0).Image();
    QVERIFY(QByteArray(reinterpret_cast<const char*>(received.data()),
                       qsizetype(received.size())) == rig.image);
}

void FirmwareUpdateTest::closingDuringTheTransferWaitsForItsEnding_data()
{
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("escape") << true;
    QTest::newRow("application exit") << false;
}

void FirmwareUpdateTest::closingDuringTheTransferWaitsForItsEnding()
{
    QFETCH(bool, byEscape);
    // 200 blocks, so that the request at the 5th serving and the look at the 50th both fall within
    // the transfer.
    UpdateRig rig("127.0.2.7", sim::Model::Overvox, 20000);
    int served = 0;
    bool visibleAfterTheRequest = false;
    QTimer messages;
    QObject::connect(&messages, &QTimer::timeout, [&] {
        ++served;
        if (served == 5 && byEscape)
            QTest::keyClick(&rig.dialog, Qt::Key_Escape);
        else if (served == 5)
            QCoreApplication::exit(0);
        if (served == 50)
            visibleAfterTheRequest = rig.dialog.isVisible();
    });
    messages.start(0);
    // Starts the upload from inside exec(), so the transfer runs nested in the dialog's loop, and
    // closing has to wait for it.
    QTimer::singleShot(0, &rig.dialog, [&] { rig.Upload(); });
    const int result = rig.dialog.exec();
    messages.stop();
    if (!byEscape) {
        // The application's exit request stays in force for every later loop; end it here.
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        // Starting this loop clears the earlier request, and the quit queued before it ends the
        // loop at once.
        QCoreApplication::exec();
    }

    QCOMPARE(result, int(QDialog::Rejected));
    // Shows that the transfer went on being served after the look at the 50th serving.
    QVERIFY(served > 50);
    QVERIFY(visibleAfterTheRequest);
    QCOMPARE(rig.dialog.StatusText(), "Firmware update successful");
    const std::vector<uint8_t> received = rig.fleet.Device(0).Image();
    QVERIFY(QByteArray(reinterpret_cast<const char*>(received.data()),
                       qsizetype(received.size())) == rig.image);
}

// The window consists of real widgets, so this main creates a QApplication.
QTEST_MAIN(FirmwareUpdateTest)
#include "test_window_firmware_update.moc"
