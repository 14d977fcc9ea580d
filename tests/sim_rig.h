// A dialog wired to a simulated fleet on loopback: the devices are put in the device table as
// discovery would, and the list is rebuilt.
#pragma once

#include "app/dialog_layout.h"
#include "app/main_dialog.h"
#include "app/widgets/list_box.h"
#include "app/widgets/progress_bar.h"
#include "app/widgets/trackbar.h"
#include "sim/simulator.h"
#include "sim_devices.h"
#include "window_controls.h"

#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QTest>

#include <vector>

namespace testrig {

namespace sim = kivoip::sim;

// A device as the window lists it: found under the host name kivo-<address>, with firmware 1.07
// unless a test sets another version.
inline SimDevice ListedDevice(const std::string& address, sim::Model model)
{
    return SimDevice(address, model).HostName("kivo-" + address).Version("1.07");
}

struct Rig {
    sim::Fleet fleet;
    ostrel::COstrelReridDiscoveryDlg dialog;

    explicit Rig(const std::vector<sim::DeviceConfig>& devices)
    {
        for (const sim::DeviceConfig& config : devices)
            fleet.Add(config);
        fleet.Start();
        for (const sim::DeviceConfig& config : devices)
            dialog.DeviceTable().AddDevice(QString::fromStdString(config.hostName) + ".local",
                                           QString::fromStdString(config.address));
        dialog.RefreshDeviceList();
    }

    QListWidget* List() const { return dialog.Widgets().deviceList; }
    QCheckBox* Check(int id) const { return ControlById<QCheckBox>(dialog, id); }
    QSlider* Slider(int id) const { return ControlById<QSlider>(dialog, id); }
    QComboBox* Combo(int id) const { return ControlById<QComboBox>(dialog, id); }
    QString Text(int id) const { return ControlById<QLabel>(dialog, id)->text(); }

    // A list entry chosen, as a click on another entry would.
    void Select(int row) { List()->setCurrentRow(row); }

    // The window shown and active, as the user sees it, for real input events.
    void Show()
    {
        if (dialog.isVisible())
            return;
        dialog.show();
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
    }
    // A user's click with the mouse on the middle of a list entry.
    void Click(int row, Qt::KeyboardModifiers modifiers = {})
    {
        Show();
        QListWidget* list = List();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers,
                          list->visualItemRect(list->item(row)).center());
    }
    // A key pressed in the list, which has the focus.
    void Key(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
    {
        Show();
        List()->setFocus();
        QTest::keyClick(List(), key, modifiers);
    }

    // Hex of every datagram the device received since the last call.
    QList<QByteArray> Received(size_t device = 0)
    {
        QList<QByteArray> out;
        const auto log = fleet.Device(device).Log();
        for (size_t i = seen_[device]; i < log.size(); ++i) {
            if (log[i].direction != sim::LogEntry::Direction::Received)
                continue;
            out << QByteArray(reinterpret_cast<const char*>(log[i].bytes.data()),
                              qsizetype(log[i].bytes.size()))
                       .toHex(' ')
                       .toUpper();
        }
        seen_[device] = log.size();
        return out;
    }
    // Peers ("address:port") the device heard from, in order.
    QStringList Peers(size_t device = 0)
    {
        QStringList out;
        for (const auto& entry : fleet.Device(device).Log())
            if (entry.direction == sim::LogEntry::Direction::Received &&
                !out.contains(QString::fromStdString(entry.peer)))
                out << QString::fromStdString(entry.peer);
        return out;
    }

private:
    std::map<size_t, size_t> seen_;
};

}  // namespace testrig
