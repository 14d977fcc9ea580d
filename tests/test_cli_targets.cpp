// The devices named on kivoip's command line, looked up by a scripted lookup in place of the
// resolver: every name is looked up at once, and a device is handed on as soon as its own name
// and those before it are looked up, however long a later name takes.
#include "console/addresses.h"

#include <QTest>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using cli::Target;

namespace {

// Names starting with "slow" are held until released; every other argument is an address.
struct ScriptedLookups {
    std::mutex mutex;
    std::condition_variable changed;
    int slowUnderWay = 0;  // addresses are looked up at once, beside them or not
    int mostSlowAtOnce = 0;
    bool released = false;

    Target LookUp(const std::string& argument)
    {
        std::unique_lock lock(mutex);
        if (argument.starts_with("slow")) {
            mostSlowAtOnce = std::max(mostSlowAtOnce, ++slowUnderWay);
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
            --slowUnderWay;
            return {
                argument, std::nullopt, cli::Failure{cli::code::kBadAddress, "no such name"}, {}};
        }
        const std::string address = argument.starts_with("alias") ? "192.0.2.1" : argument;
        return {
            address, device::DeviceAddress{address, *device::ParseIpv4(address)}, std::nullopt, {}};
    }

    // A guard against a lookup that never comes, not a measure of time.
    bool WaitUntilSlowUnderWay(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30),
                                [&] { return slowUnderWay == count; });
    }

    void Release()
    {
        const std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

}  // namespace

class CliTargetsTest : public QObject {
    Q_OBJECT

private slots:
    void slowNamesAreLookedUpTogetherAndDelayNoDeviceBefore()
    {
        ScriptedLookups lookups;
        cli::Targets targets({"192.0.2.1", "slow-1", "slow-2", "slow-3", "slow-4", "192.0.2.2"},
                             [&](const std::string& argument) { return lookups.LookUp(argument); });
        // The first device is handed on while the four names are still being looked up.
        const Target first = targets.Await(0);
        QCOMPARE(first.shown, std::string("192.0.2.1"));
        QVERIFY(first.address && !first.failure);
        QVERIFY(lookups.WaitUntilSlowUnderWay(4));
        lookups.Release();
        for (size_t i = 1; i <= 4; ++i) {
            const Target slow = targets.Await(i);
            QVERIFY(!slow.address);
            QCOMPARE(slow.failure->code, std::string(cli::code::kBadAddress));
        }
        QCOMPARE(targets.Await(5).shown, std::string("192.0.2.2"));
        QCOMPARE(lookups.mostSlowAtOnce, 4);
    }

    // A device named again, by its address or by another name, fails where named again.
    void aDeviceNamedTwiceIsHandledWhereFirstNamed()
    {
        ScriptedLookups lookups;
        cli::Targets targets({"192.0.2.1", "alias", "192.0.2.2", "192.0.2.1"},
                             [&](const std::string& argument) { return lookups.LookUp(argument); });
        QVERIFY(targets.Await(0).address);
        for (const size_t again : {size_t(1), size_t(3)}) {
            const Target target = targets.Await(again);
            QVERIFY(!target.address);
            QCOMPARE(target.failure->code, std::string(cli::code::kDuplicate));
            QCOMPARE(target.failure->reason, "named more than once (as '" +
                                                 targets.Argument(again) +
                                                 "'); handled once, where first named");
        }
        QVERIFY(targets.Await(2).address);
    }
};

QTEST_GUILESS_MAIN(CliTargetsTest)
#include "test_cli_targets.moc"
