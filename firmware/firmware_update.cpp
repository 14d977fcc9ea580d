#include "firmware_update.h"

#include <algorithm>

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

// One stop-and-wait exchange. Whole blocks are answered but their replies are not inspected.
class Exchange {
public:
    Exchange(control::ControlChannel& channel, UpdateHost& host) : channel_(channel), host_(host) {}

    std::optional<UpdateResult> Run(LoaderStep step, std::span<const uint8_t> datagram,
                                    int timeoutSeconds)
    {
        channel_.Send(datagram);
        const int waited = host_.WaitForReply(timeoutSeconds);
        if (waited == 0)
            return UpdateResult{UpdateEnding::TimeOut, {}};
        if (step == LoaderStep::FlashSetup && waited == 1)
            host_.ShowStatus("Firmware update in progress...");
        // A failed wait or receive is a failed step: going on would leave a hole in the image.
        if (waited < 0 || channel_.Receive() < 0)
            return Failure(step);
        // Copies of the previous reply that came in after this datagram went out (too late to be
        // discarded before the send) are no answer to it: the step's own reply is waited for.
        for (int copies = 0; copies < kMaxLateCopies && step != LoaderStep::Block &&
                             !IsAcknowledgement(channel_.ReplyBuffer(), step) && IsPreviousReply();
             ++copies) {
            const int again = host_.WaitForReply(timeoutSeconds);
            if (again == 0)
                return UpdateResult{UpdateEnding::TimeOut, {}};
            if (again < 0 || channel_.Receive() < 0)
                return Failure(step);
        }
        const auto reply = channel_.Reply();
        previousReply_.assign(reply.begin(), reply.end());
        if (step != LoaderStep::Block && !IsAcknowledgement(channel_.ReplyBuffer(), step))
            return Failure(step);
        return std::nullopt;
    }

private:
    static UpdateResult Failure(LoaderStep step)
    {
        return {UpdateEnding::Error, Info(step).errorText};
    }

    static constexpr int kMaxLateCopies = 16;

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
