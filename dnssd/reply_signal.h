// What makes a DNS-SD operation's descriptor readable in every back end: the platform's thread
// signal (control/platform.h), raised once per reply queued for the operation and lowered once
// per reply taken, so the descriptor is readable exactly while a reply is waiting.
#pragma once

#include "dnssd.h"

#include "control/platform.h"

class ReplySignal : public control::ThreadSignal {
public:
    dnssd_sock_t Descriptor() const { return Handle(); }
};
