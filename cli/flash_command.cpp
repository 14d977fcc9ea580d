// flash: the window's update procedure on several devices at once, one thread and one control
// channel per job, with a progress bar per device on a terminal and plain lines otherwise.
#include "commands.h"
#include "addresses.h"
#include "output.h"
#include "parallel.h"

#include "firmware/firmware_image.h"
#include "firmware/firmware_update.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace cli {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxJobs = 64;
constexpr int kVerifyTimeoutSeconds = 30;
constexpr auto kVerifyQueryPeriod = 1s;
constexpr auto kRedrawPeriod = 200ms;
constexpr int kBarWidth = 30;

// The steps the window's bar takes for an image: one before flash setup, one after it, one per
// progress interval of the whole blocks, one before flash copy and one before DSP reset.
int TotalProgressSteps(const firmware::FirmwareImage& image)
{
    const size_t blocks = image.WholeBlocks();
    const size_t interval = firmware::ProgressInterval(blocks);
    return static_cast<int>(4 + (blocks + interval - 1) / interval);
}

// Every job's stage and progress. On a terminal, a bar per device redrawn from the main
// thread; otherwise a line per stage and per tenth of the way, held in the job's report so that
// each device's lines come out together, in command-line order.
class FlashDisplay {
public:
    FlashDisplay(const std::vector<DeviceAddress>& devices, int totalSteps, bool terminal,
                 std::vector<Report>& reports)
        : totalSteps_(totalSteps), terminal_(terminal), reports_(reports)
    {
        for (const DeviceAddress& device : devices)
            jobs_.push_back({device.text, 0, "Waiting", 0});
    }

    void Stage(size_t job, const std::string& text)
    {
        const std::lock_guard lock(mutex_);
        jobs_[job].stage = text;
        if (!terminal_)
            reports_[job].Out(jobs_[job].address + ": " + text);
    }

    void Step(size_t job)
    {
        const std::lock_guard lock(mutex_);
        Job& state = jobs_[job];
        state.steps = std::min(state.steps + 1, totalSteps_);
        const int tenths = Percent(state) / 10;
        if (!terminal_ && tenths > state.tenthsShown && tenths > 0)
            reports_[job].Out(state.address + ": " + std::to_string(tenths * 10) + "%");
        state.tenthsShown = std::max(state.tenthsShown, tenths);
    }

    // The bar's last text; the report says the rest once every job is done.
    void Finish(size_t job, const std::string& text)
    {
        const std::lock_guard lock(mutex_);
        jobs_[job].stage = text;
    }

    void Redraw()
    {
        if (!terminal_)
            return;
        const std::lock_guard lock(mutex_);
        if (drawn_)
            std::fprintf(stderr, "\033[%zuA", jobs_.size());
        for (const Job& job : jobs_) {
            const int percent = Percent(job);
            const int filled = percent * kBarWidth / 100;
            std::fprintf(stderr, "\r\033[K%-15s [%s%s] %3d%%  %.60s\n", job.address.c_str(),
                         std::string(static_cast<size_t>(filled), '#').c_str(),
                         std::string(static_cast<size_t>(kBarWidth - filled), '.').c_str(),
                         percent, job.stage.c_str());
        }
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    struct Job {
        std::string address;
        int steps;
        std::string stage;
        int tenthsShown;
    };

    int Percent(const Job& job) const { return job.steps * 100 / totalSteps_; }

    std::mutex mutex_;
    std::vector<Job> jobs_;
    const int totalSteps_;
    const bool terminal_;
    std::vector<Report>& reports_;
    bool drawn_ = false;
};

class JobDisplay final : public firmware::UpdateHooks {
public:
    JobDisplay(FlashDisplay& display, size_t job) : display_(display), job_(job) {}
    void ShowStatus(const std::string& text) override { display_.Stage(job_, text); }
    void StepProgress() override { display_.Step(job_); }
    // Nothing waits to be served: the display is drawn by the main thread.
    bool ServeWaitingMessages() override { return false; }

private:
    FlashDisplay& display_;
    size_t job_;
};

struct FlashPlan {
    const firmware::FirmwareImage& image;
    bool verify;
    int verifyTimeoutSeconds;
};

// After the DSP reset the device restarts: a status query a second until one is answered with
// a well-shaped status reply of the model seen before the update, or the time is up. Anything
// else (a late copy of the reset's acknowledgement, a reply of another model) is no answer.
std::optional<std::string> VersionAfterReset(control::DeviceClient& link, int modelCode, int timeoutSeconds)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (auto attempt = Clock::now(); attempt < deadline; attempt = Clock::now()) {
        const auto attemptEnd = std::min(attempt + kVerifyQueryPeriod, deadline);
        link.SendStatusQuery();
        if (const auto status = link.AwaitStatus(attemptEnd, modelCode))
            return status->firmwareVersion;
        // A refused query returns at once; the next one still waits for its second.
        std::this_thread::sleep_until(attemptEnd);
    }
    return std::nullopt;
}

void FlashOne(size_t job, const DeviceAddress& address, const FlashPlan& plan,
              FlashDisplay& display, Report& report)
{
    control::DeviceClient link;
    const auto fail = [&](const std::string& text) {
        display.Finish(job, text);
        report.Error(text);
    };
    if (!link.Connect(address))
        return fail(link.Error());
    std::optional<control::DeviceStatus> before;
    if (plan.verify) {
        display.Stage(job, "Reading the firmware version");
        before = link.ReadStatusBack();
        if (!before)
            return fail(link.Error());
    }

    display.Stage(job, "Initiating firmware update");
    display.Step(job);
    JobDisplay hooks(display, job);
    const firmware::UpdateResult result = link.UpdateFirmware(plan.image, hooks);
    if (result.ending == firmware::UpdateEnding::TimeOut)
        return fail(link.Error());
    if (result.ending == firmware::UpdateEnding::Error)
        return fail(address.text + ": " + result.errorText);
    if (!plan.verify) {
        display.Finish(job, "Firmware update successful");
        report.Out(address.text + ": Firmware update successful");
        return;
    }

    display.Stage(job, "Firmware update successful; waiting for the device to restart");
    const std::string& versionBefore = before->firmwareVersion;
    const auto versionAfter = VersionAfterReset(link, before->modelCode, plan.verifyTimeoutSeconds);
    if (!versionAfter)
        return fail(address.text + ": Firmware update not verified: no status reply within " +
                    std::to_string(plan.verifyTimeoutSeconds) +
                    " s after the DSP reset (firmware before: " + versionBefore + ")");
    if (*versionAfter == versionBefore)
        return fail(address.text + ": Firmware update not verified: firmware before " +
                    versionBefore + ", after " + *versionAfter + " (unchanged)");
    const std::string verified = "Firmware update verified: firmware before " + versionBefore +
                                 ", after " + *versionAfter;
    display.Finish(job, verified);
    report.Out(address.text + ": " + verified);
}

int RunFlash(const Arguments& arguments)
{
    if (arguments.positional.size() < 2)
        throw UsageError("give one or more device addresses and then the firmware file");
    const std::string file = arguments.positional.back();
    const int jobs = WholeNumberOption(arguments, "--jobs", 1, 1, kMaxJobs);
    const bool verify = arguments.Has("--verify");
    if (arguments.Has("--verify-timeout") && !verify)
        throw UsageError("--verify-timeout goes with --verify");
    const int verifyTimeout =
        WholeNumberOption(arguments, "--verify-timeout", kVerifyTimeoutSeconds, 1, 600);
    const auto devices = LookUpAddresses(
        {arguments.positional.begin(), arguments.positional.end() - 1});

    const firmware::LoadResult loaded = firmware::LoadFirmwareImage(file);
    if (!loaded.image) {
        PrintError(firmware::LoadErrorText(loaded.error));
        return kExitDeviceFailed;
    }

    const bool terminal = ProgressOnTerminal();
    const FlashPlan plan{*loaded.image, verify, verifyTimeout};
    std::vector<Report> reports(devices.size());
    FlashDisplay display(devices, TotalProgressSteps(*loaded.image), terminal, reports);
    size_t updated = 0;
    const auto printReport = [&](Report& report) {
        report.PrintHeld();
        updated += report.Failed() ? 0 : 1;
    };
    {
        ParallelRun run(devices.size(), static_cast<size_t>(jobs), [&](size_t i) {
            FlashOne(i, devices[i], plan, display, reports[i]);
        });
        if (terminal) {
            while (!run.WaitAllFor(kRedrawPeriod))
                display.Redraw();
        } else {
            // Each device as soon as it and every device before it are done.
            for (size_t i = 0; i < devices.size(); ++i) {
                run.WaitFor(i);
                printReport(reports[i]);
            }
        }
    }
    if (terminal) {
        display.Redraw();
        for (Report& report : reports)
            printReport(report);
    }
    if (devices.size() > 1)
        PrintOut(std::to_string(updated) + " of " + std::to_string(devices.size()) +
                 " devices updated");
    return updated == devices.size() ? kExitSuccess : kExitDeviceFailed;
}

constexpr OptionSpec kFlashOptions[] = {
    {"--jobs", true},
    {"--verify", false},
    {"--verify-timeout", true},
};

}  // namespace

const Command kFlashCommand{
    "flash", "replace the DSP firmware of one or more devices",
    "Usage: kivoip flash ADDRESS... FILE [--jobs N] [--verify [--verify-timeout SECONDS]]\n"
    "\n"
    "Sends the firmware loader file FILE (*.ldr) to every device with the window's procedure:\n"
    "flash setup (12 s wait), flash upload, the data in 100-byte blocks, flash copy and DSP\n"
    "reset (14 s wait each). The file is read once, before any device is contacted.\n"
    "\n"
    "  --jobs N                  update N devices at once (1 to 64, default 1)\n"
    "  --verify                  read the firmware version first; after the DSP reset, query\n"
    "                            the device once a second until it answers with a status of\n"
    "                            the same model and a four-character version, and fail unless\n"
    "                            that version differs from before\n"
    "  --verify-timeout SECONDS  how long to wait for that answer (default 30)\n"
    "\n"
    "On a terminal each device gets a progress bar on standard error; otherwise every stage is a\n"
    "line on standard output, each device's lines together in the order of the addresses.\n"
    "Errors go to standard error.\n"
    "\n"
    "Exit status: 0 when every device was updated (and verified), 1 otherwise or when FILE\n"
    "cannot be read, 2 for bad arguments.\n",
    kFlashOptions, RunFlash};

}  // namespace cli
