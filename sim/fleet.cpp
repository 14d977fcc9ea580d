// The fleet's thread: one poll() over every device socket, fault rules, and replies scheduled
// for later so a delayed device never holds up the others.
#include "sim/device_core.h"
#include "sim/publisher.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivoip::sim {
namespace {

using Clock = std::chrono::steady_clock;

// The oldest log entries are forgotten past this many, so a long demo run stays bounded.
constexpr std::size_t kLogCapacity = 200000;
// Datagrams read from one socket per round, so a busy device cannot starve the rest.
constexpr int kReadsPerRound = 32;

std::string PeerText(const sockaddr_in& peer)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

// Returns a bound UDP socket that the caller must close. It is non-blocking, so ReadSocket can
// read until nothing is left without stalling the fleet's thread.
int OpenSocket(const sockaddr_in& local)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
        // close() may overwrite errno, so the reason for the failed bind is saved first.
        const int error = errno;
        close(fd);
        throw std::system_error(error, std::generic_category(), "bind " + PeerText(local));
    }
    return fd;
}

// Decides whether a rule applies and also advances its count, so it must run once per rule and
// datagram. With status:3 seen goes 1, 2, 3; the third status datagram fires and the rule is then
// spent.
bool Matches(FaultRule& rule, const Classification& where)
{
    const Fault& fault = rule.fault;
    if (rule.spent)
        return false;
    // A rule for Block also covers datagrams classified as Tail, while a rule for Tail matches
    // those alone.
    const bool isBlock = where.step == Step::Block || where.step == Step::Tail;
    if (fault.step != Step::Any && fault.step != where.step &&
        !(fault.step == Step::Block && isBlock))
        return false;
    bool fires = true;
    // Numbered block rules go by position in the image, not by how many datagrams matched.
    // blockIndex starts at 0, so block:3 waits for index 2.
    if (fault.step == Step::Block && fault.nth != 0)
        fires = fault.nth == Fault::kLast
                    ? where.completesImage
                    : where.blockIndex == static_cast<std::size_t>(fault.nth - 1);
    else if (fault.nth != 0)
        fires = ++rule.seen == fault.nth;
    if (fires && fault.nth != 0)
        rule.spent = true;
    return fires;
}

}  // namespace

// State and work behind Fleet and its Device handles. Run() waits in poll() without the mutex,
// then takes it to close requested ports, read datagrams (ReadSocket, Receive, Deliver) and send
// what is due. Public methods change the same state from other threads under the mutex and call
// Wake() when the set of sockets changes. The helpers that touch devices or the log take no lock
// themselves, so their callers must hold the mutex while the thread runs.
struct Fleet::Impl {
    // A reply waiting for its time. The plain device pointer stays valid because cores are held by
    // unique_ptr and stay in the fleet until it is destroyed.
    struct Pending {
        DeviceCore* device;
        sockaddr_in peer;
        std::vector<std::uint8_t> bytes;
        std::string note;
    };

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<DeviceCore>> cores;
    std::vector<std::unique_ptr<sim::Device>> handles;
    std::deque<LogEntry> log;
    std::function<void(const LogEntry&)> sink;
    std::string imageDirectory;
    // Ordered by due time, so begin() is the next reply to send. Replies due at the same instant
    // keep the order in which they were added.
    std::multimap<Clock::time_point, Pending> pending;
    std::thread thread;
    std::atomic<bool> stopping{false};
    int wakeFd = -1;
    std::unique_ptr<Publisher> publisher;  // created by Publish(); guarded by publishMutex
    // Taken only when mutex is not held. The publisher's reports need mutex, so calling the
    // publisher while holding it could block on a report that cannot finish.
    std::mutex publishMutex;
    std::condition_variable portsClosed;

    // Makes poll() return. The eventfd counter stays set until Run() reads it, so a wake-up sent
    // just before poll() starts is not lost.
    void Wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(wakeFd, &one, sizeof one);
    }

    // The sink runs with the mutex held, so a sink that calls a locking method of Fleet or Device
    // would deadlock. In return it gets entries one at a time and in log order.
    void Record(LogEntry entry)
    {
        entry.time = std::chrono::system_clock::now();
        if (sink)
            sink(entry);
        log.push_back(std::move(entry));
        if (log.size() > kLogCapacity)
            log.pop_front();
    }

    void Event(const DeviceCore& device, std::string note)
    {
        Record({{}, LogEntry::Direction::Event, device.config.address, {}, {}, std::move(note)});
    }

    // A port closed while the thread polls it stays bound until the poll returns; closing it
    // here, between polls, makes it unreachable the moment the caller is told it is closed.
    void CloseRequestedPorts()
    {
        bool closed = false;
        for (auto& core : cores) {
            if (!core->closeRequested)
                continue;
            ClosePort(*core);
            core->closeRequested = false;
            closed = true;
        }
        if (closed)
            portsClosed.notify_all();
    }

    // May be called on a closed port. The -1 prevents a second close and makes Run() leave the
    // device out of its next poll list.
    void ClosePort(DeviceCore& device)
    {
        if (device.fd >= 0)
            close(device.fd);
        device.fd = -1;
    }

    // A failed send is still logged as Sent, with the reason in its note, but does not raise the
    // sent counter.
    void Send(DeviceCore& device, const sockaddr_in& peer, const std::vector<std::uint8_t>& bytes,
              std::string note)
    {
        if (device.fd < 0)
            return Event(device, "reply not sent: port closed");
        if (sendto(device.fd, bytes.data(), bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&peer), sizeof peer) < 0)
            note +=
                (note.empty() ? "" : ", ") + std::string("send failed: ") + std::strerror(errno);
        else
            ++device.counters.sent;
        Record({{},
                LogEntry::Direction::Sent,
                device.config.address,
                PeerText(peer),
                bytes,
                std::move(note)});
    }

    // Replaces an earlier image of the same device. The directory must exist, since ofstream does
    // not create it; a file that cannot be opened leads to an event and the reply still goes out.
    void SaveImage(const DeviceCore& device)
    {
        if (imageDirectory.empty())
            return;
        const std::string path = imageDirectory + "/" + device.config.address + ".bin";
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(device.image.data()),
                   static_cast<std::streamsize>(device.image.size()));
        Event(device, (file ? "image written to " : "could not write image to ") + path);
    }

    // Takes one datagram through classification, rules, processing, log and reply. The rules come
    // before Process() because Drop and the early form of PortUnreachable must act while the
    // device is still unchanged.
    void Receive(DeviceCore& device, const sockaddr_in& peer,
                 std::span<const std::uint8_t> datagram)
    {
        ++device.counters.received;
        const Classification where = Classify(device, datagram);
        std::vector<Fault> fired;
        // Each rule is tried even if an earlier one fired, so counts stay right and several faults
        // can combine.
        for (FaultRule& rule : device.rules)
            if (Matches(rule, where))
                fired.push_back(rule.fault);
        // A negative value matches any value of that kind; 0 and 1 tell the two forms of
        // PortUnreachable apart.
        const auto firing = [&](FaultKind kind, int value = -1) {
            return std::ranges::any_of(fired, [&](const Fault& f) {
                return f.kind == kind && (value < 0 || f.value == value);
            });
        };
        std::string faultNote;
        for (const Fault& fault : fired)
            faultNote += (faultNote.empty() ? "fault " : ", ") + ToString(fault);

        const auto logReceived = [&](const std::string& note) {
            std::string text = note;
            if (!faultNote.empty())
                text += (text.empty() ? "" : "; ") + faultNote;
            Record({{},
                    LogEntry::Direction::Received,
                    device.config.address,
                    PeerText(peer),
                    {datagram.begin(), datagram.end()},
                    text});
        };
        // A dropped datagram still counts as received and is logged.
        if (firing(FaultKind::Drop))
            return logReceived("dropped");
        if (firing(FaultKind::PortUnreachable, 0)) {
            ClosePort(device);
            return logReceived("port closed");
        }

        const DeviceState before = device.config.state;
        Outcome outcome = Process(device, datagram);
        // The device answers as usual, but its settings go back to what they were. Only
        // config.state is restored: image data and the blink count keep what Process() did to
        // them.
        if (firing(FaultKind::Ignore)) {
            device.config.state = before;
            outcome.note += (outcome.note.empty() ? "" : ", ") + std::string("ignored");
        }
        // Logged after processing so the note can tell the result, and before Deliver() so the
        // reply follows its request in the log.
        logReceived(outcome.note);
        if (outcome.imageCompleted)
            SaveImage(device);
        if (outcome.reply)
            Deliver(device, peer, std::move(*outcome.reply), fired);
        // The reply has gone out by now, unless it was delayed; then it finds the port closed if
        // nobody opens it again in time.
        if (firing(FaultKind::PortUnreachable, 1)) {
            ClosePort(device);
            Event(device, "port closed");
        }
    }

    // Applies the fired faults in rule order, then sends or schedules the reply. The order shows
    // in the bytes: on a 20-byte reply, wrong-code before long:64 leaves the check byte at index
    // 19, while long:64 before wrong-code puts it at index 63.
    void Deliver(DeviceCore& device, const sockaddr_in& peer, std::vector<std::uint8_t> reply,
                 const std::vector<Fault>& fired)
    {
        int copies = 1;
        Clock::duration delay{};
        std::vector<Clock::duration> lateCopies;
        for (const Fault& fault : fired) {
            switch (fault.kind) {
            // Leaves before lastReply is updated, so a later Repeat sends the reply before this
            // one.
            case FaultKind::NoReply: return Event(device, "reply lost: " + ToString(fault));
            case FaultKind::WrongCode:
                // A well-formed reply with the wrong code: the check byte is made to match.
                if (reply.size() > 11) {
                    // The size test keeps the code and the check byte apart: in the shortest reply
                    // that passes, 12 bytes, they are at index 10 and 11.
                    reply[10] = static_cast<std::uint8_t>(fault.value);
                    reply.back() = CheckByte(std::span(reply).first(reply.size() - 1));
                }
                break;
            case FaultKind::Short:
                // Cuts but never extends: short:0 gives an empty datagram, and short:500 leaves a
                // 20-byte reply as it is.
                reply.resize(std::min<std::size_t>(reply.size(), fault.value));
                break;
            case FaultKind::Long:
                reply.resize(std::max<std::size_t>(reply.size(), fault.value), 0);
                break;
            // Counts extra copies, so duplicate:2 sends three in all.
            case FaultKind::Duplicate: copies += fault.value; break;
            // Replaces the new reply and any edits made by earlier rules. Until a first reply has
            // been stored this gives an empty datagram.
            case FaultKind::Repeat: reply = device.lastReply; break;
            case FaultKind::LateCopy:
                lateCopies.push_back(std::chrono::milliseconds(fault.value));
                break;
            // Delays add up: rules of 200 and 300 hold the reply for 500 ms.
            case FaultKind::Delay: delay += std::chrono::milliseconds(fault.value); break;
            default: break;
            }
        }
        // Stored with the faults applied, so Repeat resends the altered bytes.
        device.lastReply = reply;
        for (int copy = 0; copy < copies; ++copy) {
            const std::string note = copy ? "copy " + std::to_string(copy + 1) : std::string();
            if (delay == Clock::duration{})
                Send(device, peer, reply, note);
            else
                pending.emplace(Clock::now() + delay, Pending{&device, peer, reply, "delayed"});
        }
        // Late copies count from the time the reply itself is due: delay:100 with late-copy:20
        // puts the copy at about 120 ms. They carry the final bytes, wherever their rule stands in
        // the list.
        for (const Clock::duration late : lateCopies)
            pending.emplace(Clock::now() + delay + late,
                            Pending{&device, peer, reply, "late copy"});
    }

    void ReadSocket(DeviceCore& device)
    {
        // Larger than any UDP payload over IPv4, so no datagram is cut short.
        static thread_local std::vector<std::uint8_t> buffer(65536);
        // The descriptor is tested on each turn because a fault in Receive() can close the port.
        // An empty datagram has size 0 and is processed like the others.
        for (int i = 0; i < kReadsPerRound && device.fd >= 0; ++i) {
            sockaddr_in peer{};
            socklen_t peerSize = sizeof peer;
            const ssize_t size = recvfrom(device.fd, buffer.data(), buffer.size(), 0,
                                          reinterpret_cast<sockaddr*>(&peer), &peerSize);
            if (size < 0)
                return;  // EAGAIN, or a late ICMP error about an earlier reply
            Receive(device, peer, std::span(buffer).first(static_cast<std::size_t>(size)));
        }
    }

    // The time is read once, so replies that fall due during the loop wait for the next round.
    void SendDue()
    {
        const auto now = Clock::now();
        while (!pending.empty() && pending.begin()->first <= now) {
            Pending item = std::move(pending.begin()->second);
            pending.erase(pending.begin());
            Send(*item.device, item.peer, item.bytes, item.note);
        }
    }

    // Rebuilds the poll list from the open ports on each round, so a port added or reopened
    // elsewhere needs no more than a Wake(). A poll() error other than EINTR ends the thread.
    void Run()
    {
        std::vector<pollfd> fds;
        std::vector<DeviceCore*> owners;
        while (!stopping) {
            int timeout = -1;
            {
                std::lock_guard lock(mutex);
                // Entry 0 is the wake descriptor with a null owner, which keeps fds and owners in
                // step index by index.
                fds.assign(1, pollfd{wakeFd, POLLIN, 0});
                owners.assign(1, nullptr);
                for (auto& core : cores) {
                    if (core->fd < 0)
                        continue;
                    fds.push_back({core->fd, POLLIN, 0});
                    owners.push_back(core.get());
                }
                if (!pending.empty()) {
                    // Rounded up, because 0.4 ms cut down to 0 would make poll() spin until the
                    // reply is due. An overdue reply gives 0; with nothing pending the timeout
                    // stays -1, which means no limit.
                    const auto wait = pending.begin()->first - Clock::now();
                    timeout = static_cast<int>(std::max<std::int64_t>(
                        0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
                }
            }
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                break;
            std::lock_guard lock(mutex);
            // Done before the sockets are read, so a port that a caller wants closed answers
            // nothing more.
            CloseRequestedPorts();
            if (fds[0].revents & POLLIN) {
                // Reading resets the counter; otherwise poll() would keep returning at once.
                std::uint64_t count;
                [[maybe_unused]] auto read = ::read(wakeFd, &count, sizeof count);
            }
            for (std::size_t i = 1; i < fds.size(); ++i)
                // A port closed meanwhile is skipped: its descriptor may already be reused.
                if ((fds[i].revents & POLLIN) && owners[i]->fd == fds[i].fd)
                    ReadSocket(*owners[i]);
            SendDue();
        }
    }
};

Fleet::Fleet() : impl_(std::make_unique<Impl>())
{
    impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (impl_->wakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

// The order matters: the thread ends before the descriptors it polls are closed, and the publisher
// goes while impl_ still exists, because its callback uses it.
Fleet::~Fleet()
{
    Stop();
    {
        std::lock_guard lock(impl_->publishMutex);
        impl_->publisher.reset();
    }
    for (auto& core : impl_->cores)
        impl_->ClosePort(*core);
    close(impl_->wakeFd);
}

// Opens the socket before registering anything, so a bad address or a port in use throws and
// leaves the fleet unchanged. The returned reference is valid as long as the fleet, since handles
// are not removed earlier.
sim::Device& Fleet::Add(const DeviceConfig& config)
{
    auto core = std::make_unique<DeviceCore>();
    core->config = config;
    core->local.sin_family = AF_INET;
    core->local.sin_port = htons(config.port);
    if (inet_pton(AF_INET, config.address.c_str(), &core->local.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(),
                                "bad IPv4 address " + config.address);
    for (const Fault& fault : config.faults)
        core->rules.push_back({fault});
    core->fd = OpenSocket(core->local);
    sim::Device* handle;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->handles.push_back(std::unique_ptr<sim::Device>(new sim::Device(*this, *core)));
        handle = impl_->handles.back().get();
        impl_->cores.push_back(std::move(core));
    }
    impl_->Wake();
    std::lock_guard lock(impl_->publishMutex);
    if (impl_->publisher)
        impl_->publisher->Add(config.address, config.hostName, config.instanceName, config.port);
    return *handle;
}

std::size_t Fleet::Size() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->handles.size();
}

// Throws std::out_of_range when the index is too large.
sim::Device& Fleet::Device(std::size_t index)
{
    std::lock_guard lock(impl_->mutex);
    return *impl_->handles.at(index);
}

// Does nothing if already started, as assigning over a joinable thread would terminate the
// program. Clearing the flag lets the fleet run again after Stop().
void Fleet::Start()
{
    if (impl_->thread.joinable())
        return;
    impl_->stopping = false;
    impl_->thread = std::thread([this] { impl_->Run(); });
}

// The flag is set before the wake-up, or the thread could return to poll() without seeing it. Not
// to be called from the log sink, which may run on the very thread being joined. Ports stay open
// and pending replies are kept.
void Fleet::Stop()
{
    if (!impl_->thread.joinable())
        return;
    impl_->stopping = true;
    impl_->Wake();
    impl_->thread.join();
}

void Fleet::SetImageDirectory(std::string directory)
{
    std::lock_guard lock(impl_->mutex);
    impl_->imageDirectory = std::move(directory);
}

void Fleet::SetLogSink(std::function<void(const LogEntry&)> sink)
{
    std::lock_guard lock(impl_->mutex);
    impl_->sink = std::move(sink);
}

std::vector<LogEntry> Fleet::Log() const
{
    std::lock_guard lock(impl_->mutex);
    return {impl_->log.begin(), impl_->log.end()};
}

void Fleet::ClearLog()
{
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

// Copies the configurations first so the mutex is free again when the publisher is called. Further
// calls do nothing once a publisher exists.
void Fleet::Publish()
{
    std::vector<DeviceConfig> configs;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& core : impl_->cores)
            configs.push_back(core->config);
    }
    std::lock_guard lock(impl_->publishMutex);
    if (impl_->publisher)
        return;
    // Reports arrive on avahi's thread, which never holds the fleet's mutex when calling.
    impl_->publisher = std::make_unique<Publisher>(
        [impl = impl_.get()](const std::string& address, const std::string& text) {
            std::lock_guard lock(impl->mutex);
            impl->Record({{}, LogEntry::Direction::Event, address, {}, {}, text});
        });
    for (const auto& config : configs)
        impl_->publisher->Add(config.address, config.hostName, config.instanceName, config.port);
}

std::vector<sim::PublishStatus> Fleet::PublishStatus() const
{
    std::lock_guard lock(impl_->publishMutex);
    return impl_->publisher ? impl_->publisher->Status() : std::vector<sim::PublishStatus>{};
}

// Device handles: every accessor takes the fleet's mutex.

#define DEVICE_LOCK std::lock_guard lock(fleet_.impl_->mutex)

std::string Device::Address() const { return core_.config.address; }  // never changes

// The faults in the copy are those given to Add(); AddFault() and ClearFaults() do not change
// them.
DeviceConfig Device::Config() const
{
    DEVICE_LOCK;
    return core_.config;
}

DeviceState Device::State() const
{
    DEVICE_LOCK;
    return core_.config.state;
}

void Device::SetState(const DeviceState& state)
{
    DEVICE_LOCK;
    core_.config.state = state;
}

void Device::SetVersionAfterReset(std::optional<std::string> version)
{
    DEVICE_LOCK;
    core_.config.versionAfterReset = std::move(version);
}

int Device::LedBlinks() const
{
    DEVICE_LOCK;
    return core_.ledBlinks;
}

sim::Counters Device::Counters() const
{
    DEVICE_LOCK;
    return core_.counters;
}

std::size_t Device::HeldReplies() const
{
    DEVICE_LOCK;
    return static_cast<std::size_t>(std::ranges::count_if(
        fleet_.impl_->pending, [this](const auto& item) { return item.second.device == &core_; }));
}

std::vector<std::uint8_t> Device::Image() const
{
    DEVICE_LOCK;
    return core_.image;
}

std::size_t Device::AnnouncedImageSize() const
{
    DEVICE_LOCK;
    return core_.announcedSize;
}

bool Device::ImageComplete() const
{
    DEVICE_LOCK;
    return core_.imageComplete;
}

// The rule starts with a fresh count and is applied after those already present.
void Device::AddFault(const Fault& fault)
{
    DEVICE_LOCK;
    core_.rules.push_back({fault});
}

// Replies already scheduled by a delay or late copy are still sent.
void Device::ClearFaults()
{
    DEVICE_LOCK;
    core_.rules.clear();
}

// While the thread runs, closing is left to it and this call waits up to two seconds for it. The
// wait releases the mutex, which the thread needs to do the closing. Opening happens here and may
// throw, with the port left closed.
void Device::SetListening(bool listening)
{
    if (!listening && fleet_.impl_->thread.joinable()) {
        std::unique_lock lock(fleet_.impl_->mutex);
        core_.closeRequested = true;
        fleet_.impl_->Wake();
        fleet_.impl_->portsClosed.wait_for(lock, std::chrono::seconds(2),
                                           [this] { return !core_.closeRequested; });
    }
    {
        DEVICE_LOCK;
        if (!listening) {
            // Does the closing when no thread is running or the wait ran out.
            fleet_.impl_->ClosePort(core_);
        } else if (core_.fd < 0) {
            core_.fd = OpenSocket(core_.local);
        }
        fleet_.impl_->Event(core_, listening ? "port open" : "port closed");
    }
    fleet_.impl_->Wake();
}

bool Device::Listening() const
{
    DEVICE_LOCK;
    return core_.fd >= 0;
}

// Filters the shared log by address, so entries lost there through kLogCapacity or ClearLog() are
// gone here too.
std::vector<LogEntry> Device::Log() const
{
    DEVICE_LOCK;
    std::vector<LogEntry> entries;
    for (const LogEntry& entry : fleet_.impl_->log)
        if (entry.device == core_.config.address)
            entries.push_back(entry);
    return entries;
}

}  // namespace kivoip::sim
