// What makes a DNS-SD operation's descriptor readable in both back ends: an eventfd in semaphore
// mode whose count is the number of replies queued for the operation, so the descriptor is
// readable exactly while a reply is waiting.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

class ReplySignal {
public:
    ReplySignal() : fd_(eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~ReplySignal()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ReplySignal(const ReplySignal&) = delete;
    ReplySignal& operator=(const ReplySignal&) = delete;

    bool Valid() const { return fd_ >= 0; }
    int Descriptor() const { return fd_; }
    // One more reply queued.
    void Raise()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
    }
    // One reply taken.
    void Lower()
    {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
    }

private:
    const int fd_;
};
