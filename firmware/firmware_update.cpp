#include "firmware_update.h"

#include <algorithm>
#include <chrono>

namespace firmware {

namespace {

struct StepInfo {
    LoaderStep step;
    uint8_t ackCode;
    const char* errorText;
};

constexpr StepInfo kSteps[] = {
    {LoaderStep::FlashSetup, 0xAF, "Firmware update: error in flash setup"},
    {LoaderStep::FlashUpload, 0x77, "Firmware update: error in flash upload"},
    {LoaderStep::Block, 0x00, "Firmware update: error transferring flash data"},
    {LoaderStep::Tail, 0x13, "Firmware update: error transferring flash data"},
    {LoaderStep::FlashCopy, 0xAD, "Firmware update: error in flash copy"},
    {LoaderStep::DspReset, 0xAC, "Firmware update: error in DSP reset"},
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

// How long a late copy of an earlier reply may still be on its way once the next datagram has
// gone out. Short: a device that really answers with the same bytes again costs this much more,
// never the step's whole wait.
constexpr int kLateCopyGraceMs = 150;
// Before a step whose answer decides anything, the socket must stay quiet this long for late
// copies to be taken as gone: the grace, or longer once copies were seen, as they then come
// however late the peer or the network lets them (a few steps per update pay it).
constexpr int kSettleQuietMs = kLateCopyGraceMs;
constexpr int kSettleQuietAfterCopiesMs = 1000;
// Bounds the whole settling, against a peer that floods.
constexpr int kMaxSettleMs = 3000;
// The distinct answers remembered for recognising late copies of them.
constexpr size_t kRememberedAnswers = 8;

// One stop-and-wait exchange: one datagram in flight, and a reply taken only as the answer to
// the datagram just sent. Whole blocks are answered but their replies are not inspected.
class Exchange {
public:
    Exchange(control::ControlChannel& channel, UpdateHost& host) : channel_(channel), host_(host) {}

    std::optional<UpdateResult> Run(LoaderStep step, std::span<const uint8_t> datagram,
                                    int timeoutMs)
    {
        // Before a step whose answer decides anything, the copies that may still be on their
        // way are let in and dropped, where one could pass for that answer: once the peer was
        // seen answering more than once, or when an earlier answer has the acknowledgement's
        // bytes (the blocks' answers may be the tail's).
        if (step != LoaderStep::Block && (copiesSeen_ || EarlierAnswerAcknowledges(step)))
            SettleLateCopies();
        channel_.Send(datagram);
        NoteDiscardedCopies();
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const int waited = host_.WaitForReply(timeoutMs);
        if (waited == 0)
            return UpdateResult{UpdateEnding::TimeOut, {}};
        if (step == LoaderStep::FlashSetup && waited == 1)
            host_.ShowStatus("Firmware update in progress...");
        // A failed wait or receive is a failed step: going on would leave a hole in the image.
        if (waited < 0 || !ReceiveAnswer(step, deadline))
            return Failure(step);
        Remember(step);
        // Whatever came before it, the answer a step inspects decides that step.
        if (step != LoaderStep::Block && !IsAcknowledgement(channel_.ReplyBuffer(), step))
            return Failure(step);
        return std::nullopt;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Answer {
        control::Bytes bytes;
        bool ofBlock;
    };

    static UpdateResult Failure(LoaderStep step)
    {
        return {UpdateEnding::Error, Info(step).errorText};
    }

    // Takes the waiting datagram as the answer. One with the bytes of an earlier answer may be a
    // late copy of it: while it may be, a datagram that follows within the grace is looked at
    // instead. False when a receive fails.
    bool ReceiveAnswer(LoaderStep step, Clock::time_point deadline)
    {
        if (channel_.Receive() < 0)
            return false;
        while (MayBeLateCopy(step)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return true;
            const int more = channel_.WaitForReplyMs(
                static_cast<int>(std::min<int64_t>(left.count(), kLateCopyGraceMs)));
            if (more == 0)
                return true;  // nothing else came: the same bytes are this datagram's answer
            if (more < 0 || channel_.Receive() < 0)
                return false;
            copiesSeen_ = true;
        }
        return true;
    }

    // Every block has the same answer and a right acknowledgement may equal an earlier one, so
    // a repeated answer is suspect only with reason: copies seen before, a block answered like
    // another step, or an answer that would fail its step.
    bool MayBeLateCopy(LoaderStep step)
    {
        const Answer* earlier = EarlierAnswer();
        if (!earlier)
            return false;
        if (step == LoaderStep::Block && !earlier->ofBlock)
            copiesSeen_ = true;
        return copiesSeen_ ||
               (step != LoaderStep::Block && !IsAcknowledgement(channel_.ReplyBuffer(), step));
    }

    const Answer* EarlierAnswer() const
    {
        const auto reply = channel_.Reply();
        for (const Answer& answer : answers_)
            if (std::ranges::equal(reply, answer.bytes))
                return &answer;
        return nullptr;
    }

    bool EarlierAnswerAcknowledges(LoaderStep step) const
    {
        return std::ranges::any_of(answers_, [step](const Answer& answer) {
            return IsAcknowledgement(answer.bytes, step);
        });
    }

    void Remember(LoaderStep step)
    {
        if (EarlierAnswer())
            return;
        const auto reply = channel_.Reply();
        if (answers_.size() == kRememberedAnswers)
            answers_.erase(answers_.begin());
        answers_.push_back({{reply.begin(), reply.end()}, step == LoaderStep::Block});
    }

    void SettleLateCopies()
    {
        const auto end = Clock::now() + std::chrono::milliseconds(kMaxSettleMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            const int quiet = copiesSeen_ ? kSettleQuietAfterCopiesMs : kSettleQuietMs;
            if (left.count() <= 0 || channel_.WaitForReplyMs(static_cast<int>(
                                         std::min<int64_t>(left.count(), quiet))) <= 0)
                return;
            channel_.DiscardWaitingDatagrams();
            copiesSeen_ = true;
        }
    }

    // Datagrams dropped between two sends (by the send itself or by the program's own watch on
    // the socket) were answers nobody asked for.
    void NoteDiscardedCopies()
    {
        const uint64_t discarded = channel_.DiscardedDatagrams();
        if (discardedAtLastSend_ && *discardedAtLastSend_ != discarded)
            copiesSeen_ = true;
        discardedAtLastSend_ = discarded;
    }

    control::ControlChannel& channel_;
    UpdateHost& host_;
    std::vector<Answer> answers_;
    bool copiesSeen_ = false;
    std::optional<uint64_t> discardedAtLastSend_;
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

    return {UpdateEnding::Success, {}};
}

}  // namespace firmware
