// The main window: every control of the tool, the members the handlers share, and the handlers.
#pragma once

#include "channel_entry.h"
#include "device_controls.h"
#include "discovery_source.h"
#include "firmware_file_chooser.h"
#include "main_window_widgets.h"

#include "device/device_client.h"
#include "discovery/device_table.h"
#include "discovery/discovery_engine.h"
#include "firmware/firmware_update.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QMenuBar;
class QSocketNotifier;

namespace ostrel {

class COstrelReridDiscoveryDlg : public QDialog,
                                 private discovery::DiscoveryEvents,
                                 private firmware::UpdateHooks,
                                 private device::SocketWatcher {
    Q_OBJECT
public:
    explicit COstrelReridDiscoveryDlg(QWidget* parent = nullptr);
    ~COstrelReridDiscoveryDlg() override;

    const MainWindowWidgets& Widgets() const { return widgets_; }
    const MenuCommands& Menu() const { return menu_; }
    QMenuBar* MenuBar() const { return menuBar_; }

    // The file dialog, replaceable so that tests and benchmarks can give a path instead.
    void SetFirmwareFileChooser(FirmwareFileChooser chooser) { chooseFile_ = std::move(chooser); }

    discovery::DeviceTable& DeviceTable() { return deviceTable_; }
    bool DiscoveryTimerActive() const { return discoverySource_.TimerActive(); }
    size_t DiscoveryOperationCount() const { return discovery_.RegisteredCount(); }
    // How many times discovery has been polled, by the timer or by a waiting reply.
    uint64_t DiscoveryPollCount() const { return discovery_.PollCount(); }
    // The model code of the latest status reply; none before the first.
    std::optional<int> DeviceModel() const { return DeviceModel_; }
    ChannelEntry ConnectedIndex() const { return ConnectedIndex_; }
    const QString& StatusText() const { return StatusText_; }
    // The client of the selected device; tests shorten its waits.
    device::DeviceClient& DeviceClient() { return device_; }

    // Copies the five bound texts into their controls (the only direction used).
    void UpdateData(bool saveAndValidate);

    // Handlers, public so the command-line and test harnesses can drive them as a click would.
    void StartDiscovery();
    void PollDiscovery();
    void OnRescan();
    void SelectDevice();
    void IdentifyDevice();
    void FirmwareUpdater();
    void RefreshDeviceList() override;

protected:
    // Closing during a firmware update waits for the update's ending, as the native modal loop
    // ends only once the running handler returns.
    void done(int result) override;

private:
    void CreateControls();
    void CreateMenu();
    bool OnInitDialog();
    void ResetDeviceControls();
    void QueryDeviceStatus(int index);
    void ShowSettings(const control::DeviceStatus& status, device::Model model);
    void OnSwitchClicked(device::SettingId id);
    void OnLevelScroll(device::SettingId id);
    void OnLevelReleased(device::SettingId id);
    void OnPresetChosen(device::SettingId id);
    void OnAbout();

    // The device list and Rescan.
    void SetDeviceListEnabled(bool enabled);
    // The level a slider shows, and that level as its bound read-out text.
    int LevelOf(device::SettingId id) const;
    int ShowLevel(device::SettingId id);
    void SetGroupTitle(const QString& title);

    // DiscoveryEvents
    void PassReached(discovery::PassStage stage) override;
    void TraceStep(const discovery::DiscoveryStep& step) override;
    void DiscoveryFailed(const control::Failure& failure) override;
    // The status line.
    void ReportStatus(const QString& text);
    // UpdateHooks
    void UpdateInProgress() override;
    void StepProgress() override;
    bool ServeWaitingMessages() override;
    // SocketWatcher
    void WatchChannel(int socket, std::function<void()> onReadable) override;
    void StopWatchingChannel() override;

    QIcon icon_;
    MainWindowWidgets widgets_;
    MenuCommands menu_;
    QMenuBar* menuBar_ = nullptr;
    QWidget* client_ = nullptr;  // the client area below the menu bar

    // Shared members, as the handlers name them.
    QString MicLevelText_;
    QString FirmwareVersionText_;
    QString DeviceNameText_;
    QString StatusText_;
    ChannelEntry ConnectedIndex_;
    int SelectedIndex_ = 0;
    std::optional<int> DeviceModel_;
    QString SpeakerLevelText_;

    discovery::DeviceTable deviceTable_;
    // Declared before the engine, which releases its sockets when it goes.
    WindowDiscoverySource discoverySource_;
    discovery::DiscoveryEngine discovery_;
    // Drops what the device sends unasked while the window messages are served; declared
    // before the client, which stops it before closing the socket.
    std::unique_ptr<QSocketNotifier> channelWatch_;
    device::DeviceClient device_;
    FirmwareFileChooser chooseFile_;
    bool updating_ = false;
    std::optional<int> doneDuringUpdate_;
};

}  // namespace ostrel
