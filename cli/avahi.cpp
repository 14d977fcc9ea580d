/*
 * Gets error texts from the Avahi library by trying to make a client and reading back the error
 * that attempt leaves. DNS-SD errors with an Avahi counterpart are translated to its text, and the
 * others are shown by number.
 */
#include "avahi.h"

#include <avahi-client/client.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <memory>

namespace cli {

namespace {

struct PollDeleter {
    void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
};
struct ClientDeleter {
    void operator()(AvahiClient* client) const { avahi_client_free(client); }
};

void IgnoreClientState(AvahiClient*, AvahiClientState, void*) {}

struct Connection {
    // Declared before the client so that it is destroyed after it: the client works through this
    // poll object.
    std::unique_ptr<AvahiSimplePoll, PollDeleter> poll{avahi_simple_poll_new()};
    std::unique_ptr<AvahiClient, ClientDeleter> client;
    int error = AVAHI_OK;

    Connection()
    {
        if (!poll) {
            error = AVAHI_ERR_NO_MEMORY;
            return;
        }
        // With no flags set, creation fails when the daemon is not running, and the reason lands
        // in error.
        client.reset(avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0),
                                      IgnoreClientState, nullptr, &error));
    }
};

}  // namespace

std::string AvahiClientProblem()
{
    const Connection connection;
    return connection.client ? std::string() : avahi_strerror(connection.error);
}

std::string AvahiDisconnectedText() { return avahi_strerror(AVAHI_ERR_DISCONNECTED); }

std::string LookupFailureText(DNSServiceErrorType error)
{
    switch (error) {
    case kDNSServiceErr_Timeout: return avahi_strerror(AVAHI_ERR_TIMEOUT);
    case kDNSServiceErr_NoSuchRecord: return avahi_strerror(AVAHI_ERR_NOT_FOUND);
    case kDNSServiceErr_ServiceNotRunning: {
        const std::string problem = AvahiClientProblem();
        // The daemon may be back by the time it is asked, leaving no current problem to quote; the
        // lookup still failed, so the disconnected text stands in.
        return problem.empty() ? AvahiDisconnectedText() : problem;
    }
    default: break;
    }
    return "DNS-SD error " + std::to_string(error);
}

}  // namespace cli
