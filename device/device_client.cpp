/*
 * Runs each exchange with a device as a blocking loop over one shared session and channel. A
 * public call checks for a channel where it needs one, starts the session with a reply rule and a
 * deadline, and lets RunSession wait, receive and service it until done; Finish or FinishStep then
 * decides which failures are also reported. Firmware steps take the same path through LoaderHost.
 * As all calls share one session, exchanges must follow one another, never overlap.
 */
#include "device_client.h"

#include <algorithm>
#include <thread>

namespace device {

using namespace control;

namespace {

// Keeps only whether the exchange failed; a decoded status, if there is one, is dropped.
Result<void> Answered(const ExchangeOutcome& outcome)
{
    if (outcome.failure)
        return *outcome.failure;
    return {};
}

// Under the status rules an exchange without a failure has decoded its reply.
Result<DeviceStatus> StatusOf(const ExchangeOutcome& outcome)
{
    if (outcome.failure)
        return *outcome.failure;
    return *outcome.status;
}

}  // namespace

// The update's view of the client: its exchanges, and the program's hooks. When the program watches
// the channel and its last pass served nothing, nothing came in since the last reply, so the
// next send need not look for stale datagrams again.
class DeviceClient::LoaderHost final : public firmware::UpdateHost {
public:
    LoaderHost(DeviceClient& client, firmware::UpdateHooks& hooks) : client_(client), hooks_(hooks)
    {
    }

    // Makes no channel check of its own: UpdateFirmware has made it before any step runs.
    control::Result<void> ExchangeStep(std::span<const uint8_t> datagram, int timeoutMs) override
    {
        client_.session_.Start(datagram, ReplyRule::AnyReply, Deadline(timeoutMs));
        return client_.FinishStep();
    }
    control::Result<void> AwaitStepReply(int timeoutMs) override
    {
        client_.session_.Await(ReplyRule::AnyReply, Deadline(timeoutMs));
        return client_.FinishStep();
    }
    void UpdateInProgress() override { hooks_.UpdateInProgress(); }
    void StepProgress() override { hooks_.StepProgress(); }
    bool ServeWaitingMessages() override
    {
        const bool served = hooks_.ServeWaitingMessages();
        // The connection is tested after the hook has run, so a disconnect made inside the hook is
        // noticed.
        if (client_.watcher_ && client_.IsConnected() && !served)
            client_.channel_.NoteWaitingDatagramsDiscarded();
        return served;
    }

private:
    static std::chrono::steady_clock::time_point Deadline(int timeoutMs)
    {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    }

    // Both are borrowed, which is enough because the host lives only for the length of
    // UpdateFirmware.
    DeviceClient& client_;
    firmware::UpdateHooks& hooks_;
};

DeviceClient::~DeviceClient() { Disconnect(); }

control::Result<void> DeviceClient::Connect(const DeviceAddress& address)
{
    // Comes before the new address is stored, so the old channel and its watch are gone even when
    // the open below fails.
    Disconnect();
    address_ = address;
    if (auto opened = channel_.Open(control::ToNetworkOrder(address.address)); !opened) {
        connectFailure_ = opened.error();
        return Report(connectFailure_);
    }
    // Clears the reason left by an earlier failed open; after a later Disconnect, HasChannel then
    // reports a plain Connect failure and not that stale one.
    connectFailure_ = {FailureKind::Connect};
    // The callback captures this client, so it may run only until StopWatchingChannel. The watcher
    // is looked up here, so one set after Connect is not given the current socket.
    if (watcher_)
        watcher_->WatchChannel(channel_.Socket(), [this] { channel_.DiscardWaitingDatagrams(); });
    return {};
}

void DeviceClient::Disconnect()
{
    // Makes repeated calls harmless, as when the destructor follows an explicit Disconnect.
    if (!channel_.IsOpen())
        return;
    // The watch goes before the socket it watches.
    if (watcher_)
        watcher_->StopWatchingChannel();
    channel_.Close();
}

control::Failure DeviceClient::Report(const control::Failure& failure)
{
    if (report_)
        report_(failure);
    return failure;
}

// Without a channel nothing can be sent: each exchange says again why there is none, instead of
// waiting for a reply to a datagram that never went out.
control::Result<void> DeviceClient::HasChannel()
{
    if (channel_.IsOpen())
        return {};
    return Report(connectFailure_);
}

std::chrono::steady_clock::time_point DeviceClient::CommandDeadline() const
{
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeouts_.commandMs);
}

const ExchangeOutcome& DeviceClient::RunSession(AfterFailedWait afterFailedWait)
{
    while (!session_.Done()) {
        // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and spin until the
        // deadline. The time left is worked out anew each turn, so early wake-ups do not lengthen
        // the exchange.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *session_.NextWakeUp() - std::chrono::steady_clock::now());
        control::Watched watched{session_.Socket()};
        // A deadline already come still looks once at what is waiting, and only once, so that a
        // peer that keeps sending cannot hold the wait past it.
        const auto ready = control::WaitReadable(std::span(&watched, 1), left);
        if (ready && *ready > 0) {
            // An interrupted wait matches neither branch: it is not reported, and the loop simply
            // goes round again.
            session_.OnReadable();
        } else if (!ready && !control::IsInterrupted(ready.error().errorNumber)) {
            const int error = ready.error().errorNumber;
            Report({FailureKind::WaitFailed, error});
            // Receive still tries to take a reply the socket may already hold; End passes the
            // error to the session.
            if (afterFailedWait == AfterFailedWait::Receive)
                session_.OnReadable();
            else
                session_.OnWaitFailed(error);
        }
        // Runs on every turn. When a wait merely runs out, this is the only call the session gets,
        // so ending at the deadline depends on it.
        session_.Service();
    }
    return session_.Outcome();
}

const ExchangeOutcome& DeviceClient::Finish(AfterFailedWait afterFailedWait)
{
    const ExchangeOutcome& outcome = RunSession(afterFailedWait);
    // RunSession has already reported a failed wait, so reporting it here would show it twice.
    if (outcome.failure && outcome.failure->kind != FailureKind::WaitFailed)
        Report(*outcome.failure);
    return outcome;
}

control::Result<void> DeviceClient::FinishStep()
{
    const ExchangeOutcome& outcome = RunSession(AfterFailedWait::End);
    if (!outcome.failure)
        return {};
    // Failures other than a time-out are only returned, leaving it to the update's caller to show
    // them; a failed wait was reported in RunSession.
    if (outcome.failure->kind == FailureKind::TimedOut)
        Report(*outcome.failure);
    return *outcome.failure;
}

control::Result<void> DeviceClient::Exchange(std::span<const uint8_t> frame)
{
    if (auto channel = HasChannel(); !channel)
        return channel;
    session_.Start(frame, ReplyRule::AnyReply, CommandDeadline());
    return Answered(Finish(AfterFailedWait::Receive));
}

control::Result<DeviceStatus> DeviceClient::QueryStatus()
{
    if (auto channel = HasChannel(); !channel)
        return channel.error();
    session_.Start(StatusQueryFrame(), ReplyRule::WindowStatus, CommandDeadline());
    return StatusOf(Finish(AfterFailedWait::Receive));
}

control::Result<void> DeviceClient::ExchangeCommand(std::span<const uint8_t> frame)
{
    if (auto channel = HasChannel(); !channel)
        return channel;
    session_.Start(frame, ReplyRule::Command, CommandDeadline());
    return Answered(Finish());
}

// Neither waits nor returns a send failure; the reply can be collected afterwards with
// AwaitStatus.
void DeviceClient::SendStatusQuery() { channel_.Send(StatusQueryFrame()); }

control::Result<DeviceStatus> DeviceClient::AskStatus()
{
    if (auto channel = HasChannel(); !channel)
        return channel.error();
    session_.Start(StatusQueryFrame(), ReplyRule::StatusReply, CommandDeadline());
    return StatusOf(Finish());
}

control::Result<DeviceStatus>
DeviceClient::AwaitStatus(std::chrono::steady_clock::time_point deadline,
                          std::optional<int> modelCode)
{
    // The deadline is the caller's own, so the command time-out plays no part here.
    session_.Await(ReplyRule::StatusReply, deadline, modelCode);
    return StatusOf(Finish());
}

control::Result<std::string> DeviceClient::VersionAfterRestart(int modelCode,
                                                               std::chrono::seconds timeout)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto kQueryPeriod = std::chrono::seconds(1);
    const auto deadline = Clock::now() + timeout;
    // Returned as it stands when the timeout is zero or negative and no query is made.
    control::Failure last{FailureKind::TimedOut};
    for (auto attempt = Clock::now(); attempt < deadline; attempt = Clock::now()) {
        // The last attempt is cut to the overall deadline: a timeout of 3 seconds allows about
        // three queries, each with up to a second to be answered.
        const auto attemptEnd = std::min(attempt + kQueryPeriod, deadline);
        session_.Start(StatusQueryFrame(), ReplyRule::StatusReply, attemptEnd, modelCode);
        // Finish reports each failed attempt, so a reporter may hear several failures before a
        // version is returned.
        const auto status = StatusOf(Finish());
        if (status)
            return status->firmwareVersion;
        last = status.error();
        // A refused query returns at once; the next one still waits for its second.
        std::this_thread::sleep_until(attemptEnd);
    }
    return last;
}

firmware::UpdateResult DeviceClient::UpdateFirmware(const firmware::FirmwareImage& image,
                                                    firmware::UpdateHooks& hooks)
{
    // Returns NotStarted before any loader step is run, with the failure HasChannel has already
    // reported.
    if (auto channel = HasChannel(); !channel)
        return {firmware::UpdateEnding::NotStarted, {}, {}, channel.error()};
    LoaderHost host(*this, hooks);
    return firmware::RunLoaderSteps(channel_, image, host, timeouts_.loader);
}

}  // namespace device
