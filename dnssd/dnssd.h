// The subset of the standard DNS-SD client interface that discovery uses, declared from the
// public API. On Linux it is implemented over libavahi-client (dnssd_avahi.cpp), on Windows over
// the DNS-SD calls of windns.h (dnssd_windows.cpp); on macOS the platform's own DNS-SD library
// provides these calls and this header maps onto it.
#pragma once

#include "control/platform.h"

#include <cstdint>

// Used only through pointers here, which spares this header the socket headers.
struct sockaddr;

extern "C" {

// One running operation. A starting call fills it in, and it stays valid until
// DNSServiceRefDeallocate().
typedef struct DNSServiceOp* DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;
typedef control::SocketHandle dnssd_sock_t;  // a SOCKET on Windows

// Bits to be tested one by one: a browse reply with 0x3 announces an instance and says that more
// replies follow.
enum : DNSServiceFlags {
    kDNSServiceFlagsMoreComing = 0x1,
    kDNSServiceFlagsAdd = 0x2,
    // Given to a call, where the two above come with replies. ServiceWatch sets it on address
    // lookups, so that a host that never answers ends in an error and frees its slot.
    kDNSServiceFlagsTimeout = 0x10000,
};

enum : DNSServiceProtocol {
    kDNSServiceProtocol_IPv4 = 0x01,
    kDNSServiceProtocol_IPv6 = 0x02,
};

// Discovery gives Timeout, NoSuchRecord and ServiceNotRunning kinds of their own; the other errors
// share one kind and differ by number.
enum : DNSServiceErrorType {
    kDNSServiceErr_NoError = 0,
    kDNSServiceErr_Unknown = -65537,
    kDNSServiceErr_NoSuchName = -65538,
    kDNSServiceErr_NoMemory = -65539,
    kDNSServiceErr_BadParam = -65540,
    kDNSServiceErr_BadReference = -65541,
    kDNSServiceErr_BadState = -65542,
    kDNSServiceErr_BadFlags = -65543,
    kDNSServiceErr_Unsupported = -65544,
    kDNSServiceErr_NotInitialized = -65545,
    kDNSServiceErr_NoSuchRecord = -65554,
    kDNSServiceErr_ServiceNotRunning = -65563,
    kDNSServiceErr_Timeout = -65568,
};

// Check errorCode before using the names. Without the Add flag, the reply says that the instance
// has gone.
typedef void (*DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                      const char* serviceName, const char* regtype,
                                      const char* replyDomain, void* context);

// port is in network byte order.
typedef void (*DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                       const char* fullname, const char* hosttarget, uint16_t port,
                                       uint16_t txtLen, const unsigned char* txtRecord,
                                       void* context);

typedef void (*DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* hostname, const struct sockaddr* address,
                                           uint32_t ttl, void* context);

// On success the caller owns the new operation. The context is handed back to the callback as it
// was given; discovery passes `this`, so an object must end its operations before it is destroyed.
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context);

// Name, type, domain and interface are those a browse reply gave.
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context);

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char* hostname, DNSServiceGetAddrInfoReply callBack,
                                          void* context);

// For polling only: the socket belongs to the operation, and callers neither read nor close it.
dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef);

// Runs the callback on the calling thread. It may block when no reply is waiting, so it is called
// once the socket is readable.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);

// Ends the operation and its socket, so polling of that socket has to stop first.
void DNSServiceRefDeallocate(DNSServiceRef sdRef);

}  // extern "C"
