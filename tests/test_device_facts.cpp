// The table of device facts against the simulated device, which knows the protocol on its own:
// each setting, on each model, set to its lowest, a middle and its highest value by the frame the
// table makes, reads back from the status where the table says; a value out of range makes no
// frame.
#include "device/device_client.h"
#include "device/device_facts.h"
#include "sim/simulator.h"
#include "sim_devices.h"

#include <QTest>

#include <arpa/inet.h>

namespace sim = kivoip::sim;
using device::SettingId;

class DeviceFactsTest : public QObject {
    Q_OBJECT
private slots:
    void everySettingReadsBackAsSent_data();
    void everySettingReadsBackAsSent();
    void valuesOutOfRangeMakeNoFrame();
    void modelCodes();
    void firmwareFileNames_data();
    void firmwareFileNames();
};

void DeviceFactsTest::everySettingReadsBackAsSent_data()
{
    QTest::addColumn<int>("model");
    QTest::addColumn<int>("setting");
    for (const auto& [model, simModel] :
         {std::pair{device::Model::Overvox, sim::Model::Overvox},
          std::pair{device::Model::OvervoxAmp, sim::Model::OvervoxAmp},
          std::pair{device::Model::Flatvox, sim::Model::Flatvox}})
        for (const device::SettingFacts& facts : device::Settings())
            if (device::ModelHas(model, facts.id))
                QTest::addRow("%s, setting %d", device::ModelName(model), int(facts.id))
                    << int(simModel) << int(facts.id);
}

void DeviceFactsTest::everySettingReadsBackAsSent()
{
    QFETCH(int, model);
    QFETCH(int, setting);
    const SettingId id = SettingId(setting);
    const std::string address = "127.0.11.1";
    sim::Fleet fleet;
    fleet.Add(testrig::SimDevice(address, sim::Model(model)));
    fleet.Start();
    device::DeviceClient client;
    QVERIFY(client.Connect({address, *device::ParseIpv4(address)}));
    const int low = device::MinValue(id), high = device::MaxValue(id);
    for (int value : {low, (low + high) / 2, high, low}) {
        QVERIFY(client.Exchange(device::SettingFrame(id, value)));
        const auto status = client.QueryStatus();
        QVERIFY2(status, qPrintable(QString::number(status ? 0 : int(status.error().kind))));
        QCOMPARE(status->modelCode, model);
        QCOMPARE(device::ValueIn(*status, id), value);
    }
    QCOMPARE(fleet.Device(0).Counters().rejected, uint64_t(0));
}

void DeviceFactsTest::valuesOutOfRangeMakeNoFrame()
{
    for (const device::SettingFacts& facts : device::Settings()) {
        QVERIFY(device::SettingFrame(facts.id, device::MinValue(facts.id) - 1).empty());
        QVERIFY(device::SettingFrame(facts.id, device::MaxValue(facts.id) + 1).empty());
    }
    QCOMPARE(device::MinValue(SettingId::MicLevel), -96);
    QCOMPARE(device::MaxValue(SettingId::MicLevel), 6);
    QCOMPARE(device::LevelText(-20), std::string("-20 dB"));
    QCOMPARE(device::MaxValue(SettingId::MicPreset), 3);
    QCOMPARE(device::MaxValue(SettingId::SpeakerPreset), 4);
    // A preset is named only within its list, and only a preset setting has names.
    for (const device::SettingFacts& facts : device::Settings()) {
        const bool preset = facts.kind == device::ValueKind::Preset;
        QCOMPARE(device::PresetName(facts.id, 0) != nullptr, preset);
        QVERIFY(!device::PresetName(facts.id, -1));
        QVERIFY(!device::PresetName(facts.id, device::MaxValue(facts.id) + 1));
    }
    QCOMPARE(device::PresetName(SettingId::SpeakerPreset, 0), "Flat");
}

// The codes the models report; the window shows any other code as an Overvox, while kivoip knows
// it as no model at all.
void DeviceFactsTest::modelCodes()
{
    using device::Model;
    QCOMPARE(device::ModelFromCode(8), Model::Overvox);
    QCOMPARE(device::ModelFromCode(9), Model::Flatvox);
    QCOMPARE(device::ModelFromCode(10), Model::OvervoxAmp);
    QCOMPARE(device::ModelFromCode(-1), Model::Overvox);
    for (int code : {8, 9, 10})
        QCOMPARE(device::ModelCode(*device::KnownModel(code)), code);
    for (int code : {-1, 0, 11, 255})
        QVERIFY(!device::KnownModel(code));
    QCOMPARE(device::FactsOf(Model::OvervoxAmp).loaderFilePattern, "KivoIP Overvox_AMP D*.ldr");
}

// The one rule for a model's firmware file names, the window's file dialog's and kivoip's.
void DeviceFactsTest::firmwareFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("model");  // the model whose file it is; -1 for none
    using device::Model;
    QTest::newRow("Overvox") << "KivoIP Overvox D1.08.ldr" << int(Model::Overvox);
    QTest::newRow("Overvox_AMP") << "KivoIP Overvox_AMP D2.ldr" << int(Model::OvervoxAmp);
    QTest::newRow("Flatvox") << "KivoIP Flatvox D1.ldr" << int(Model::Flatvox);
    QTest::newRow("nothing for the star") << "KivoIP Flatvox D.ldr" << int(Model::Flatvox);
    QTest::newRow("another case") << "kivoip flatvox d1.ldr" << -1;
    QTest::newRow("a longer extension") << "KivoIP Flatvox D1.ldr.bak" << -1;
    QTest::newRow("no prefix") << "Flatvox D1.ldr" << -1;
    QTest::newRow("blank missing") << "KivoIP Overvox_AMPD1.ldr" << -1;
}

void DeviceFactsTest::firmwareFileNames()
{
    QFETCH(QString, name);
    QFETCH(int, model);
    for (const device::ModelFacts& facts : device::Models())
        QVERIFY2(device::IsFirmwareFileOf(facts.model, name.toStdString()) ==
                     (int(facts.model) == model),
                 facts.name);
}

QTEST_GUILESS_MAIN(DeviceFactsTest)
#include "test_device_facts.moc"
