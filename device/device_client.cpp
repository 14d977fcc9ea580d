#include "device_client.h"

#include "status_reply.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

namespace device {

using namespace control;

// The update's view of the client: its waits, and the program's hooks. When the program watches
// the channel and its last pass served nothing, nothing came in since the last reply, so the
// next send need not look for stale datagrams again.
class DeviceClient::LoaderHost final : public firmware::UpdateHost {
public:
    LoaderHost(DeviceClient& client, firmware::UpdateHooks& hooks) : client_(client), hooks_(hooks)
    {
    }

    int WaitForReply(int timeoutMs) override { return client_.WaitForReply(timeoutMs); }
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
    DeviceClient& client_;
    firmware::UpdateHooks& hooks_;
};

DeviceClient::~DeviceClient() { Disconnect(); }

bool DeviceClient::Connect(const DeviceAddress& address)
{
    Disconnect();
    address_ = address;
    if (const auto error = channel_.Open(htonl(address.address))) {
        connectError_ = error->errorNumber;
        Fail(FailureKind::SocketError, error->errorNumber);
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

void DeviceClient::Fail(FailureKind kind, int socketError)
{
    failureKind_ = kind;
    socketError_ = socketError;
    if (report_)
        report_(LastFailure());
}

int DeviceClient::WaitForReply(int timeoutMs)
{
    const int result = channel_.WaitForReplyMs(timeoutMs);
    if (result <= 0)
        FailWait(result);
    return result;
}

void DeviceClient::FailWait(int waitResult)
{
    if (waitResult == 0)
        Fail(FailureKind::TimedOut);
    else
        Fail(FailureKind::WaitFailed, channel_.LastError());
}

bool DeviceClient::Receive()
{
    if (channel_.Receive() < 0) {
        Fail(FailureKind::SocketError, channel_.LastError());
        return false;
    }
    return true;
}

// Without a channel nothing can be sent: each exchange says again why there is none, instead of
// waiting for a reply to a datagram that never went out.
bool DeviceClient::HasChannel()
{
    if (channel_.IsOpen())
        return true;
    Fail(FailureKind::SocketError, connectError_);
    return false;
}

bool DeviceClient::Exchange(std::span<const uint8_t> frame)
{
    if (!HasChannel())
        return false;
    channel_.Send(frame);
    // Only a time-out ends the exchange here; after a failed wait the receive tells what is wrong.
    if (WaitForReply(timeouts_.commandMs) == 0)
        return false;
    return Receive();
}

std::optional<DeviceStatus> DeviceClient::QueryStatus()
{
    if (!Exchange(StatusQueryFrame()))
        return std::nullopt;
    auto status = DecodeStatusReply(channel_.Reply());
    if (!status)
        Fail(FailureKind::IncompleteStatus);
    return status;
}

bool DeviceClient::ExchangeCommand(std::span<const uint8_t> frame)
{
    if (!HasChannel())
        return false;
    channel_.Send(frame);
    return AwaitReply(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.commandMs),
        [this](std::span<const uint8_t> reply) {
            return !IsStatusReply(reply, channel_.DatagramLength());
        },
        false);
}

void DeviceClient::SendStatusQuery() { channel_.Send(StatusQueryFrame()); }

std::optional<DeviceStatus> DeviceClient::AskStatus()
{
    if (!HasChannel())
        return std::nullopt;
    SendStatusQuery();
    return AwaitStatus(std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(timeouts_.commandMs));
}

std::optional<DeviceStatus>
DeviceClient::AwaitStatus(std::chrono::steady_clock::time_point deadline,
                          std::optional<int> modelCode)
{
    const auto isTheStatus = [this, modelCode](std::span<const uint8_t> reply) {
        const auto status = StatusFromReply(reply, channel_.DatagramLength());
        return status && (!modelCode || status->modelCode == *modelCode);
    };
    if (!AwaitReply(deadline, isTheStatus, true))
        return std::nullopt;
    return StatusFromReply(channel_.Reply(), channel_.DatagramLength());
}

std::optional<std::string> DeviceClient::VersionAfterRestart(int modelCode,
                                                             std::chrono::seconds timeout)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kQueryPeriod = std::chrono::seconds(1);
    const auto deadline = Clock::now() + timeout;
    for (auto attempt = Clock::now(); attempt < deadline; attempt = Clock::now()) {
        const auto attemptEnd = std::min(attempt + kQueryPeriod, deadline);
        SendStatusQuery();
        if (const auto status = AwaitStatus(attemptEnd, modelCode))
            return status->firmwareVersion;
        // A refused query returns at once; the next one still waits for its second.
        std::this_thread::sleep_until(attemptEnd);
    }
    return std::nullopt;
}

bool DeviceClient::AwaitReply(std::chrono::steady_clock::time_point deadline,
                              const std::function<bool(std::span<const uint8_t>)>& fits,
                              bool othersAreNoStatusReply)
{
    bool othersCame = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int waited = left.count() > 0 ? channel_.WaitForReplyMs(int(left.count())) : 0;
        if (waited <= 0) {
            if (othersCame && othersAreNoStatusReply && waited == 0)
                Fail(FailureKind::NoStatusReply);
            else
                FailWait(waited);
            return false;
        }
        if (!Receive())
            return false;
        if (fits(channel_.Reply()))
            return true;
        othersCame = true;
    }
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
