// An operation of the DNS-SD layer owned by a handle: the operation ends when the handle goes.
#pragma once

#include "dnssd.h"

#include <memory>
#include <type_traits>

namespace dnssd {

struct ServiceRefDeallocate {
    void operator()(DNSServiceRef ref) const { DNSServiceRefDeallocate(ref); }
};
using ServiceRef = std::unique_ptr<std::remove_pointer_t<DNSServiceRef>, ServiceRefDeallocate>;

}  // namespace dnssd
