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

// How long a late copy of the previous reply may still be on its way once the next datagram has
// gone out. Short: a device that really answers with the same bytes again costs this much more,
// never the step's whole wait.
constexpr int kLateCopyGraceMs = 150;

// One stop-and-wait exchange. Whole blocks are answered but their replies are not inspected.
class Exchange {
public:
    Exchange(control::ControlChannel& channel, UpdateHost& host) : channel_(channel), host_(host) {}

    std::optional<UpdateResult> Run(LoaderStep step, std::span<const uint8_t> datagram,
                                    int timeoutSeconds)
    {
        const bool inspected = step != LoaderStep::Block;
        channel_.Send(datagram);
        const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
        const int waited = host_.WaitForReply(timeoutSeconds);
        if (waited == 0)
            return UpdateResult{UpdateEnding::TimeOut, {}};
        if (step == LoaderStep::FlashSetup && waited == 1)
            host_.ShowStatus("Firmware update in progress...");
        // A failed wait or receive is a failed step: going on would leave a hole in the image.
        if (waited < 0 || !ReceiveAnswer(inspected, deadline))
            return Failure(step);
        const auto reply = channel_.Reply();
        previousReply_.assign(reply.begin(), reply.end());
        // Whatever came before it, the answer a step inspects decides that step.
        if (inspected && !IsAcknowledgement(channel_.ReplyBuffer(), step))
            return Failure(step);
        return std::nullopt;
    }

private:
    using Clock = std::chrono::steady_clock;

    static UpdateResult Failure(LoaderStep step)
    {
        return {UpdateEnding::Error, Info(step).errorText};
    }

    // Takes the waiting datagram as the answer. One with the previous reply's bytes may be a late
    // copy of that reply: a different datagram that follows within the grace is the answer
    // instead. False when a receive fails.
    bool ReceiveAnswer(bool mayBeCopy, Clock::time_point deadline)
    {
        if (channel_.Receive() < 0)
            return false;
        while (mayBeCopy && IsPreviousReply()) {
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
        }
        return true;
    }

    bool IsPreviousReply() const
    {
        const auto reply = channel_.Reply();
        return !previousReply_.empty() &&
               std::equal(reply.begin(), reply.end(), previousReply_.begin(), previousReply_.end());
    }

    control::ControlChannel& channel_;
    UpdateHost& host_;
    control::Bytes previousReply_;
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

size_t ProgressInterval(size_t wholeBlocks)
{
    return std::max<size_t>(wholeBlocks / 95, 1);
}

UpdateResult RunLoaderSteps(control::ControlChannel& channel, const FirmwareImage& image,
                            UpdateHost& host)
{
    Exchange exchange(channel, host);
    if (auto ended = exchange.Run(LoaderStep::FlashSetup, FlashSetupFrame(),
                                  kFlashSetupTimeoutSeconds))
        return *ended;

    host.StepProgress();
    if (auto ended = exchange.Run(LoaderStep::FlashUpload, FlashUploadFrame(image),
                                  kLoaderTimeoutSeconds))
        return *ended;

    const size_t wholeBlocks = image.WholeBlocks();
    const size_t interval = ProgressInterval(wholeBlocks);
    for (size_t i = 0; i < wholeBlocks; ++i) {
        host.ServeWaitingMessages();
        if (i % interval == 0)
            host.StepProgress();
        if (auto ended = exchange.Run(LoaderStep::Block, image.Block(i), kLoaderTimeoutSeconds))
            return *ended;
    }
    if (image.TailLength() > 0) {
        if (auto ended = exchange.Run(LoaderStep::Tail, image.Tail(), kLoaderTimeoutSeconds))
            return *ended;
    }

    host.StepProgress();
    if (auto ended = exchange.Run(LoaderStep::FlashCopy, FlashCopyFrame(), kLoaderTimeoutSeconds))
        return *ended;

    host.StepProgress();
    if (auto ended = exchange.Run(LoaderStep::DspReset, DspResetFrame(), kLoaderTimeoutSeconds))
        return *ended;

    return {UpdateEnding::Success, {}};
}

}  // namespace firmware
