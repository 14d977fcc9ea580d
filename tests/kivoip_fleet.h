// A simulated fleet on loopback, and firmware files, for the tests that run kivoip against it.
#pragma once

#include "sim/simulator.h"
#include "sim_devices.h"

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>

#include <vector>

namespace testrig {

// The devices, started; stopped when it goes.
struct Fleet {
    kivoip::sim::Fleet fleet;
    explicit Fleet(const std::vector<kivoip::sim::DeviceConfig>& devices)
    {
        for (const kivoip::sim::DeviceConfig& config : devices)
            fleet.Add(config);
        fleet.Start();
    }
    kivoip::sim::Device& operator[](size_t i) { return fleet.Device(i); }
};

inline QByteArray RandomImage(int size)
{
    QByteArray bytes(size, 0);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Writes the bytes to a file of that name in the directory; returns its path.
inline QString WriteFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QFile file(dir.filePath(name));
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return file.fileName();
}

}  // namespace testrig
