/*
 * Runs the main window: it finds devices, connects to the chosen one, changes its settings and
 * updates its firmware. Discovery reports back through overridden event methods, and
 * RefreshDeviceList refills the list from the shared device table. Choosing an entry leads to a
 * status query, whose reply enables the controls of that model. Handlers change the bound text
 * members first, and UpdateData copies them to the labels. A firmware update runs inside its click
 * handler and serves window messages meanwhile, so device controls are disabled and closing is put
 * off until it ends.
 */
#include "main_dialog.h"

#include "about_dialog.h"
#include "device_controls.h"
#include "dialog_layout.h"
#include "firmware_file_chooser.h"
#include "main_window_controls.h"
#include "status_texts.h"
#include "widgets/list_box.h"
#include "widgets/progress_bar.h"
#include "widgets/trackbar.h"

#include "firmware/firmware_image.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSocketNotifier>
#include <QThread>

namespace ostrel {

namespace {

// No model has it.
constexpr int kNoModelCode = -1;

}  // namespace

COstrelReridDiscoveryDlg::COstrelReridDiscoveryDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      icon_(MainWindowIcon()), discoverySource_([this] { PollDiscovery(); }),
      discovery_(deviceTable_, *this, discoverySource_)
{
    Trackbar::InstallAccessibility();
    chooseFile_ = [this](const FirmwareFileFilter& filter) {
        return ShowFirmwareFileDialog(this, filter);
    };
    // Every failure of an exchange shows on the status line as it happens.
    device_.SetFailureReporter([this](const control::Failure& failure) {
        ReportStatus(DeviceFailureText(failure, QString::fromStdString(device_.Address())));
    });
    device_.SetSocketWatcher(this);
    setWindowTitle(QString::fromLatin1(kMainWindowTitle));
    // The order matters: CreateControls sets the dialog font and makes client_, which CreateMenu
    // measures and moves, and OnInitDialog fills the widgets and starts discovery, whose reports
    // write to them.
    CreateControls();
    CreateMenu();
    OnInitDialog();
}

// Defined here because the header only forward-declares QSocketNotifier, and the unique_ptr
// holding one needs the complete type to delete it.
COstrelReridDiscoveryDlg::~COstrelReridDiscoveryDlg() = default;

void COstrelReridDiscoveryDlg::CreateMenu()
{
    menuBar_ = new QMenuBar(this);
    menu_ = CreateMainWindowMenu(menuBar_);
    connect(menu_.exit, &QAction::triggered, this, &QDialog::close);
    connect(menu_.about, &QAction::triggered, this, &COstrelReridDiscoveryDlg::OnAbout);

    // The menu bar sits above the client area, which keeps the template's size.
    const int menuHeight = menuBar_->sizeHint().height();
    // The client area moves down by the menu's height and the window grows by as much: a 600 by
    // 400 client under a 24 pixel menu sits at y 24 in a fixed window of 600 by 424.
    const QSize client = DialogUnits(font()).ToPixels(kMainWindowSizeDlu);
    menuBar_->setGeometry(0, 0, client.width(), menuHeight);
    client_->setGeometry(0, menuHeight, client.width(), client.height());
    setFixedSize(client.width(), client.height() + menuHeight);
}

void COstrelReridDiscoveryDlg::CreateControls()
{
    // Must come before the widgets: client_ takes its font from the dialog, and
    // CreateMainWindowControls turns dialog units into pixels by that font.
    SetDialogTemplateLook(this);
    client_ = new QWidget(this);
    widgets_ = CreateMainWindowControls(client_);

    connect(widgets_.rescanButton, &QPushButton::clicked, this,
            &COstrelReridDiscoveryDlg::OnRescan);
    // The native list box notifies on every choice of an entry, the selected one included.
    connect(widgets_.deviceList, &QListWidget::itemSelectionChanged, this,
            &COstrelReridDiscoveryDlg::SelectDevice);
    connect(widgets_.deviceList, &ostrel::ListBox::selectedEntryChosen, this,
            &COstrelReridDiscoveryDlg::SelectDevice);
    connect(widgets_.identifyButton, &QPushButton::clicked, this,
            &COstrelReridDiscoveryDlg::IdentifyDevice);
    connect(widgets_.uploadButton, &QPushButton::clicked, this,
            &COstrelReridDiscoveryDlg::FirmwareUpdater);
    ConnectSettingControls(widgets_, this,
                           {[this](device::SettingId id) { OnSwitchClicked(id); },
                            [this](device::SettingId id) { OnLevelScroll(id); },
                            [this](device::SettingId id) { OnLevelReleased(id); },
                            [this](device::SettingId id) { OnPresetChosen(id); }});
}

bool COstrelReridDiscoveryDlg::OnInitDialog()
{
    UpdateData(false);
    SetDeviceListEnabled(true);
    SetDeviceControlsEnabled(widgets_, false);

    StartDiscovery();

    widgets_.progressBar->hide();
    widgets_.progressBar->setRange(0, 100);
    widgets_.progressBar->setValue(0);

    SetUpSettingControls(widgets_);
    ShowLevel(device::SettingId::MicLevel);
    ShowLevel(device::SettingId::SpeakerLevel);
    UpdateData(false);

    setWindowIcon(icon_);
    widgets_.rescanButton->setFocus();
    return true;
}

// Only false does anything: it rewrites all five labels from their members, so a handler may
// change several texts and then call this once.
void COstrelReridDiscoveryDlg::UpdateData(bool saveAndValidate)
{
    if (saveAndValidate)
        return;
    const std::pair<QLabel*, const QString*> bound[] = {
        {widgets_.micLevelText, &MicLevelText_},
        {widgets_.firmwareVersionText, &FirmwareVersionText_},
        {widgets_.deviceNameText, &DeviceNameText_},
        {widgets_.statusText, &StatusText_},
        {widgets_.speakerLevelText, &SpeakerLevelText_},
    };
    for (const auto& [readOut, text] : bound)
        readOut->setText(*text);
}

void COstrelReridDiscoveryDlg::OnAbout()
{
    CAboutDlg about(icon_, this);
    about.exec();
}

// ---- Discovery -------------------------------------------------------------------------

void COstrelReridDiscoveryDlg::StartDiscovery() { discovery_.StartDiscovery(); }

void COstrelReridDiscoveryDlg::PollDiscovery() { discovery_.PollDiscovery(); }

void COstrelReridDiscoveryDlg::OnRescan()
{
    SetGroupTitle(QStringLiteral("Hardware Audio Configuration"));
    widgets_.deviceList->clear();
    discovery_.Rescan();
}

// Goes through UpdateData, so a new status line also brings any other bound text changed since the
// last copy onto its label.
void COstrelReridDiscoveryDlg::ReportStatus(const QString& text)
{
    StatusText_ = text;
    UpdateData(false);
}

void COstrelReridDiscoveryDlg::PassReached(discovery::PassStage stage)
{
    ReportStatus(PassStageText(stage));
}

void COstrelReridDiscoveryDlg::TraceStep(const discovery::DiscoveryStep& step)
{
    widgets_.discoveryTrace->setText(DiscoveryStepText(step));
}

void COstrelReridDiscoveryDlg::DiscoveryFailed(const control::Failure& failure)
{
    ReportStatus(DiscoveryFailedText(failure));
}

void COstrelReridDiscoveryDlg::RefreshDeviceList()
{
    // A list row is an index into the device table, so after a refill the index of the open
    // channel could stand for another device.
    ConnectedIndex_.MarkStale();
    {
        const QSignalBlocker quiet(widgets_.deviceList);
        widgets_.deviceList->clear();
        // Rows follow table order without sorting: with three devices, rows 0 to 2 are table
        // indexes 0 to 2, which is how SelectDevice looks them up.
        for (unsigned i = 0; i < deviceTable_.Count(); ++i)
            widgets_.deviceList->addItem(deviceTable_.AddressText(static_cast<int>(i)));
        widgets_.deviceList->setCurrentRow(-1);
    }
    ResetDeviceControls();
    DeviceNameText_.clear();
    UpdateData(false);
}

// Clears the level and version texts in their members only; both callers follow with
// UpdateData(false). The device name is left to them as well, since SelectDevice replaces it and
// RefreshDeviceList empties it.
void COstrelReridDiscoveryDlg::ResetDeviceControls()
{
    ResetSettingControls(widgets_);
    SetDeviceControlsEnabled(widgets_, false);
    FirmwareVersionText_.clear();
    MicLevelText_.clear();
    SpeakerLevelText_.clear();
}

// ---- Device connection and status ---------------------------------------------------------

void COstrelReridDiscoveryDlg::SelectDevice()
{
    // The native list cannot lose its selection to the user; a cleared selection is no choice.
    if (widgets_.deviceList->selectedItems().isEmpty())
        return;
    SelectedIndex_ = widgets_.deviceList->row(widgets_.deviceList->selectedItems().constFirst());
    SetDeviceListEnabled(true);
    ResetDeviceControls();
    if (SelectedIndex_ >= 0 && SelectedIndex_ <= 255)
        DeviceNameText_ = deviceTable_.HostName(SelectedIndex_);
    UpdateData(false);

    // A channel is opened only when the chosen row is not the one ConnectedIndex_ holds as open;
    // choosing that row again just asks for the status afresh.
    if (!ConnectedIndex_.IsOpenFor(SelectedIndex_)) {
        const QString address = deviceTable_.AddressText(SelectedIndex_);
        SetGroupTitle(QStringLiteral("Hardware Audio Configuration for ") + address);
        ReportStatus(QStringLiteral("Attempting to connect to device ") + address);
        const bool connected =
            device_.Connect({address.toStdString(), deviceTable_.HostOrderAddress(SelectedIndex_)})
                .has_value();
        ConnectedIndex_ = ChannelEntry::OpenFor(SelectedIndex_);
        if (!connected)
            return;
    }
    QueryDeviceStatus(SelectedIndex_);
}

// Takes the model, the setting values and the firmware version from one status reply. Without a
// reply it returns early, and the controls stay disabled as SelectDevice's reset left them.
void COstrelReridDiscoveryDlg::QueryDeviceStatus(int index)
{
    const QString address = deviceTable_.AddressText(index);
    const control::Result<control::DeviceStatus> status = device_.QueryStatus();
    if (!status)
        return;

    DeviceModel_ = status->modelCode;
    const device::Model model = device::ModelFromCode(status->modelCode);
    EnableControlsOf(widgets_, model);
    ReportStatus(QStringLiteral("Connected to device ") + address);
    ShowSettings(*status, model);
    FirmwareVersionText_ = QString::fromLatin1(status->firmwareVersion);
    UpdateData(false);
}

// Each setting the model has shows the status's value; the others keep the state that the
// selection's reset gave them.
void COstrelReridDiscoveryDlg::ShowSettings(const control::DeviceStatus& status,
                                            device::Model model)
{
    for (const device::SettingFacts& setting : device::Settings()) {
        if (!device::ModelHas(model, setting.id) || !widgets_.settingControls[size_t(setting.id)])
            continue;
        ShowSettingValue(widgets_, setting.id, device::ValueIn(status, setting.id));
        // The read-out shows where the slider ended up.
        if (setting.kind == device::ValueKind::Level)
            ShowLevel(setting.id);
    }
}

void COstrelReridDiscoveryDlg::IdentifyDevice()
{
    if (device_.Exchange(control::IdentifyFrame()))
        ReportStatus(QStringLiteral("Identify selected device via LED blink"));
}

// ---- Settings commands --------------------------------------------------------------------

void COstrelReridDiscoveryDlg::OnSwitchClicked(device::SettingId id)
{
    // The click has already toggled the box, so its state is the wanted one: a box that was off
    // reads true here, and after a failed exchange goes back to off.
    QCheckBox* box = widgets_.Control<QCheckBox>(id);
    const bool on = box->isChecked();
    if (!device_.Exchange(device::SettingFrame(id, on))) {
        // The box must not show a state the device never confirmed.
        box->setChecked(!on);
        return;
    }
    ReportStatus(QString::fromLatin1(SettingControlOf(id)->statusText) +
                 (on ? QStringLiteral("(enabled)") : QStringLiteral("(disabled)")));
}

void COstrelReridDiscoveryDlg::OnLevelScroll(device::SettingId id)
{
    const int level = ShowLevel(id);
    UpdateData(false);
    // A failure is on the status line already.
    (void)device_.Exchange(device::SettingFrame(id, level));
}

void COstrelReridDiscoveryDlg::OnLevelReleased(device::SettingId id)
{
    const int level = LevelOf(id);
    if (device_.Exchange(device::SettingFrame(id, level)))
        ReportStatus(QString::fromLatin1(SettingControlOf(id)->statusText));
}

void COstrelReridDiscoveryDlg::OnPresetChosen(device::SettingId id)
{
    const int index = widgets_.Control<QComboBox>(id)->currentIndex();
    const control::Bytes frame = device::SettingFrame(id, index);
    if (frame.empty())
        return;
    if (device_.Exchange(frame))
        ReportStatus(QString::fromStdString(PresetStatusText(id, index)));
}

// ---- Firmware update ------------------------------------------------------------------------

void COstrelReridDiscoveryDlg::FirmwareUpdater()
{
    // Before any status reply no code is known, and the file of an unknown code is offered.
    const int modelCode = DeviceModel_.value_or(kNoModelCode);
    const std::optional<QString> path = chooseFile_(FirmwareFilterForModel(modelCode));
    if (!path) {
        // Hiding a modal Qt dialog would end its loop: a repaint stands for the hide and show.
        repaint();
        return;
    }
    // The image is read before anything is disabled, so a file that fails to load leaves the
    // window as it was apart from the status line.
    auto loaded = firmware::LoadFirmwareImage(path->toStdString());
    if (!loaded) {
        ReportStatus(LoadFailureText(loaded.error()));
        return;
    }

    // Everything that could start another exchange.
    SetDeviceListEnabled(false);
    // Needed because the update serves window messages through ServeWaitingMessages: a click on an
    // enabled control would run its handler in the middle of the transfer.
    SetDeviceControlsEnabled(widgets_, false);
    ReportStatus(QStringLiteral("Initiating firmware update"));
    widgets_.progressBar->show();
    widgets_.progressBar->setRange(0, 100);
    widgets_.progressBar->setValue(0);
    StepProgress();

    // While this is set, done() only records the result; UpdateFirmware calls the hooks on this
    // object and must return before the dialog may end.
    updating_ = true;
    const firmware::UpdateResult result = device_.UpdateFirmware(*loaded, *this);
    updating_ = false;
    loaded->bytes.clear();
    loaded->bytes.shrink_to_fit();

    // Only the list and Rescan come back. The device's own controls stay disabled until a choice
    // in the list brings a status reply.
    SetDeviceListEnabled(true);
    widgets_.progressBar->hide();
    switch (result.ending) {
    case firmware::UpdateEnding::Success:
        widgets_.progressBar->setRange(0, 100);
        widgets_.progressBar->setValue(0);
        RefreshDeviceList();
        // The sleep holds up the window's own thread, so the success text comes a second later,
        // and repaint() then draws it without waiting for the event loop.
        QThread::msleep(1000);
        ReportStatus(QStringLiteral("Firmware update successful"));
        SetGroupTitle(QStringLiteral("Hardware Audio Configuration"));
        repaint();
        break;
    case firmware::UpdateEnding::Error: ReportStatus(UpdateFailureText(result.failedStep)); break;
    // Reported as the wait ran out, or as the client found itself without a channel.
    case firmware::UpdateEnding::TimeOut:
    case firmware::UpdateEnding::NotStarted: break;
    }
    // A close asked for during the update takes effect now. The optional tells a stored 0
    // (rejected) from no request, and it is emptied before the dialog ends.
    if (doneDuringUpdate_)
        QDialog::done(*std::exchange(doneDuringUpdate_, std::nullopt));
}

// Closing by the title bar or by Exit arrives here through QDialog's reject. During an update the
// dialog stays open and the result waits in doneDuringUpdate_, where a later request replaces an
// earlier one, until FirmwareUpdater acts on it.
void COstrelReridDiscoveryDlg::done(int result)
{
    if (updating_) {
        doneDuringUpdate_ = result;
        return;
    }
    QDialog::done(result);
}

void COstrelReridDiscoveryDlg::UpdateInProgress()
{
    ReportStatus(QString::fromLatin1(kUpdateInProgressText));
}

void COstrelReridDiscoveryDlg::StepProgress() { widgets_.progressBar->StepIt(); }

// Runs the pending events without waiting for new ones and returns true if there were some.
// Handlers can therefore run inside UpdateFirmware.
bool COstrelReridDiscoveryDlg::ServeWaitingMessages()
{
    return QAbstractEventDispatcher::instance()->processEvents(QEventLoop::AllEvents);
}

// Datagrams the device sends unasked (a reply that came after its wait timed out, a duplicate)
// are dropped as they arrive, in the same poll that serves the window messages.
void COstrelReridDiscoveryDlg::WatchChannel(int socket, std::function<void()> onReadable)
{
    // An earlier notifier is destroyed by the assignment. The new one fires as long as unread data
    // waits, so onReadable has to read the socket, which must stay open until StopWatchingChannel.
    channelWatch_ = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
    connect(channelWatch_.get(), &QSocketNotifier::activated, this, std::move(onReadable));
}

void COstrelReridDiscoveryDlg::StopWatchingChannel() { channelWatch_.reset(); }

// ---- Small helpers --------------------------------------------------------------------------

void COstrelReridDiscoveryDlg::SetDeviceListEnabled(bool enabled)
{
    widgets_.deviceList->setEnabled(enabled);
    widgets_.rescanButton->setEnabled(enabled);
}

int COstrelReridDiscoveryDlg::LevelOf(device::SettingId id) const
{
    // sliderPosition() follows the thumb during a drag even when value() is held back until
    // release.
    return LevelFromPosition(widgets_.Control<Trackbar>(id)->sliderPosition());
}

// Every id but MicLevel writes the speaker text, so only the two level settings may be passed. The
// label changes at the caller's next UpdateData(false).
int COstrelReridDiscoveryDlg::ShowLevel(device::SettingId id)
{
    const int level = LevelOf(id);
    (id == device::SettingId::MicLevel ? MicLevelText_ : SpeakerLevelText_) =
        QString::fromStdString(device::LevelText(level));
    return level;
}

void COstrelReridDiscoveryDlg::SetGroupTitle(const QString& title)
{
    widgets_.hardwareGroup->setTitle(title);
}

}  // namespace ostrel
