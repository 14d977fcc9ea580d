// Which device-list entry the control channel was last opened for.
#pragma once

namespace ostrel {

class ChannelEntry {
public:
    static ChannelEntry OpenFor(int index) { return ChannelEntry(State::Open, index); }
    static ChannelEntry Stale() { return ChannelEntry(State::Stale, 0); }
    ChannelEntry() = default;

    // The next selection of `index` only queries the device again.
    bool IsOpenFor(int index) const { return state_ == State::Open && index_ == index; }
    // After a list rebuild the next selection opens a new channel, even for the same index.
    void MarkStale()
    {
        if (state_ != State::NeverOpened)
            *this = Stale();
    }

    bool operator==(const ChannelEntry&) const = default;

private:
    enum class State {
        NeverOpened,
        Open,  // for index_
        Stale,  // the list was rebuilt since: no entry is the channel's any more
    };

    ChannelEntry(State state, int index) : state_(state), index_(index) {}

    State state_ = State::NeverOpened;
    int index_ = 0;
};

}  // namespace ostrel
