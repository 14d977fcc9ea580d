/*
 * Resolves each argument in turn to a target that holds either an address or a failure, so one bad
 * name does not stop the rest. The result has one entry per argument, in the given order. Repeats
 * are found by comparing resolved addresses, so a host name and its dotted form count as the same
 * device.
 */
#include "addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace cli {

namespace {
DeviceAddress AddressOf(in_addr ipv4)
{
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ipv4, dotted, sizeof dotted);
    return {dotted, ipv4.s_addr};
}

Target Found(in_addr ipv4)
{
    const DeviceAddress address = AddressOf(ipv4);
    return {address.text, address, std::nullopt};
}

Target LookUp(const std::string& text)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type; the
    // first entry is the one taken.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (error != 0 || !found)
        return {text, std::nullopt,
                Failure{code::kBadAddress, std::string("neither an IPv4 address nor a known host "
                                                       "name (") + ::gai_strerror(error) + ")"}};
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    return Found(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr);
}
}  // namespace

std::vector<Target> LookUpTargets(const std::vector<std::string>& arguments)
{
    std::vector<Target> targets;
    for (const std::string& argument : arguments) {
        Target target = LookUp(argument);
        for (const Target& earlier : targets) {
            if (target.address && earlier.address &&
                earlier.address->networkOrder == target.address->networkOrder) {
                target.failure = Failure{code::kDuplicate,
                                         "named more than once (as '" + argument +
                                             "'); handled once, where first named"};
                // Without an address the repeat is not contacted, and a third mention is still
                // matched against the first, which keeps its own.
                target.address.reset();
                break;
            }
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace cli
