#include "device_client.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

namespace device {

using namespace control;

// The update's view of the client: its exchanges, and the program's hooks. When the program watches
// the channel and its last pass served nothing, nothing came in since the last reply, so the
// next send need not look for stale datagrams again.
class DeviceClient::LoaderHost final : public firmware::UpdateHost {
public:
    LoaderHost(DeviceClient& client, firmware::UpdateHooks& hooks) : client_(client), hooks_(hooks)
    {
    }

    firmware::StepReply ExchangeStep(std::span<const uint8_t> datagram, int timeoutMs) override
    {
        client_.session_.Start(datagram, ReplyRule::AnyReply, Deadline(timeoutMs));
        return client_.FinishStep();
    }
    firmware::StepReply AwaitStepReply(int timeoutMs) override
    {
        client_.session_.Await(ReplyRule::AnyReply, Deadline(timeoutMs));
        return client_.FinishStep();
    }
    void UpdateInProgress() override { hooks_.UpdateInProgress(); }
    void StepProgress() override { hooks_.StepProgress(); }
    bool ServeWaitingMessages() override
    {
        const bool served = hooks_.ServeWaitingMessages();
        if (client_.watcher_ && client_.IsConnected() && !served)
            client_.channel_.NoteWaitingDatagramsDiscarded();
        return served;
    }

private:
    static std::chrono::steady_clock::time_point Deadline(int timeoutMs)
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }

    DeviceClient& client_;
    firmware::UpdateHooks& hooks_;
};

DeviceClient::~DeviceClient() { Disconnect(); }

bool DeviceClient::Connect(const DeviceAddress& address)
{
    Disconnect();
    address_ = address;
    if (auto opened = channel_.Open(htonl(address.address)); !opened) {
        connectError_ = opened.error().errorNumber;
        Fail({FailureKind::SocketError, connectError_});
        return false;
    }
    connectError_ = 0;
    if (watcher_)
        watcher_->WatchChannel(channel_.Socket(), [this] { channel_.DiscardWaitingDatagrams(); });
    return true;
}

void DeviceClient::Disconnect()
{
    if (!channel_.IsOpen())
        return;
    // The watch goes before the socket it watches.
    if (watcher_)
        watcher_->StopWatchingChannel();
    channel_.Close();
}

void DeviceClient::Fail(const ExchangeFailure& failure)
{
    failureKind_ = failure.kind;
    socketError_ = failure.socketError;
    if (report_)
        report_(LastFailure());
}

// Without a channel nothing can be sent: each exchange says again why there is none, instead of
// waiting for a reply to a datagram that never went out.
bool DeviceClient::HasChannel()
{
    if (channel_.IsOpen())
        return true;
    Fail({FailureKind::SocketError, connectError_});
    return false;
}

std::chrono::steady_clock::time_point DeviceClient::CommandDeadline() const
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.commandMs);
}

const ExchangeOutcome& DeviceClient::RunSession(AfterFailedWait afterFailedWait)
{
    while (!session_.Done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *session_.NextWakeUp() - std::chrono::steady_clock::now());
        pollfd readable{session_.Socket(), POLLIN, 0};
        // A deadline already come still looks once at what is waiting, and only once, so that a
        // peer that keeps sending cannot hold the wait past it.
        const int ready = ::poll(&readable, 1, int(std::clamp<int64_t>(left.count(), 0, INT_MAX)));
        if (ready > 0) {
            session_.OnReadable();
        } else if (ready < 0 && errno != EINTR) {
            const int error = errno;
            Fail({FailureKind::WaitFailed, error});
            if (afterFailedWait == AfterFailedWait::Receive)
                session_.OnReadable();
            else
                session_.OnWaitFailed(error);
        }
        session_.Service();
    }
    return session_.Outcome();
}

const ExchangeOutcome& DeviceClient::Finish(AfterFailedWait afterFailedWait)
{
    const ExchangeOutcome& outcome = RunSession(afterFailedWait);
    if (outcome.failure && outcome.failure->kind != FailureKind::WaitFailed)
        Fail(*outcome.failure);
    return outcome;
}

firmware::StepReply DeviceClient::FinishStep()
{
    const ExchangeOutcome& outcome = RunSession(AfterFailedWait::End);
    if (!outcome.failure)
        return firmware::StepReply::Received;
    switch (outcome.failure->kind) {
    case FailureKind::TimedOut: Fail(*outcome.failure); return firmware::StepReply::TimedOut;
    case FailureKind::WaitFailed: return firmware::StepReply::WaitFailed;
    default: return firmware::StepReply::ReceiveFailed;
    }
}

bool DeviceClient::Exchange(std::span<const uint8_t> frame)
{
    if (!HasChannel())
        return false;
    session_.Start(frame, ReplyRule::AnyReply, CommandDeadline());
    return !Finish(AfterFailedWait::Receive).failure;
}

std::optional<DeviceStatus> DeviceClient::QueryStatus()
{
    if (!HasChannel())
        return std::nullopt;
    session_.Start(StatusQueryFrame(), ReplyRule::WindowStatus, CommandDeadline());
    return Finish(AfterFailedWait::Receive).status;
}

bool DeviceClient::ExchangeCommand(std::span<const uint8_t> frame)
{
    if (!HasChannel())
        return false;
    session_.Start(frame, ReplyRule::Command, CommandDeadline());
    return !Finish().failure;
}

void DeviceClient::SendStatusQuery() { channel_.Send(StatusQueryFrame()); }

std::optional<DeviceStatus> DeviceClient::AskStatus()
{
    if (!HasChannel())
        return std::nullopt;
    session_.Start(StatusQueryFrame(), ReplyRule::StatusReply, CommandDeadline());
    return Finish().status;
}

std::optional<DeviceStatus>
DeviceClient::AwaitStatus(std::chrono::steady_clock::time_point deadline,
                          std::optional<int> modelCode)
{
    session_.Await(ReplyRule::StatusReply, deadline, modelCode);
    return Finish().status;
}

std::optional<std::string> DeviceClient::VersionAfterRestart(int modelCode,
                                                             std::chrono::seconds timeout)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kQueryPeriod = std::chrono::seconds(1);
    const auto deadline = Clock::now() + timeout;
    for (auto attempt = Clock::now(); attempt < deadline; attempt = Clock::now()) {
        const auto attemptEnd = std::min(attempt + kQueryPeriod, deadline);
        session_.Start(StatusQueryFrame(), ReplyRule::StatusReply, attemptEnd, modelCode);
        if (const auto& status = Finish().status)
            return status->firmwareVersion;
        // A refused query returns at once; the next one still waits for its second.
        std::this_thread::sleep_until(attemptEnd);
    }
    return std::nullopt;
}

firmware::UpdateResult DeviceClient::UpdateFirmware(const firmware::FirmwareImage& image,
                                                    firmware::UpdateHooks& hooks)
{
    if (!HasChannel())
        return {firmware::UpdateEnding::NotStarted, {}, {}};
    LoaderHost host(*this, hooks);
    return firmware::RunLoaderSteps(channel_, image, host, timeouts_.loader);
}

}  // namespace device
