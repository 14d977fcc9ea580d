#include "firmware_update.h"

#include <algorithm>
#include <chrono>

namespace firmware {

namespace {

struct StepInfo {
    LoaderStep step;
    uint8_t ackCode;
};

constexpr StepInfo kSteps[] = {
    {LoaderStep::FlashSetup, 0xAF}, {LoaderStep::FlashUpload, 0x77}, {LoaderStep::Block, 0x00},
    {LoaderStep::Tail, 0x13},       {LoaderStep::FlashCopy, 0xAD},   {LoaderStep::DspReset, 0xAC},
};

const StepInfo& Info(LoaderStep step)
{
    for (const StepInfo& info : kSteps)
        if (info.step == step)
            return info;
    return kSteps[0];
}

control::Bytes LoaderFrame(uint8_t parameter, std::span<const uint8_t> data = {})
{
    return control::ControlFrame(control::kTargetFirmwareLoader, parameter, data);
}

// How long a datagram that may be a late copy of an earlier answer is given for the real answer
// to follow it, and how long the socket must stay quiet before a step that a copy could pass.
// Both are paid only where a copy came: a clean exchange never waits beyond its reply.
constexpr int kLateCopyGraceMs = 150;
// Bounds the settling, against a peer that floods.
constexpr int kMaxSettleMs = 3000;
// The distinct answers remembered for recognising late copies of them.
constexpr size_t kRememberedAnswers = 8;

// One stop-and-wait exchange: one datagram in flight, and a reply taken only as the answer to
// the datagram just sent. Whatever is already queued is dropped, without waiting, before each
// send, which keeps the blocks aligned however often the peer answers twice; their replies are
// not inspected, so a copy among them costs nothing. A step whose answer decides the update
// pays for a copy only in the exchange where one shows.
class Exchange {
public:
    Exchange(control::ControlChannel& channel, UpdateHost& host) : channel_(channel), host_(host) {}

    std::optional<UpdateResult> Run(LoaderStep step, std::span<const uint8_t> datagram,
                                    int timeoutMs)
    {
        if (step != LoaderStep::Block)
            SettleIfCopyCameBefore(step);
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const control::Result<void> reply = host_.ExchangeStep(datagram, timeoutMs);
        // Only the send drops datagrams while the step waits.
        discardedAtLastSend_ = channel_.DiscardedDatagrams();
        if (Failed(reply, control::FailureKind::TimedOut))
            return UpdateResult{UpdateEnding::TimeOut, step, pauses_, reply.error()};
        if (step == LoaderStep::FlashSetup && !Failed(reply, control::FailureKind::WaitFailed))
            host_.UpdateInProgress();
        // A failed wait or receive is a failed step: going on would leave a hole in the image.
        if (!reply)
            return Failure(step);
        if (step != LoaderStep::Block) {
            switch (TakeAnswer(step, deadline)) {
            case Verdict::Acknowledged: break;
            case Verdict::Refused: return Failure(step);
            case Verdict::Unanswered:
                return UpdateResult{UpdateEnding::TimeOut, step, pauses_,
                                    control::Failure{control::FailureKind::TimedOut}};
            }
        }
        Remember();
        return std::nullopt;
    }

    UpdateResult Success() const { return {UpdateEnding::Success, {}, pauses_}; }

private:
    using Clock = std::chrono::steady_clock;
    // Refused also when a receive fails.
    enum class Verdict { Acknowledged, Refused, Unanswered };

    UpdateResult Failure(LoaderStep step) const { return {UpdateEnding::Error, step, pauses_}; }

    // Decides an inspected step on the datagram received. A new answer decides at once. One with
    // the bytes of an earlier answer may be a late copy of it: when it would fail the step, a
    // datagram that follows within the grace is looked at instead (a peer that really answers so
    // is refused after the grace). Once a copy has shown in this exchange, a datagram with an
    // earlier answer's bytes never acknowledges the step: it may be one more copy, and only the
    // step's own answer may pass it.
    Verdict TakeAnswer(LoaderStep step, Clock::time_point deadline)
    {
        bool copySeen = false;
        for (;;) {
            const bool acknowledges = IsAcknowledgement(channel_.ReplyBuffer(), step);
            const bool earlierBytes = HasEarlierAnswerBytes();
            if (!earlierBytes || (acknowledges && !copySeen))
                return acknowledges ? Verdict::Acknowledged : Verdict::Refused;
            if (!copySeen) {
                copySeen = true;
                pauses_.push_back({step, LoaderPause::Kind::Grace});
            }
            // After a refusing copy only the grace is waited; after an acknowledging one the
            // step's own answer may take the rest of the step's wait, which ends as any wait for
            // a reply does.
            const int left = MsUntil(deadline);
            if (acknowledges) {
                const control::Result<void> more = host_.AwaitStepReply(left);
                if (Failed(more, control::FailureKind::TimedOut))
                    return Verdict::Unanswered;
                if (!more)
                    return Verdict::Refused;
            } else if (!channel_.WaitForReplyMs(std::min(left, kLateCopyGraceMs)) ||
                       !channel_.Receive()) {
                return Verdict::Refused;
            }
        }
    }

    // A copy that came after the previous answer was taken may have company still on its way.
    // Where an earlier answer would pass this step (the blocks' answers may be the tail's), the
    // socket is let go quiet before the send, and what arrives is dropped.
    void SettleIfCopyCameBefore(LoaderStep step)
    {
        channel_.DiscardWaitingDatagrams();
        const bool copyCame =
            discardedAtLastSend_ && channel_.DiscardedDatagrams() != *discardedAtLastSend_;
        if (!copyCame || !EarlierAnswerAcknowledges(step))
            return;
        pauses_.push_back({step, LoaderPause::Kind::Settle});
        const auto end = Clock::now() + std::chrono::milliseconds(kMaxSettleMs);
        for (int left = MsUntil(end); left > 0; left = MsUntil(end)) {
            if (!channel_.WaitForReplyMs(std::min(left, kLateCopyGraceMs)))
                return;
            channel_.DiscardWaitingDatagrams();
        }
    }

    static bool Failed(const control::Result<void>& reply, control::FailureKind kind)
    {
        return !reply && reply.error().kind == kind;
    }

    static int MsUntil(Clock::time_point deadline)
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }

    bool HasEarlierAnswerBytes() const
    {
        const auto reply = channel_.Reply();
        return std::ranges::any_of(answers_, [reply](const control::Bytes& answer) {
            return std::ranges::equal(reply, answer);
        });
    }

    bool EarlierAnswerAcknowledges(LoaderStep step) const
    {
        return std::ranges::any_of(answers_, [step](const control::Bytes& answer) {
            return IsAcknowledgement(answer, step);
        });
    }

    void Remember()
    {
        if (HasEarlierAnswerBytes())
            return;
        const auto reply = channel_.Reply();
        if (answers_.size() == kRememberedAnswers)
            answers_.erase(answers_.begin());
        answers_.emplace_back(reply.begin(), reply.end());
    }

    control::ControlChannel& channel_;
    UpdateHost& host_;
    std::vector<control::Bytes> answers_;
    std::optional<uint64_t> discardedAtLastSend_;
    std::vector<LoaderPause> pauses_;
};

}  // namespace

control::Bytes FlashSetupFrame() { return LoaderFrame(0x05); }
control::Bytes FlashUploadFrame(const FirmwareImage& image)
{
    return LoaderFrame(0x06, image.AnnouncedSize());
}
control::Bytes FlashCopyFrame() { return LoaderFrame(0x07); }
control::Bytes DspResetFrame() { return LoaderFrame(0x08); }

bool IsAcknowledgement(std::span<const uint8_t> replyBuffer, LoaderStep step)
{
    return replyBuffer.size() > 10 && replyBuffer[9] == 0x0A &&
           replyBuffer[10] == Info(step).ackCode;
}

size_t ProgressInterval(size_t wholeBlocks) { return std::max<size_t>(wholeBlocks / 95, 1); }

size_t ProgressSteps(const FirmwareImage& image)
{
    const size_t interval = ProgressInterval(image.WholeBlocks());
    return 4 + (image.WholeBlocks() + interval - 1) / interval;
}

UpdateResult RunLoaderSteps(control::ControlChannel& channel, const FirmwareImage& image,
                            UpdateHost& host, const LoaderTimeouts& timeouts)
{
    Exchange exchange(channel, host);
    if (auto ended = exchange.Run(LoaderStep::FlashSetup, FlashSetupFrame(), timeouts.flashSetupMs))
        return *ended;

    host.StepProgress();
    if (auto ended =
            exchange.Run(LoaderStep::FlashUpload, FlashUploadFrame(image), timeouts.loaderMs))
        return *ended;

    const size_t wholeBlocks = image.WholeBlocks();
    const size_t interval = ProgressInterval(wholeBlocks);
    for (size_t i = 0; i < wholeBlocks; ++i) {
        host.ServeWaitingMessages();
        if (i % interval == 0)
            host.StepProgress();
        if (auto ended = exchange.Run(LoaderStep::Block, image.Block(i), timeouts.loaderMs))
            return *ended;
    }
    if (image.TailLength() > 0) {
        if (auto ended = exchange.Run(LoaderStep::Tail, image.Tail(), timeouts.loaderMs))
            return *ended;
    }

    host.StepProgress();
    if (auto ended = exchange.Run(LoaderStep::FlashCopy, FlashCopyFrame(), timeouts.loaderMs))
        return *ended;

    host.StepProgress();
    if (auto ended = exchange.Run(LoaderStep::DspReset, DspResetFrame(), timeouts.loaderMs))
        return *ended;

    return exchange.Success();
}

}  // namespace firmware
