// The scripted DNS-SD back end of dnssd_fake.h. Single-threaded: the test and the code under test
// share one thread. Replies go out exactly as queued, more-coming flag included.

#include "dnssd_fake.h"

#include "daemon_answers.h"
#include "daemon_error.h"
#include "reply_signal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <variant>

namespace {

using Callback =
    std::variant<DNSServiceBrowseReply, DNSServiceResolveReply, DNSServiceGetAddrInfoReply>;
using Delivery = std::function<void(DNSServiceRef)>;

}  // namespace

// The object a DNSServiceRef points to. Start creates it and gives the same pointer to the caller
// and to the operation's record; DNSServiceRefDeallocate is what destroys it, along with any
// replies still queued.
struct DNSServiceOp {
    DNSServiceOp(size_t index, Callback callback, void* context)
        : index(index), callback(callback), context(context)
    {
    }
    // The address is the operation's identity for both the caller and the record, so a copy would
    // be a second object that neither knows.
    DNSServiceOp(const DNSServiceOp&) = delete;
    DNSServiceOp& operator=(const DNSServiceOp&) = delete;

    // Stays correct for the life of the object, because records are appended and never removed one
    // by one; only Reset clears them, after deallocating the live ones.
    const size_t index;  // into Operations()
    const Callback callback;
    void* const context;
    ReplySignal replies;
    // Each push goes with one Raise and each pop with one Lower; otherwise the descriptor would
    // stop telling whether a reply is waiting.
    std::deque<Delivery> queue;  // the replies' count is queue.size()
};

namespace {

struct State {
    std::vector<dnssd_fake::Operation> operations;
    // One error per kind at most: scripting a kind again before its next start replaces the
    // earlier error.
    std::map<dnssd_fake::Kind, DNSServiceErrorType> nextStartErrors;
};

State& TheState()
{
    static State instance;
    return instance;
}

// Common path of the three start calls. It records an operation only on success, so a failed start
// takes no index and leaves *sdRef null.
DNSServiceErrorType Start(DNSServiceRef* sdRef, dnssd_fake::Operation record, Callback callback,
                          void* context)
{
    // Checked before the scripted error is looked up, so a call with bad parameters does not use
    // that error up.
    if (!sdRef)
        return kDNSServiceErr_BadParam;
    *sdRef = nullptr;
    State& s = TheState();
    if (const auto scripted = s.nextStartErrors.find(record.kind);
        scripted != s.nextStartErrors.end()) {
        // Copied out first, as erase invalidates the iterator.
        const DNSServiceErrorType error = scripted->second;
        s.nextStartErrors.erase(scripted);
        return error;
    }
    // The size before push_back is the index the record will get: with two operations recorded,
    // the new one is 2.
    auto* op = new DNSServiceOp(s.operations.size(), callback, context);
    if (!op->replies.Valid()) {
        delete op;
        return kDNSServiceErr_NoMemory;
    }
    // The start calls pass a null ref in the record; it is filled in here, once the operation
    // exists.
    record.ref = op;
    s.operations.push_back(std::move(record));
    *sdRef = op;
    return kDNSServiceErr_NoError;
}

// The live operation at index `op` expecting callbacks of type Reply, or nullptr if it was
// deallocated (its replies are dropped, as the daemon's would be).
template <typename Reply> DNSServiceOp* LiveOperation(size_t op)
{
    // An index that was never started throws std::out_of_range.
    const dnssd_fake::Operation& record = TheState().operations.at(op);
    // Must come before any use of record.ref, which dangles once the operation is deallocated.
    if (record.deallocated)
        return nullptr;
    if (!std::holds_alternative<Reply>(record.ref->callback)) {
        throw std::logic_error("dnssd_fake: reply queued for an operation of another kind");
    }
    return record.ref;
}

void Enqueue(DNSServiceOp* op, Delivery delivery)
{
    op->queue.push_back(std::move(delivery));
    op->replies.Raise();
}

}  // namespace

namespace dnssd_fake {

void Reset()
{
    // Deallocating only sets a flag in the record and leaves the vector's size alone, so the loop
    // stays valid.
    for (Operation& record : TheState().operations) {
        if (!record.deallocated)
            DNSServiceRefDeallocate(record.ref);
    }
    // Comes last because DNSServiceRefDeallocate looks its record up by index. The next operation
    // started is 0 again.
    TheState() = State{};
}

// A later start may reallocate the vector, so references to single records should not be kept
// across one.
const std::vector<Operation>& Operations() { return TheState().operations; }

int LiveOperationCount()
{
    int live = 0;
    for (const Operation& record : TheState().operations)
        live += record.deallocated ? 0 : 1;
    return live;
}

void FailNextStart(Kind kind, DNSServiceErrorType error)
{
    TheState().nextStartErrors[kind] = error;
}

void QueueBrowseReply(size_t op, DNSServiceFlags flags, uint32_t interfaceIndex,
                      DNSServiceErrorType error, const std::string& name,
                      const std::string& regtype, const std::string& domain)
{
    DNSServiceOp* target = LiveOperation<DNSServiceBrowseReply>(op);
    if (!target)
        return;
    const auto callback = std::get<DNSServiceBrowseReply>(target->callback);
    void* const context = target->context;
    // Captures by value: the closure owns copies of the strings, so a reply can wait after the
    // arguments are gone. The pointers passed to the callback last only as long as the delivery.
    Enqueue(target, [=](DNSServiceRef ref) {
        callback(ref, flags, interfaceIndex, error, name.c_str(), regtype.c_str(), domain.c_str(),
                 context);
    });
}

void QueueResolveReply(size_t op, DNSServiceFlags flags, uint32_t interfaceIndex,
                       DNSServiceErrorType error, const std::string& fullname,
                       const std::string& hostTarget, uint16_t port)
{
    DNSServiceOp* target = LiveOperation<DNSServiceResolveReply>(op);
    if (!target)
        return;
    const auto callback = std::get<DNSServiceResolveReply>(target->callback);
    void* const context = target->context;
    Enqueue(target, [=](DNSServiceRef ref) {
        // An empty TXT record is one empty string, as DNS-SD sends it.
        static const unsigned char emptyTxt[1] = {0};
        // The port is taken in host order and sent in network order: 8080 (0x1F90) goes out as the
        // bytes 1F 90. The TXT length is 1, not 0.
        callback(ref, flags, interfaceIndex, error, fullname.c_str(), hostTarget.c_str(),
                 htons(port), sizeof emptyTxt, emptyTxt, context);
    });
}

void QueueAddrReply(size_t op, DNSServiceFlags flags, uint32_t interfaceIndex,
                    DNSServiceErrorType error, const std::string& hostname,
                    const std::string& address)
{
    DNSServiceOp* target = LiveOperation<DNSServiceGetAddrInfoReply>(op);
    if (!target)
        return;
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    const bool hasAddress = !address.empty();
    // Parsed while queueing, so a malformed address throws in the test's own call and queues
    // nothing. An empty one skips parsing and is delivered as a null address.
    if (hasAddress && inet_pton(AF_INET, address.c_str(), &ipv4.sin_addr) != 1) {
        throw std::invalid_argument("dnssd_fake: not a dotted IPv4 address: " + address);
    }
    const auto callback = std::get<DNSServiceGetAddrInfoReply>(target->callback);
    void* const context = target->context;
    Enqueue(target, [=](DNSServiceRef ref) {
        // Points into the closure's own copy of ipv4, so the callback must copy the address if it
        // needs it later.
        const auto* socketAddress = hasAddress ? reinterpret_cast<const sockaddr*>(&ipv4) : nullptr;
        callback(ref, flags, interfaceIndex, error, hostname.c_str(), socketAddress, 120, context);
    });
}

size_t PendingReplies(size_t op)
{
    const Operation& record = TheState().operations.at(op);
    return record.deallocated ? 0 : record.ref->queue.size();
}

}  // namespace dnssd_fake

extern "C" {

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context)
{
    // A null regtype could not become a std::string, so it is refused here; a null domain is
    // accepted and recorded as empty.
    if (!callBack || !regtype)
        return kDNSServiceErr_BadParam;
    return Start(sdRef,
                 {dnssd_fake::Kind::Browse, flags, interfaceIndex, "", regtype,
                  domain ? domain : "", 0, nullptr},
                 callBack, context);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context)
{
    if (!callBack || !name || !regtype)
        return kDNSServiceErr_BadParam;
    return Start(sdRef,
                 {dnssd_fake::Kind::Resolve, flags, interfaceIndex, name, regtype,
                  domain ? domain : "", 0, nullptr},
                 callBack, context);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context)
{
    if (!callBack || !hostname)
        return kDNSServiceErr_BadParam;
    // The record is filled by position, in the order of Operation's fields: hostname goes into
    // name, while regtype and domain stay empty.
    return Start(
        sdRef,
        {dnssd_fake::Kind::GetAddrInfo, flags, interfaceIndex, hostname, "", "", protocol, nullptr},
        callBack, context);
}

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    return sdRef ? sdRef->replies.Descriptor() : -1;
}

// As the Avahi back end: with nothing queued, kDNSServiceErr_NoError at once and no callback.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (!sdRef)
        return kDNSServiceErr_BadReference;
    if (sdRef->queue.empty())
        return kDNSServiceErr_NoError;
    // Moved out and popped before it runs, because the callback may destroy the operation and its
    // queue. A nested call from the callback would take the following reply.
    const Delivery delivery = std::move(sdRef->queue.front());
    sdRef->queue.pop_front();
    // Done while sdRef is certain to exist. With two replies queued, one remains counted and the
    // descriptor stays readable.
    sdRef->replies.Lower();
    delivery(sdRef);  // may deallocate sdRef
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (!sdRef)
        return;
    // Set before the delete, which ends access to index. The record keeps its stale ref, so this
    // flag is what tells readers not to follow it.
    TheState().operations.at(sdRef->index).deallocated = true;
    delete sdRef;
}

}  // extern "C"

namespace dnssd {

// The scripted daemon is always there, and answers.
std::string DaemonConnectProblem() { return {}; }

// It speaks as avahi-daemon's library does, so that a test's texts are the programs' own.
std::string DaemonErrorText(DNSServiceErrorType error)
{
    switch (error) {
    case kDNSServiceErr_Timeout: return "Timeout reached";
    case kDNSServiceErr_NoSuchRecord: return "Not found";
    case kDNSServiceErr_ServiceNotRunning: return "Daemon connection failed";
    default: return {};
    }
}

bool DaemonAnswers() { return true; }

}  // namespace dnssd
