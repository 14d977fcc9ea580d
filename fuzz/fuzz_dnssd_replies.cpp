// DNS-SD replies with hostile names through the discovery engine and the scripted back end:
// 63-byte labels, backslashes, dots, invalid UTF-8, format text, empty and very long names,
// any flags and error codes, replies for operations already ended.
//
// Input: a script of records. Each record: operation selector, flags, error selector, interface
// selector, then three length-prefixed strings (length 0xFF: the string is the next byte
// repeated 5,000 times), and for an address reply four address bytes. Every record is followed
// by one tick of the engine when the flags byte's high bit is set; a few ticks end the script.
#include "discovery/discovery_engine.h"
#include "dnssd/dnssd_fake.h"

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fail(const char* what)
{
    std::fprintf(stderr, "fuzz_dnssd_replies: %s\n", what);
    std::abort();
}

class Host : public discovery::DiscoveryEvents, public discovery::DiscoveryEventSource {
public:
    void PassReached(discovery::PassStage) override {}
    void TraceStep(const discovery::DiscoveryStep& step) override
    {
        last = step.name + step.detail;
    }
    void StartDiscoveryTimer() override {}
    void StopDiscoveryTimer() override {}
    void RefreshDeviceList() override {}
    QString last;
};

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool empty() const { return pos >= size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    std::string text()
    {
        const uint8_t length = byte();
        if (length == 0xFF)
            return std::string(5000, char(byte()));
        std::string out;
        for (uint8_t i = 0; i < length && !empty(); ++i)
            out += char(byte());
        return out;
    }
};

constexpr DNSServiceErrorType kErrors[] = {
    kDNSServiceErr_NoError,    kDNSServiceErr_Unknown,
    kDNSServiceErr_NoSuchName, kDNSServiceErr_NoSuchRecord,
    kDNSServiceErr_Timeout,    kDNSServiceErr_ServiceNotRunning,
    kDNSServiceErr_BadState,   -1};

void CheckBookkeeping(const discovery::DiscoveryEngine& engine)
{
    // Every live operation is one the engine polls, and the other way round: nothing leaks,
    // nothing is polled after it was ended.
    if (size_t(dnssd_fake::LiveOperationCount()) != engine.RegisteredCount())
        Fail("live DNS-SD operations and the engine's registry disagree");
    for (const dnssd_fake::Operation& op : dnssd_fake::Operations())
        if (op.deallocated == engine.IsRegistered(op.ref) && !op.deallocated)
            Fail("a live operation is not registered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const uint32_t loopback = if_nametoindex("lo");
    dnssd_fake::Reset();
    {
        discovery::DeviceTable table;
        Host host;
        discovery::DiscoveryEngine engine(table, host, host);
        engine.StartDiscovery();
        Reader in{data, size};
        int records = 0;
        while (!in.empty() && records++ < 200) {
            const auto& ops = dnssd_fake::Operations();
            const uint8_t selector = in.byte();
            if (selector == 0xFF) {
                engine.Rescan();
                continue;
            }
            const size_t op = selector % ops.size();
            const uint8_t flagBits = in.byte();
            const DNSServiceFlags flags = (flagBits & 1 ? kDNSServiceFlagsMoreComing : 0) |
                                          (flagBits & 2 ? kDNSServiceFlagsAdd : 0) |
                                          (flagBits & 4 ? kDNSServiceFlagsTimeout : 0);
            const DNSServiceErrorType error = kErrors[in.byte() % std::size(kErrors)];
            const uint8_t interfaceSelector = in.byte();
            const uint32_t interfaceIndex = interfaceSelector < 200 ? loopback : interfaceSelector;
            const std::string a = in.text(), b = in.text(), c = in.text();
            switch (ops[op].kind) {
            case dnssd_fake::Kind::Browse:
                dnssd_fake::QueueBrowseReply(op, flags, interfaceIndex, error, a, b, c);
                break;
            case dnssd_fake::Kind::Resolve:
                dnssd_fake::QueueResolveReply(op, flags, interfaceIndex, error, a, b,
                                              uint16_t(c.size()));
                break;
            case dnssd_fake::Kind::GetAddrInfo: {
                std::string address;
                if (!(flagBits & 8)) {
                    address = std::to_string(in.byte());
                    for (int i = 0; i < 3; ++i)
                        address += "." + std::to_string(in.byte());
                }
                dnssd_fake::QueueAddrReply(op, flags, interfaceIndex, error, a, address);
                break;
            }
            }
            if (flagBits & 0x80) {
                engine.PollDiscovery();
                CheckBookkeeping(engine);
            }
        }
        for (int tick = 0; tick < 4; ++tick) {
            engine.PollDiscovery();
            CheckBookkeeping(engine);
        }
        if (table.Count() > discovery::DeviceTable::kCapacity)
            Fail("the device table overflowed");
        for (unsigned i = 0; i < table.Count(); ++i)
            (void)table.HostName(int(i)).toUtf8();
    }
    // The engine ended everything it had started.
    if (dnssd_fake::LiveOperationCount() != 0)
        Fail("operations left live after the engine was destroyed");
    dnssd_fake::Reset();
    return 0;
}
