#include "addresses.h"

#include "arguments.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

namespace cli {

namespace {
DeviceAddress LookUp(const std::string& text)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(text.c_str(), nullptr, &hints, &found);
    if (error != 0 || !found)
        throw UsageError("'" + text + "' is neither an IPv4 address nor a known host name (" +
                         ::gai_strerror(error) + ")");
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ipv4->sin_addr, dotted, sizeof dotted);
    return {dotted, ipv4->sin_addr.s_addr};
}
}  // namespace

std::vector<DeviceAddress> LookUpAddresses(const std::vector<std::string>& arguments)
{
    std::vector<DeviceAddress> addresses;
    for (const std::string& argument : arguments) {
        DeviceAddress address = LookUp(argument);
        for (const DeviceAddress& earlier : addresses)
            if (earlier.networkOrder == address.networkOrder)
                throw UsageError("device " + address.text + " is named twice");
        addresses.push_back(std::move(address));
    }
    return addresses;
}

}  // namespace cli
