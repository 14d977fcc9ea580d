// The device's firmware loader, driven step by step over the control channel: flash setup,
// flash upload with the image size, the data blocks and tail, flash copy and DSP reset. Each
// datagram waits for its reply before the next one goes out; nothing is retried, and nothing is
// sent after a failure.
#pragma once

#include "firmware_image.h"

#include "control/control_channel.h"

#include <optional>
#include <span>
#include <vector>

namespace firmware {

enum class LoaderStep { FlashSetup, FlashUpload, Block, Tail, FlashCopy, DspReset };

// How long each step waits for its reply: flash setup erases the flash first.
struct LoaderTimeouts {
    int flashSetupMs = 12000;
    int loaderMs = 14000;
};

control::Bytes FlashSetupFrame();
control::Bytes FlashUploadFrame(const FirmwareImage& image);
control::Bytes FlashCopyFrame();
control::Bytes DspResetFrame();

// An acknowledgement carries 0x0A in byte 9 and the step's code in byte 10.
bool IsAcknowledgement(std::span<const uint8_t> replyBuffer, LoaderStep step);

// Blocks between two steps of the progress bar: every W / 95 blocks, and every block when
// that is 0.
size_t ProgressInterval(size_t wholeBlocks);
// The steps of the progress bar over a whole update of the image: the program's own before flash
// setup, then those RunLoaderSteps takes (after flash setup, one per progress interval of the
// whole blocks, before flash copy and before DSP reset).
size_t ProgressSteps(const FirmwareImage& image);

// What the procedure needs of the program that shows it.
class UpdateHooks {
public:
    virtual ~UpdateHooks() = default;
    // The device has answered flash setup: the update is under way.
    virtual void UpdateInProgress() = 0;
    virtual void StepProgress() = 0;
    // Called before each whole block. True when anything was served.
    virtual bool ServeWaitingMessages() = 0;
};

// ... and of the connection it runs on: the exchanges of the steps. A time-out and a failed wait
// are reported the way the program reports a wait; the reply is taken into the channel's buffer.
class UpdateHost : public UpdateHooks {
public:
    // Sends the datagram and takes its reply, waiting at most timeoutMs: done when it came;
    // TimedOut, WaitFailed or Receive otherwise.
    virtual control::Result<void> ExchangeStep(std::span<const uint8_t> datagram,
                                               int timeoutMs) = 0;
    // Takes one more datagram for the step sent last, waiting at most timeoutMs.
    virtual control::Result<void> AwaitStepReply(int timeoutMs) = 0;
};

enum class UpdateEnding {
    Success,
    Error,  // a step failed: refused, or its wait or receive failed
    TimeOut,  // a step's wait ran out; the host's wait has reported it
    NotStarted,  // the program could not start it (no channel); its failure is reported
};

// A wait beyond a step's reply, taken only where a copy of an earlier answer showed: a grace
// for the real answer after a datagram with an earlier answer's bytes, or quiet before sending
// a step that a copy could pass.
struct LoaderPause {
    enum class Kind { Grace, Settle };
    LoaderStep step;
    Kind kind;
    bool operator==(const LoaderPause&) const = default;
};

struct UpdateResult {
    UpdateEnding ending;
    LoaderStep failedStep = LoaderStep::FlashSetup;  // for the error ending
    std::vector<LoaderPause> pauses;  // in the order they were taken
    // Why, for the time-out ending (TimedOut) and a client without a channel (NotStarted).
    std::optional<control::Failure> failure = {};
};

// Runs flash setup to DSP reset. Expects the progress bar already shown and stepped once.
UpdateResult RunLoaderSteps(control::ControlChannel& channel, const FirmwareImage& image,
                            UpdateHost& host, const LoaderTimeouts& timeouts = {});

}  // namespace firmware
