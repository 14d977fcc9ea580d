// The DNS-SD client calls of dnssd.h over the DNS-SD that Windows has built in since Windows 10
// 1809 (DnsServiceBrowse and DnsServiceResolve of windns.h, in dnsapi.dll).
//
// Those calls are loaded at run time, so that a program linking this back end still starts on a
// Windows without them: every operation then fails with kDNSServiceErr_ServiceNotRunning and
// DaemonConnectProblem() says why. Windows runs the callbacks on threads of its own; they only
// queue replies. Each operation owns a thread signal (control/platform.h) raised once per queued
// reply, which is what DNSServiceRefSockFD hands out to be waited on; DNSServiceProcessResult
// takes one reply on the caller's thread and runs the callback with no lock held.
//
// - Browse answers come from the PTR records' targets (windns_names.h): a TTL of 0 is a service
//   gone. They carry interface 0: Windows does not tell the interface of a browse answer.
// - Resolve is one-shot. The instance it gives carries the host's IPv4 address; a GetAddrInfo
//   for that host answers from it at once, any other host is asked with DnsQuery_W on a thread.
// - Untested on a real Windows: Wine does not implement these calls, and the names' conversions
//   alone are tested (tests/test_dnssd_windns_names.cpp).

#include "daemon_answers.h"
#include "daemon_error.h"
#include "dnssd.h"
#include "reply_signal.h"
#include "windns_names.h"

#include "control/platform.h"

#include <winsock2.h>

#include <windns.h>
#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace dnssd::windns;

constexpr DNSServiceFlags kNone = 0;
constexpr DNSServiceFlags kAdd = kDNSServiceFlagsAdd;
constexpr DNSServiceFlags kMoreComing = kDNSServiceFlagsMoreComing;
// DNS_REQUEST_PENDING, which mingw-w64's windns.h does not define: the operation has started.
constexpr DNS_STATUS kRequestPending = 9506;

// The calls of dnsapi.dll, when this Windows has them.
struct DnsCalls {
    decltype(&::DnsServiceBrowse) browse = nullptr;
    decltype(&::DnsServiceBrowseCancel) browseCancel = nullptr;
    decltype(&::DnsServiceResolve) resolve = nullptr;
    decltype(&::DnsServiceResolveCancel) resolveCancel = nullptr;
    decltype(&::DnsServiceFreeInstance) freeInstance = nullptr;
    decltype(&::DnsQuery_W) query = nullptr;
    decltype(&::DnsFree) free = nullptr;

    bool Complete() const
    {
        return browse && browseCancel && resolve && resolveCancel && freeInstance && query && free;
    }
};

template <typename Call> void Load(HMODULE library, const char* name, Call& call)
{
    call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

const DnsCalls& Calls()
{
    static const DnsCalls calls = [] {
        DnsCalls loaded;
        const HMODULE library = LoadLibraryW(L"dnsapi.dll");
        if (!library)
            return loaded;
        Load(library, "DnsServiceBrowse", loaded.browse);
        Load(library, "DnsServiceBrowseCancel", loaded.browseCancel);
        Load(library, "DnsServiceResolve", loaded.resolve);
        Load(library, "DnsServiceResolveCancel", loaded.resolveCancel);
        Load(library, "DnsServiceFreeInstance", loaded.freeInstance);
        Load(library, "DnsQuery_W", loaded.query);
        Load(library, "DnsFree", loaded.free);
        return loaded;
    }();
    return calls;
}

std::u16string Copy16(const wchar_t* text)
{
    std::u16string copy;
    for (; text && *text; ++text)
        copy += char16_t(*text);
    return copy;
}

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// IPv4 addresses that resolves have given, by host name as dnssd.h spells it.
std::mutex knownAddressesLock;
std::map<std::string, IP4_ADDRESS> knownAddresses;

DNSServiceErrorType ErrorOf(DWORD status)
{
    switch (status) {
    case ERROR_SUCCESS: return kDNSServiceErr_NoError;
    case ERROR_TIMEOUT: return kDNSServiceErr_Timeout;
    case DNS_ERROR_RCODE_NAME_ERROR:
    case DNS_INFO_NO_RECORDS: return kDNSServiceErr_NoSuchRecord;
    default: return kDNSServiceErr_Unknown;
    }
}

}  // namespace

// What the Windows threads and the operation share: the replies queued, and whether the
// operation is still there to take them.
struct ReplyQueue {
    using Delivery = std::function<void(DNSServiceRef, DNSServiceFlags moreComing)>;
    std::mutex lock;
    std::deque<Delivery> deliveries;
    ReplySignal signal;

    void Push(Delivery delivery)
    {
        const std::lock_guard guard(lock);
        deliveries.push_back(std::move(delivery));
        signal.Raise();
    }
};

struct DNSServiceOp {
    enum class Kind { Browse, Resolve, GetAddrInfo } kind;
    std::shared_ptr<ReplyQueue> queue = std::make_shared<ReplyQueue>();
    std::wstring queryName;  // Windows reads it while the operation runs
    DNS_SERVICE_CANCEL cancel{};
    bool pending = false;  // Windows may still call back: cancel it on deallocation
    void* context = nullptr;
    DNSServiceBrowseReply browseReply = nullptr;
    DNSServiceResolveReply resolveReply = nullptr;
    DNSServiceGetAddrInfoReply addressReply = nullptr;
};

namespace {

// The context Windows is given: the queue, kept alive until Windows calls back for the last time.
using CallbackContext = std::shared_ptr<ReplyQueue>;

VOID WINAPI OnBrowse(DWORD status, PVOID context, PDNS_RECORD records)
{
    auto* queue = static_cast<CallbackContext*>(context);
    if (status == ERROR_CANCELLED) {
        delete queue;
        return;
    }
    if (status != ERROR_SUCCESS) {
        (*queue)->Push([error = ErrorOf(status)](DNSServiceRef ref, DNSServiceFlags) {
            ref->browseReply(ref, 0, 0, error, "", "", "", ref->context);
        });
        return;
    }
    for (auto* record = reinterpret_cast<DNS_RECORDW*>(records); record; record = record->pNext) {
        if (record->wType != DNS_TYPE_PTR)
            continue;
        const auto answer = BrowseAnswerOf(Copy16(record->Data.PTR.pNameHost), record->dwTtl);
        if (!answer)
            continue;
        (*queue)->Push([answer = *answer](DNSServiceRef ref, DNSServiceFlags moreComing) {
            ref->browseReply(ref, moreComing | (answer.added ? kAdd : kNone), 0,
                             kDNSServiceErr_NoError, answer.name.c_str(), answer.type.c_str(),
                             answer.domain.c_str(), ref->context);
        });
    }
    Calls().free(records, DnsFreeRecordList);
}

VOID WINAPI OnResolve(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance)
{
    const std::unique_ptr<CallbackContext> queue(static_cast<CallbackContext*>(context));
    if (status == ERROR_CANCELLED)
        return;
    if (status != ERROR_SUCCESS || !instance) {
        (*queue)->Push([error = ErrorOf(status)](DNSServiceRef ref, DNSServiceFlags) {
            ref->resolveReply(ref, 0, 0,
                              error == kDNSServiceErr_NoError ? kDNSServiceErr_Unknown : error, "",
                              "", 0, 0, nullptr, ref->context);
        });
        return;
    }
    const std::string fullName = Utf8(Copy16(instance->pszInstanceName));
    const std::string host = HostTarget(Copy16(instance->pszHostName));
    if (instance->ip4Address) {
        const std::lock_guard guard(knownAddressesLock);
        knownAddresses[host] = *instance->ip4Address;
    }
    (*queue)->Push([fullName, host, port = htons(instance->wPort),
                    interfaceIndex = instance->dwInterfaceIndex](DNSServiceRef ref,
                                                                 DNSServiceFlags moreComing) {
        ref->resolveReply(ref, moreComing, interfaceIndex, kDNSServiceErr_NoError, fullName.c_str(),
                          host.c_str(), port, 0, nullptr, ref->context);
    });
    Calls().freeInstance(instance);
}

ReplyQueue::Delivery AddressDelivery(std::string host, std::optional<IP4_ADDRESS> address,
                                     DNSServiceErrorType error)
{
    return [host = std::move(host), address, error](DNSServiceRef ref, DNSServiceFlags moreComing) {
        sockaddr_in ipv4{};
        ipv4.sin_family = AF_INET;
        if (address)
            ipv4.sin_addr.s_addr = *address;
        ref->addressReply(ref, moreComing | (address ? kAdd : kNone), 0, error, host.c_str(),
                          address ? reinterpret_cast<const sockaddr*>(&ipv4) : nullptr, 120,
                          ref->context);
    };
}

DNSServiceErrorType Start(DNSServiceRef* sdRef, std::unique_ptr<DNSServiceOp> op)
{
    if (!op->queue->signal.Valid())
        return kDNSServiceErr_NoMemory;
    *sdRef = op.release();
    return kDNSServiceErr_NoError;
}

}  // namespace

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                     const char* regtype, const char* domain,
                                     DNSServiceBrowseReply callBack, void* context)
{
    if (!sdRef || !regtype || !callBack)
        return kDNSServiceErr_BadParam;
    if (!Calls().Complete())
        return kDNSServiceErr_ServiceNotRunning;
    auto op = std::make_unique<DNSServiceOp>();
    op->kind = DNSServiceOp::Kind::Browse;
    op->browseReply = callBack;
    op->context = context;
    op->queryName = Wide(BrowseQueryName(regtype, domain ? domain : ""));
    DNS_SERVICE_BROWSE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = interfaceIndex;
    request.QueryName = op->queryName.c_str();
    request.pBrowseCallback = OnBrowse;
    auto* callbackContext = new CallbackContext(op->queue);
    request.pQueryContext = callbackContext;
    if (Calls().browse(&request, &op->cancel) != kRequestPending) {
        delete callbackContext;
        return kDNSServiceErr_Unknown;
    }
    op->pending = true;
    return Start(sdRef, std::move(op));
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context)
{
    if (!sdRef || !name || !regtype || !callBack)
        return kDNSServiceErr_BadParam;
    if (!Calls().Complete())
        return kDNSServiceErr_ServiceNotRunning;
    auto op = std::make_unique<DNSServiceOp>();
    op->kind = DNSServiceOp::Kind::Resolve;
    op->resolveReply = callBack;
    op->context = context;
    op->queryName = Wide(InstanceQueryName(name, regtype, domain ? domain : ""));
    DNS_SERVICE_RESOLVE_REQUEST request{};
    request.Version = DNS_QUERY_REQUEST_VERSION1;
    request.InterfaceIndex = interfaceIndex;
    request.QueryName = op->queryName.data();
    request.pResolveCompletionCallback = OnResolve;
    auto* callbackContext = new CallbackContext(op->queue);
    request.pQueryContext = callbackContext;
    if (Calls().resolve(&request, &op->cancel) != kRequestPending) {
        delete callbackContext;
        return kDNSServiceErr_Unknown;
    }
    op->pending = true;
    return Start(sdRef, std::move(op));
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags, uint32_t,
                                          DNSServiceProtocol protocol, const char* hostname,
                                          DNSServiceGetAddrInfoReply callBack, void* context)
{
    if (!sdRef || !hostname || !callBack || !(protocol & kDNSServiceProtocol_IPv4))
        return kDNSServiceErr_BadParam;
    if (!Calls().Complete())
        return kDNSServiceErr_ServiceNotRunning;
    auto op = std::make_unique<DNSServiceOp>();
    op->kind = DNSServiceOp::Kind::GetAddrInfo;
    op->addressReply = callBack;
    op->context = context;
    std::string host = hostname;
    if (!host.empty() && host.back() != '.')
        host += '.';
    std::optional<IP4_ADDRESS> known;
    {
        const std::lock_guard guard(knownAddressesLock);
        if (const auto found = knownAddresses.find(host); found != knownAddresses.end())
            known = found->second;
    }
    if (known) {
        op->queue->Push(AddressDelivery(host, known, kDNSServiceErr_NoError));
    } else {
        std::thread([queue = op->queue, host, name = Wide(Utf16(hostname))] {
            PDNS_RECORD records = nullptr;
            const DNS_STATUS status = Calls().query(name.c_str(), DNS_TYPE_A, DNS_QUERY_STANDARD,
                                                    nullptr, &records, nullptr);
            std::optional<IP4_ADDRESS> address;
            for (auto* record = reinterpret_cast<DNS_RECORDW*>(records); record && !address;
                 record = record->pNext)
                if (record->wType == DNS_TYPE_A)
                    address = record->Data.A.IpAddress;
            if (records)
                Calls().free(records, DnsFreeRecordList);
            const DNSServiceErrorType error = address ? kDNSServiceErr_NoError
                                              : status == ERROR_SUCCESS
                                                  ? kDNSServiceErr_NoSuchRecord
                                                  : ErrorOf(status);
            queue->Push(AddressDelivery(host, address, error));
        }).detach();
    }
    return Start(sdRef, std::move(op));
}

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    return sdRef ? sdRef->queue->signal.Descriptor() : control::kNoSocket;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (!sdRef)
        return kDNSServiceErr_BadReference;
    ReplyQueue::Delivery delivery;
    DNSServiceFlags moreComing = 0;
    {
        const std::lock_guard guard(sdRef->queue->lock);
        if (sdRef->queue->deliveries.empty())
            return kDNSServiceErr_NoError;
        delivery = std::move(sdRef->queue->deliveries.front());
        sdRef->queue->deliveries.pop_front();
        sdRef->queue->signal.Lower();
        moreComing = sdRef->queue->deliveries.empty() ? kNone : kMoreComing;
    }
    delivery(sdRef, moreComing);  // may deallocate sdRef
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (!sdRef)
        return;
    // Windows calls back once more with ERROR_CANCELLED, which lets the queue go.
    if (sdRef->pending && sdRef->kind == DNSServiceOp::Kind::Browse)
        Calls().browseCancel(&sdRef->cancel);
    else if (sdRef->pending && sdRef->kind == DNSServiceOp::Kind::Resolve)
        Calls().resolveCancel(&sdRef->cancel);
    delete sdRef;
}

}  // extern "C"

namespace dnssd {

std::string DaemonConnectProblem()
{
    return Calls().Complete() ? std::string()
                              : "this Windows has no DNS-SD calls (DnsServiceBrowse of dnsapi.dll, "
                                "Windows 10 1809 or later)";
}

std::string DaemonErrorText(DNSServiceErrorType error)
{
    switch (error) {
    case kDNSServiceErr_Timeout: return control::SystemErrorText(ERROR_TIMEOUT);
    case kDNSServiceErr_NoSuchRecord: return control::SystemErrorText(DNS_ERROR_RCODE_NAME_ERROR);
    case kDNSServiceErr_ServiceNotRunning: return DaemonConnectProblem();
    default: return {};
    }
}

bool DaemonAnswers() { return Calls().Complete(); }

}  // namespace dnssd
