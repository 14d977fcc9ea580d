/*
 * Turns device arguments into targets that carry either an address or the reason there is none.
 * Targets starts the lookups in its constructor, up to kNamesAtOnce together, and each writes its
 * own slot of a shared vector. Await then waits for a slot and those before it, and compares their
 * addresses to catch a device named twice. Callers that already have their targets use the second
 * constructor, which bypasses both lookup and comparison.
 */
#include "addresses.h"

#include "failure.h"
#include "discovery/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace cli {

namespace {

// The daemon gives up on a name after about five seconds.
constexpr int kLocalNameLookupMs = 5000;
// Each lookup waits on the resolver or the daemon, not the processor.
constexpr size_t kNamesAtOnce = 16;

DeviceAddress AddressOf(in_addr ipv4)
{
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ipv4, dotted, sizeof dotted);
    return {dotted, ntohl(ipv4.s_addr)};
}

Target Found(in_addr ipv4)
{
    const DeviceAddress address = AddressOf(ipv4);
    return {address.text, address, std::nullopt, {}};
}

}  // namespace

Target LookUpTarget(const std::string& text)
{
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid; naming one socket
    // type avoids the same address coming back once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (error != 0 || !found) {
        std::string why = ::gai_strerror(error);
        // Without libnss-mdns the system resolver knows no mDNS name; avahi-daemon does.
        if (text.ends_with(".local") || text.ends_with(".local.")) {
            // The address found goes into in_addr unchanged, so it has to be in network byte
            // order, as AddressOf expects.
            const discovery::HostLookup lookup =
                discovery::LookUpHostAddress(text, kLocalNameLookupMs);
            if (lookup)
                return Found(in_addr{*lookup});
            why += "; avahi-daemon: " + DnssdErrorText(lookup.error());
        }
        return {text,
                std::nullopt,
                ClientFailure(control::Failure{control::FailureKind::NameNotFound, 0, why}),
                {}};
    }
    // Frees the resolver's list on return; Found has copied the first entry's address by then.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    return Found(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
}

Targets::Targets(std::vector<std::string> arguments, LookUp lookUp)
    : arguments_(std::move(arguments)), targets_(arguments_.size())
{
    // The vector already has its full size, so lookups running side by side write to separate
    // elements and nothing is reallocated under them.
    lookups_.emplace(arguments_.size(), kNamesAtOnce, [this, lookUp = std::move(lookUp)](size_t i) {
        Target target = lookUp(arguments_[i]);
        if (in_addr literal{}; ::inet_pton(AF_INET, arguments_[i].c_str(), &literal) != 1)
            target.name = arguments_[i];
        targets_[i] = std::move(target);
    });
}

// lookups_ stays empty here, which makes Named() false and lets Await return at once, without the
// duplicate check.
Targets::Targets(std::vector<Target> found) : targets_(std::move(found))
{
    for (const Target& target : targets_)
        arguments_.push_back(target.shown);
}

Target Targets::Await(size_t index)
{
    if (!lookups_)
        return targets_[index];
    // The earlier slots are read below, so their lookups must have finished too.
    for (size_t i = 0; i <= index; ++i)
        lookups_->WaitFor(i);
    // Works on a copy, so the stored address survives for later comparisons. With A, B, A,
    // Await(2) matches slot 0 and returns a kDuplicate failure without an address, while slot 2
    // keeps its own.
    Target target = targets_[index];
    for (size_t i = 0; i < index; ++i) {
        const Target& earlier = targets_[i];
        if (target.address && earlier.address &&
            earlier.address->address == target.address->address) {
            target.failure =
                Failure{code::kDuplicate, "named more than once (as '" + arguments_[index] +
                                              "'); handled once, where first named"};
            target.address.reset();
            break;
        }
    }
    return target;
}

}  // namespace cli
