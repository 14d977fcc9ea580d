// The main window in its start state, driven as a user would under the offscreen platform.
#include "app/about_dialog.h"
#include "app/dialog_layout.h"
#include "app/main_dialog.h"
#include "app/widgets/list_box.h"
#include "app/widgets/progress_bar.h"
#include "app/widgets/trackbar.h"
#include "dnssd/dnssd_fake.h"
#include "window_controls.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include <arpa/inet.h>
#include <net/if.h>

using namespace ostrel;
using testrig::ControlById;

namespace {
QString Caption(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w))
        return g->title();
    return {};
}
}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init() { dnssd_fake::Reset(); }

    void startStateOfEveryControl_data();
    void startStateOfEveryControl();
    void tabOrderFollowsTheTable();
    void combosAndTrackbarsStartAtTheirFirstState();
    void trackbarUpKeyMakesTheLevelLouder();
    void geometryMatchesTheTemplate_data();
    void geometryMatchesTheTemplate();
    void dialogUnitsFollowTheFontMetrics();
    void menusHaveTheirFixedStates();
    void aboutBoxTexts();
    void escapeClosesAtOnce();
    void exitMenuCloses();
    void enterOnTheListDoesNothing();
    void statusLineIsNamedByItsText();
    void firstStatusIsTheDiscoveryMessage();
    void discoveryTakesRepliesAsTheyCome();
    void aReplyNoCycleCanTakeDoesNotSpin();
    void windowAndAboutBoxShowTheIcon();
    void progressStepsLookLikeAWholeRepaint_data();
    void progressStepsLookLikeAWholeRepaint();
};

void MainWindowTest::startStateOfEveryControl_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("accessibleName");
    const struct {
        int id;
        bool enabled, visible;
        const char* caption;
        const char* name;
    } rows[] = {
        {kRescanButton, true, true, "Rescan", "Rescan"},
        {kDeviceList, true, true, "", "IP Address"},
        {kIdentifyButton, false, true, "Identify", "Identify"},
        {kMicMuteCheck, false, true, "MIC Mute", "MIC Mute"},
        {kMicBoostCheck, false, true, "MIC Boost", "MIC Boost"},
        {kMicLevelSlider, false, true, "", "Mic"},
        {kEchoCancellationCheck, false, true, "Echo Cancellation", "Echo Cancellation"},
        {kNoiseCancellationCheck, false, true, "Noise Cancellation", "Noise Cancellation"},
        {kAutomaticGainControlCheck, false, true, "Automatic Gain Control",
         "Automatic Gain Control"},
        {kMicPresetCombo, false, true, "", "Normal"},
        {kUploadButton, false, true, "Upload...", "Upload..."},
        {kHiddenOkButton, true, false, "OK", "OK"},
        {kDiscoveryTrace, true, false, "", "Discovery trace"},
        {kMicLevelText, true, true, "0 dB", "0 dB"},
        {kHardwareGroup, true, true, "Hardware Audio Configuration",
         "Hardware Audio Configuration"},
        {kMicPresetLabel, false, true, "Kivo PEQ Mic", "Kivo PEQ Mic"},
        {kFirmwareVersionLabel, false, true, "Firmware Version:", "Firmware Version:"},
        {kFirmwareVersionText, true, true, "", "Firmware Version:"},
        {kProgressBar, true, false, "", "Firmware update progress"},
        {kDeviceNameLabel, false, true, "Device Name: ", "Device Name: "},
        {kDeviceNameText, true, true, "", "Device Name: "},
        {kSurfaceMuteCheck, false, true, "Mute", "Mute"},
        {kDbMeterCheck, false, true, "dB Meter", "dB Meter"},
        {kSurfaceLabel, false, true, "Flatvox Surface Enable", "Flatvox Surface Enable"},
        {kSpeakerLevelSlider, false, true, "", "Speaker"},
        {kSpeakerLevelText, true, true, "0 dB", "0 dB"},
        {kMicLabel, false, true, "Mic", "Mic"},
        {kSpeakerLabel, false, true, "Speaker", "Speaker"},
        {kSpeakerPresetCombo, false, true, "", "Flat"},
        {kSpeakerPresetLabel, false, true, "Kivo PEQ Speaker", "Kivo PEQ Speaker"},
    };
    for (const auto& r : rows)
        QTest::newRow(QByteArray::number(r.id).constData())
            << r.id << r.enabled << r.visible << QString::fromUtf8(r.caption)
            << QString::fromUtf8(r.name);
}

void MainWindowTest::startStateOfEveryControl()
{
    QFETCH(int, id);
    COstrelReridDiscoveryDlg dialog;
    dialog.show();
    QWidget* control = ControlById(dialog, id);
    QVERIFY(control);
    QTEST(control->isEnabled(), "enabled");
    QTEST(control->isVisible(), "visible");
    QTEST(Caption(control), "caption");
    // What a screen reader reads: read-outs are named by their values (an empty one by its
    // caption), and on this platform an editable combo box by its text (its caption comes through
    // the labelled-by relation).
    QTEST(QAccessible::queryAccessibleInterface(control)->text(QAccessible::Name),
          "accessibleName");
    if (auto* box = qobject_cast<QAbstractButton*>(control); box && box->isCheckable())
        QVERIFY(!box->isChecked());
}

void MainWindowTest::tabOrderFollowsTheTable()
{
    COstrelReridDiscoveryDlg dialog;
    // Focusable controls of the table, in its order; every one must be reachable by Tab.
    QList<QWidget*> expected;
    for (const ControlSpec& spec : MainWindowControls()) {
        QWidget* w = ControlById(dialog, spec.id);
        if (w && w->focusPolicy() & Qt::TabFocus)
            expected.append(w);
    }
    QVERIFY(expected.size() >= 15);
    for (QWidget* w : expected)
        w->setEnabled(true);  // disabled controls are skipped by Tab; the order is what counts
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog) || true);
    QList<QWidget*> visited;
    QWidget* w = expected.first();
    for (int i = 0; i < 200 && visited.size() < expected.size(); ++i) {
        if (expected.contains(w) && !visited.contains(w) && w->isVisible())
            visited.append(w);
        w = w->nextInFocusChain();
    }
    QList<QWidget*> visibleExpected;
    for (QWidget* e : expected)
        if (e->isVisible())
            visibleExpected.append(e);
    QCOMPARE(visited, visibleExpected);
    QCOMPARE(dialog.focusWidget(), static_cast<QWidget*>(dialog.Widgets().rescanButton));
}

void MainWindowTest::combosAndTrackbarsStartAtTheirFirstState()
{
    COstrelReridDiscoveryDlg dialog;
    auto* mic = dialog.Widgets().Control<QComboBox>(device::SettingId::MicPreset);
    auto* speaker = dialog.Widgets().Control<QComboBox>(device::SettingId::SpeakerPreset);
    QCOMPARE(mic->isEditable(), true);
    QCOMPARE(mic->currentIndex(), 0);
    QCOMPARE(speaker->currentIndex(), 0);
    QStringList micEntries, speakerEntries;
    for (int i = 0; i < mic->count(); ++i)
        micEntries << mic->itemText(i);
    for (int i = 0; i < speaker->count(); ++i)
        speakerEntries << speaker->itemText(i);
    QCOMPARE(micEntries,
             QStringList({"Normal", "Reverberant Room", "Ambient Noise", "Speech Enhancement"}));
    QCOMPARE(speakerEntries, QStringList({"Flat", "Bass Shelf", "Treble Shelf", "Bass/Treble Shelf",
                                          "Speech Enhance"}));
    for (int id : {kMicLevelSlider, kSpeakerLevelSlider}) {
        auto* slider = ControlById<QSlider>(dialog, id);
        QCOMPARE(slider->minimum(), -96);
        QCOMPARE(slider->maximum(), 6);
        QCOMPARE(slider->value(), -90);
        QCOMPARE(slider->tickInterval(), 10);
        QCOMPARE(slider->tickPosition(), QSlider::TicksBothSides);
        QCOMPARE(slider->orientation(), Qt::Vertical);
    }
    auto* progress = dialog.Widgets().progressBar;
    QCOMPARE(progress->minimum(), 0);
    QCOMPARE(progress->maximum(), 100);
    QCOMPARE(progress->value(), 0);
}

void MainWindowTest::trackbarUpKeyMakesTheLevelLouder()
{
    COstrelReridDiscoveryDlg dialog;
    auto* slider = dialog.Widgets().Control<Trackbar>(device::SettingId::MicLevel);
    // The top of the trackbar is its minimum position, that is +6 dB.
    QVERIFY(slider->invertedAppearance());
    slider->setEnabled(true);
    dialog.show();
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Up);
    QCOMPARE(slider->value(), -91);  // one dB louder
    // The wheel turned forward moves the thumb up too.
    QWheelEvent forward(QPointF(5, 5), slider->mapToGlobal(QPointF(5, 5)), {}, QPoint(0, 120),
                        Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(slider, &forward);
    QVERIFY(slider->value() < -91);
}

void MainWindowTest::geometryMatchesTheTemplate_data()
{
    QTest::addColumn<int>("id");
    for (int id : {kRescanButton, kDeviceList, kEchoCancellationCheck, kMicLevelSlider, kStatusText,
                   kProgressBar, kUploadButton, kHardwareGroup})
        QTest::newRow(QByteArray::number(id).constData()) << id;
}

void MainWindowTest::geometryMatchesTheTemplate()
{
    QFETCH(int, id);
    COstrelReridDiscoveryDlg dialog;
    const DialogUnits units(dialog.font());
    for (const ControlSpec& spec : MainWindowControls()) {
        if (spec.id != id)
            continue;
        const QRect pixels = units.ToPixels(spec.rect);
        QCOMPARE(ControlById(dialog, id)->geometry(), pixels);
    }
    const QSize client = units.ToPixels(kMainWindowSizeDlu);
    QCOMPARE(dialog.width(), client.width());
    QCOMPARE(dialog.height(), client.height() + dialog.MenuBar()->height());
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowMaximizeButtonHint));
}

void MainWindowTest::dialogUnitsFollowTheFontMetrics()
{
    // The base units of the classic 8 pt dialog font: 6 by 13 pixels.
    const DialogUnits units(6, 13);
    QCOMPARE(units.ToPixels(QSize(470, 171)), QSize(705, 278));
    QCOMPARE(units.ToPixels(QRect(23, 29, 66, 14)), QRect(35, 47, 99, 23));
    const DialogUnits fromFont(DialogFont());
    QVERIFY(fromFont.BaseX() > 3 && fromFont.BaseX() < 12);
    QVERIFY(fromFont.BaseY() > 8 && fromFont.BaseY() < 24);
}

void MainWindowTest::menusHaveTheirFixedStates()
{
    COstrelReridDiscoveryDlg dialog;
    QAction* byIp = dialog.Menu().displayByIp;
    QCOMPARE(byIp->text(), "Display by IP Address");
    QVERIFY(byIp->isChecked());
    QVERIFY(!byIp->isEnabled());
    byIp->trigger();  // greyed: nothing changes
    QVERIFY(byIp->isChecked());
    QCOMPARE(dialog.Menu().exit->text(), "Exit");
    QCOMPARE(dialog.Menu().about->text(), "About...");
    const QList<QAction*> menus = dialog.MenuBar()->actions();
    QCOMPARE(menus.size(), 2);
    QCOMPARE(menus[0]->text(), "&Preferences");
    QCOMPARE(menus[1]->text(), "&Help");
    const QList<QAction*> preferences = menus[0]->menu()->actions();
    QCOMPARE(preferences.size(), 3);
    QVERIFY(preferences[1]->isSeparator());
}

void MainWindowTest::aboutBoxTexts()
{
    CAboutDlg about(QIcon(QStringLiteral(":/icons/ostrel-rerid.png")));
    QCOMPARE(about.windowTitle(), "About Ostrel Rerid Interface Application");
    QCOMPARE(ControlById<QLabel>(about, kAboutVersion)->text(), "Version " OSTREL_RERID_VERSION);
    QVERIFY(ControlById<QLabel>(about, kAboutCopyright)->text().contains("Copyright"));
    auto* ok = ControlById<QPushButton>(about, kHiddenOkButton);
    QCOMPARE(ok->text(), "OK");

    // "About..." runs it modally; OK closes it.
    COstrelReridDiscoveryDlg dialog;
    dialog.show();
    bool sawAbout = false;
    QTimer::singleShot(0, [&] {
        auto* box = dialog.findChild<CAboutDlg*>();
        sawAbout = box && box->isModal() && box->isVisible();
        if (box)
            QTest::keyClick(box, Qt::Key_Escape);
    });
    dialog.Menu().about->trigger();
    QVERIFY(sawAbout);
    QVERIFY(dialog.isVisible());
}

void MainWindowTest::escapeClosesAtOnce()
{
    COstrelReridDiscoveryDlg dialog;
    QVERIFY(dialog.DiscoveryTimerActive());  // discovery still running
    QTimer::singleShot(0, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
}

void MainWindowTest::exitMenuCloses()
{
    COstrelReridDiscoveryDlg dialog;
    QTimer::singleShot(0, [&] { dialog.Menu().exit->trigger(); });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
}

void MainWindowTest::enterOnTheListDoesNothing()
{
    COstrelReridDiscoveryDlg dialog;
    dialog.show();
    auto* list = dialog.Widgets().deviceList;
    list->setFocus();
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QSignalSpy accepted(&dialog, &QDialog::accepted);
    QTest::keyClick(list, Qt::Key_Return);
    QTest::keyClick(list, Qt::Key_Enter);
    QVERIFY(dialog.isVisible());
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(rejected.count(), 0);
}

void MainWindowTest::statusLineIsNamedByItsText()
{
    COstrelReridDiscoveryDlg dialog;
    QCOMPARE(
        QAccessible::queryAccessibleInterface(dialog.Widgets().statusText)->text(QAccessible::Name),
        dialog.StatusText());
    QCOMPARE(dialog.Widgets().statusText->text(), dialog.StatusText());
}

void MainWindowTest::firstStatusIsTheDiscoveryMessage()
{
    COstrelReridDiscoveryDlg dialog;
    QCOMPARE(dialog.StatusText(), "Browsing for Ostrel hardware");
    QCOMPARE(dialog.Widgets().discoveryTrace->text(), "Browsing for Ostrel hardware");
}

void MainWindowTest::discoveryTakesRepliesAsTheyCome()
{
    // Each reply of the chain is taken within a few turns of the event loop, none of which waits:
    // the pass ends with its last reply, not ticks later.
    COstrelReridDiscoveryDlg dialog;
    auto* list = dialog.Widgets().deviceList;
    const auto serveWithoutWaiting = [] {
        for (int turn = 0; turn < 3; ++turn)
            QCoreApplication::processEvents();
    };
    const uint32_t lo = if_nametoindex("lo");
    const char* type = "_KivoIP-Mic._udp.";
    // The chain of one device from the browse at `first`; the list stays empty until its end.
    const auto followOneDevice = [&](size_t first) {
        dnssd_fake::QueueBrowseReply(first, kDNSServiceFlagsAdd, lo, 0, "Mic", type, "local.");
        serveWithoutWaiting();
        dnssd_fake::QueueBrowseReply(first + 1, kDNSServiceFlagsAdd, lo, 0, "Mic", type, "local.");
        serveWithoutWaiting();
        dnssd_fake::QueueResolveReply(first + 2, 0, lo, 0, "Mic._KivoIP-Mic._udp.local.",
                                      "kivo.local.", htons(39030));
        serveWithoutWaiting();
        QCOMPARE(list->count(), 0);
        dnssd_fake::QueueAddrReply(first + 3, kDNSServiceFlagsAdd, lo, 0, "kivo.local.",
                                   "192.0.2.20");
        serveWithoutWaiting();
    };
    followOneDevice(0);
    QCOMPARE(dialog.StatusText(), "Updated IP addresses for located devices");
    QVERIFY(!dialog.DiscoveryTimerActive());
    QCOMPARE(list->count(), 1);
    QCOMPARE(list->selectedItems().size(), 0);
    QVERIFY(!dialog.Widgets().Control<QCheckBox>(device::SettingId::MicMute)->isEnabled());

    // Nothing polls a finished pass: the list is not rebuilt again.
    QSignalSpy rebuilt(list->model(), &QAbstractItemModel::modelReset);
    serveWithoutWaiting();
    QCOMPARE(rebuilt.count(), 0);

    // Rescan empties the list until the new pass is done.
    dialog.Widgets().rescanButton->click();
    QCOMPARE(list->count(), 0);
    followOneDevice(4);
    QCOMPARE(list->count(), 1);
}

void MainWindowTest::aReplyNoCycleCanTakeDoesNotSpin()
{
    // A poll cycle waits on the first 64 sockets of the registry only. A reply waiting beyond
    // them must not make the window poll on every turn of its event loop, each poll waiting and
    // taking nothing: it polls at the tick's pace until an earlier operation finishes, and then
    // takes that reply at once.
    COstrelReridDiscoveryDlg dialog;
    const char* type = "_KivoIP-Mic._udp.";
    const DNSServiceFlags add = kDNSServiceFlagsAdd, more = kDNSServiceFlagsMoreComing;
    // 70 answers on 70 interfaces: 70 second-level browses (operations 1 to 70), all silent.
    for (int i = 0; i < 70; ++i)
        dnssd_fake::QueueBrowseReply(0, i + 1 < 70 ? add | more : add, uint32_t(5000 + i), 0, "Mic",
                                     type, "local.");
    QTRY_COMPARE(dialog.DiscoveryOperationCount(), size_t(70));
    QCOMPARE(dnssd_fake::PendingReplies(0), size_t(0));
    // The 65th in registry order, the first beyond the cycle's 64, has a reply waiting.
    dnssd_fake::QueueBrowseReply(65, add | more, 5064, 0, "Mic", type, "local.");

    const uint64_t before = dialog.DiscoveryPollCount();
    QTest::qWait(1000);
    const uint64_t polls = dialog.DiscoveryPollCount() - before;
    // Four ticks of 250 ms in the second, with room for a late one; a busy loop polls hundreds
    // of times.
    QVERIFY2(polls <= 8, qPrintable(QStringLiteral("%1 polls in a second").arg(polls)));
    QCOMPARE(dnssd_fake::PendingReplies(65), size_t(1));
    QVERIFY(dialog.DiscoveryTimerActive());

    // The first of the 70 gives its last answer: the 65th comes within the cycle's 64, and its
    // reply is taken within a few turns of the event loop, none of which waits for the tick.
    const size_t operations = dnssd_fake::Operations().size();
    dnssd_fake::QueueBrowseReply(1, 0, 5000, 0, "Mic", type, "local.");
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::processEvents();
    QCOMPARE(dnssd_fake::PendingReplies(65), size_t(0));
    QCOMPARE(dnssd_fake::Operations().size(), operations + 1);  // its answer started a resolve
    QCOMPARE(dnssd_fake::Operations().back().kind, dnssd_fake::Kind::Resolve);
}

void MainWindowTest::windowAndAboutBoxShowTheIcon()
{
    COstrelReridDiscoveryDlg dialog;
    QVERIFY(!dialog.windowIcon().isNull());
    QVERIFY(!dialog.windowIcon().pixmap(16, 16).isNull());
    CAboutDlg about(dialog.windowIcon());
    QLabel* icon = nullptr;
    for (QLabel* label : about.findChildren<QLabel*>())
        if (label->accessibleName() == "Application icon")
            icon = label;
    QVERIFY(icon);
    QVERIFY(!icon->pixmap().isNull());
}

void MainWindowTest::progressStepsLookLikeAWholeRepaint_data()
{
    QTest::addColumn<Qt::LayoutDirection>("direction");
    QTest::newRow("left to right") << Qt::LeftToRight;
    QTest::newRow("right to left") << Qt::RightToLeft;
}

// Each step repaints only part of the bar; what the window shows must still be the whole bar at
// the new value, over the steps of a long update (past the maximum, where the bar stays full).
void MainWindowTest::progressStepsLookLikeAWholeRepaint()
{
    QFETCH(Qt::LayoutDirection, direction);
    COstrelReridDiscoveryDlg dialog;
    dialog.setLayoutDirection(direction);
    auto* bar = dialog.Widgets().progressBar;
    bar->show();
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const auto shown = [&] {
        const QPoint at = bar->mapTo(&dialog, QPoint(0, 0));
        return dialog.screen()
            ->grabWindow(dialog.winId(), at.x(), at.y(), bar->width(), bar->height())
            .toImage();
    };
    for (int step = 1; step <= 107; ++step) {
        bar->StepIt();
        QCoreApplication::processEvents();
        const QImage stepped = shown();
        bar->repaint();
        QVERIFY2(stepped == shown(), qPrintable(QString("step %1").arg(step)));
    }
    QCOMPARE(bar->value(), 100);
}

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
