// flash: the window's update procedure on several devices at once, one thread and one control
// channel per job, with a progress bar per device on a terminal and plain lines otherwise.
#include "commands.h"
#include "fleet.h"
#include "console/settings.h"

#include "firmware/firmware_image.h"
#include "firmware/firmware_update.h"

#include <QJsonArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <thread>

namespace cli {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxJobs = 64;
// Used when --verify-timeout is not given; RunFlash accepts 1 to 600 for the option itself.
constexpr int kVerifyTimeoutSeconds = 30;
constexpr int kBarWidth = 30;

// Every job's stage and progress. On a terminal, a bar per device redrawn from the main
// thread; otherwise a line on standard error per stage and per tenth of the way, held in the
// job's report so that each device's lines come out together, in command-line order. Neither
// with --quiet or --json.
class FlashDisplay {
public:
    FlashDisplay(const Targets& targets, int totalSteps, bool terminal)
        : totalSteps_(totalSteps), terminal_(terminal)
    {
        // One entry per target, in command-line order, so a job's number is its index. The vector
        // does not grow afterwards. Until the device is looked up, the argument as typed takes the
        // place of its address.
        for (size_t i = 0; i < targets.Count(); ++i)
            jobs_.push_back({targets.Argument(i), 0, "Waiting", 0, nullptr});
    }

    // The job's device, looked up.
    void Attach(size_t job, Report& report)
    {
        const std::lock_guard lock(mutex_);
        jobs_[job].report = &report;
        jobs_[job].address = report.Address();
    }

    // Without a terminal the text goes through the job's report, so Attach must have run for this
    // job first.
    void Stage(size_t job, const std::string& text)
    {
        const std::lock_guard lock(mutex_);
        jobs_[job].stage = text;
        if (!terminal_)
            jobs_[job].report->Progress(jobs_[job].address + ": " + text);
    }

    void Step(size_t job)
    {
        const std::lock_guard lock(mutex_);
        Job& state = jobs_[job];
        // Capped at the total, so extra steps cannot push the bar beyond 100%.
        state.steps = std::min(state.steps + 1, totalSteps_);
        // Whole tenths limit the plain output. With 200 steps, step 20 prints "10%", steps 21 to
        // 39 print nothing and step 40 prints "20%". With only 4 steps, the first already stands
        // at 25% and prints "20%", skipping 10.
        const int tenths = Percent(state) / 10;
        if (!terminal_ && tenths > state.tenthsShown && tenths > 0)
            state.report->Progress(state.address + ": " + std::to_string(tenths * 10) + "%");
        // Remembering the highest tenth reached keeps the same percentage from being printed again
        // on the next step.
        state.tenthsShown = std::max(state.tenthsShown, tenths);
    }

    // The bar's last text; the report says the rest once every job is done.
    void Finish(size_t job, const std::string& text)
    {
        const std::lock_guard lock(mutex_);
        jobs_[job].stage = text;
    }

    // Holds the lock for the whole drawing, so the bars show one consistent moment and workers
    // wait briefly to report.
    void Redraw()
    {
        const std::lock_guard lock(mutex_);
        // From the second drawing on, the cursor first goes up one line per job to overwrite the
        // old bars. This counts on nothing else having written to the terminal in between.
        if (drawn_)
            std::fprintf(stderr, "\033[%zuA", jobs_.size());
        for (const Job& job : jobs_) {
            const int percent = Percent(job);
            // Rounds down: 50% fills 15 of the 30 places and 99% fills 29, so the bar is full only
            // at 100%. The cap in Step keeps the count of dots from going below zero.
            const int filled = percent * kBarWidth / 100;
            // Each line is erased before it is written, or the tail of a longer earlier stage text
            // would remain. The first column is 15 wide, the length of the longest dotted IPv4
            // address.
            std::fprintf(stderr, "\r\033[K%-15s [%s%s] %3d%%  %.60s\n",
                         Printable(job.address).c_str(),
                         std::string(static_cast<size_t>(filled), '#').c_str(),
                         std::string(static_cast<size_t>(kBarWidth - filled), '.').c_str(), percent,
                         Printable(job.stage).c_str());
        }
        std::fflush(stderr);
        drawn_ = true;
    }

private:
    struct Job {
        std::string address;
        int steps;
        std::string stage;
        // The highest tenth reached so far, kept on a terminal as well, where no lines are printed
        // for it.
        int tenthsShown;
        // Null until Attach; the display does not own the report.
        Report* report;
    };

    // Integer division rounds down, and totalSteps_ must be above zero.
    int Percent(const Job& job) const { return job.steps * 100 / totalSteps_; }

    // Guards jobs_, which the job threads change while the main thread draws from it.
    std::mutex mutex_;
    std::vector<Job> jobs_;
    const int totalSteps_;
    const bool terminal_;
    bool drawn_ = false;
};

// Ties the update procedure's callbacks to one job of the shared display, so the procedure needs
// to know nothing of job numbers. The display is held by reference and must outlive the update.
class JobDisplay final : public firmware::UpdateHooks {
public:
    JobDisplay(FlashDisplay& display, size_t job) : display_(display), job_(job) {}
    void UpdateInProgress() override { display_.Stage(job_, "Firmware update in progress..."); }
    void StepProgress() override { display_.Step(job_); }
    // Nothing waits to be served: the display is drawn by the main thread.
    bool ServeWaitingMessages() override { return false; }

private:
    FlashDisplay& display_;
    size_t job_;
};

// What all jobs share, read and not changed by them. The image is a reference to the one loaded in
// RunFlash, which stays alive until every job is done, so its bytes are not copied per device.
struct FlashPlan {
    const firmware::FirmwareImage& image;
    std::string fileName;  // the base name, which says the model the firmware is for
    bool force;
    bool verify;
    int verifyTimeoutSeconds;
};

// Looks at the first letter alone, and only at capitals: a name starting with O gets "an", one
// starting with F gets "a". The name must not be empty.
std::string WithArticle(const std::string& modelName)
{
    const bool vowel = std::string_view("AEIOU").find(modelName.front()) != std::string_view::npos;
    return (vowel ? "an " : "a ") + modelName;
}

// The window offers a model only the files named as its firmware: the same rule here, for the
// models kivoip knows. Empty when the file's name fits the device's model.
std::optional<Failure> ModelMismatch(const std::string& fileName, int modelCode)
{
    const auto deviceModel = device::KnownModel(modelCode);
    // A device kivoip cannot name may be any hardware: no file can be checked against it.
    if (!deviceModel)
        return Failure{code::kUnknownModel, "the device is an " + ModelText(modelCode) +
                                                ", no firmware is known to fit it; --force "
                                                "flashes it anyway"};
    // This test alone decides whether the file fits. The loop below only chooses the wording,
    // naming the model the file belongs to if there is one, and both messages carry the same code.
    if (device::IsFirmwareFileOf(*deviceModel, fileName))
        return std::nullopt;
    const std::string deviceName = device::ModelName(*deviceModel);
    for (const device::ModelFacts& other : device::Models()) {
        if (device::IsFirmwareFileOf(other.model, fileName)) {
            return Failure{code::kModelMismatch, fileName + " is firmware for the " + other.name +
                                                     ", the device is " + WithArticle(deviceName) +
                                                     "; --force flashes it anyway"};
        }
    }
    return Failure{code::kModelMismatch, fileName + " is not named as firmware for the " +
                                             deviceName + " (" +
                                             device::FactsOf(*deviceModel).loaderFilePattern +
                                             "); --force flashes it anyway"};
}

// Takes one device through connecting, the model check, the update and, if asked for,
// verification. The first failure ends the job, and as each job has its own link and report, the
// other jobs are unaffected.
void FlashOne(size_t job, const DeviceAddress& address, const FlashPlan& plan,
              FlashDisplay& display, Report& report)
{
    device::DeviceClient link;
    // Puts the reason in both the bar and the report, so the two cannot disagree. It returns
    // nothing, which lets a caller write "return fail(...)" to end the job.
    const auto fail = [&](const Failure& failure) {
        display.Finish(job, failure.reason);
        report.Fail(failure);
    };
    if (auto connected = link.Connect(address); !connected)
        return fail(ClientFailure(connected.error()));
    // The model, so that no device is sent another model's firmware, and the version before.
    std::optional<control::DeviceStatus> before;
    // With --force alone no status is asked and before stays empty. Code further down may read it
    // only on the verify path, where this branch has run.
    if (!plan.force || plan.verify) {
        display.Stage(job, "Reading the model and firmware version");
        auto asked = link.AskStatus();
        if (!asked)
            return fail(ClientFailure(asked.error()));
        before = *asked;
        report.Merge(ModelJson(before->modelCode));
        report.Set("firmwareBefore", FirmwareJson(before->firmwareVersion));
        // With --force and --verify together the model is read and reported but not compared with
        // the file name.
        if (!plan.force)
            if (const auto mismatch = ModelMismatch(plan.fileName, before->modelCode))
                return fail(*mismatch);
    }

    display.Stage(job, "Initiating firmware update");
    display.Step(job);
    JobDisplay hooks(display, job);
    const firmware::UpdateResult result = link.UpdateFirmware(plan.image, hooks);
    // These two endings come with a failure from the client, whereas Error names the step that
    // failed, so each is turned into a message in its own way.
    if (result.ending == firmware::UpdateEnding::TimeOut ||
        result.ending == firmware::UpdateEnding::NotStarted)
        return fail(ClientFailure(*result.failure));
    if (result.ending == firmware::UpdateEnding::Error)
        return fail(UpdateFailure(result.failedStep));
    // Set before verification: a device that took the update but could not be verified reports
    // updated as true along with an error.
    report.Set("updated", true);
    if (!plan.verify) {
        display.Finish(job, "Firmware update successful");
        report.Out(address.text + ": Firmware update successful");
        return;
    }

    display.Stage(job, "Firmware sent; verifying after the restart");
    // Present for certain here, because verify made the status query above run and a failed query
    // has already ended the job.
    const std::string& versionBefore = before->firmwareVersion;
    const auto versionAfter = link.VersionAfterRestart(
        before->modelCode, std::chrono::seconds(plan.verifyTimeoutSeconds));
    if (!versionAfter)
        return fail({code::kNotVerified,
                     "Firmware update not verified: no status reply within " +
                         std::to_string(plan.verifyTimeoutSeconds) +
                         " s after the DSP reset (firmware before: " + versionBefore + ")"});
    report.Set("firmwareAfter", FirmwareJson(*versionAfter));
    // The same version before and after counts as not verified, since it cannot show that the new
    // firmware is running. Flashing the version a device already has therefore fails with
    // --verify, even when every step of the update succeeded.
    if (*versionAfter == versionBefore)
        return fail({code::kNotVerified, "Firmware update not verified: firmware before " +
                                             versionBefore + ", after " + *versionAfter +
                                             " (unchanged)"});
    report.Set("verified", true);
    const std::string verified =
        "Firmware update verified: firmware before " + versionBefore + ", after " + *versionAfter;
    display.Finish(job, verified);
    report.Out(address.text + ": " + verified);
}

int RunFlash(const Arguments& arguments)
{
    if (arguments.positional.size() < 2)
        throw UsageError("give one or more device addresses and then the firmware file");
    // The last argument is the file and all those before it are devices, which is why at least two
    // are required.
    const std::string file = arguments.positional.back();
    const int jobs = WholeNumberOption(arguments, "--jobs", 1, 1, kMaxJobs);
    const bool verify = arguments.Has("--verify");
    // Refused instead of ignored, so that nobody takes a given time-out to mean that verification
    // was on.
    if (arguments.Has("--verify-timeout") && !verify)
        throw UsageError("--verify-timeout goes with --verify");
    const int verifyTimeout =
        WholeNumberOption(arguments, "--verify-timeout", kVerifyTimeoutSeconds, 1, 600);
    Targets targets(
        std::vector<std::string>(arguments.positional.begin(), arguments.positional.end() - 1));

    const bool force = arguments.Has("--force");
    const auto loaded = firmware::LoadFirmwareImage(file);
    // Kept instead of thrown, because each device should still get its own entry in the report
    // when the file is unusable.
    std::optional<Failure> fileFailure;
    if (!loaded)
        fileFailure = FileFailure(loaded.error());
    else if (loaded->bytes.empty() && !force)
        fileFailure = Failure{code::kFile, file + ": empty: an empty image is no firmware; " +
                                               "--force sends it anyway"};
    // A device's fields before anything is known of it.
    const QJsonValue unknown(QJsonValue::Null);
    // Every report starts from these values, so a device that fails early still has the same JSON
    // keys as one that succeeds.
    QJsonObject fields{{"updated", false},
                       {"model", unknown},
                       {"modelCode", unknown},
                       {"firmwareBefore", unknown}};
    if (verify) {
        fields.insert("firmwareAfter", unknown);
        fields.insert("verified", false);
    }
    if (fileFailure) {
        // No device is sent anything; each is reported with the file's failure, or its own.
        const Failure& failure = *fileFailure;
        PrintFailure(failure.reason);
        QJsonArray devices;
        for (size_t i = 0; i < targets.Count(); ++i) {
            const Target target = targets.Await(i);
            Report report;
            report.Merge(fields);
            ReportTarget(targets, target, report);
            // A device that could not be looked up keeps its own failure; the others are given the
            // file's.
            if (target.failure) {
                report.PrintHeld();
            } else {
                report.Fail(failure);
            }
            devices.append(report.Json());
        }
        if (Mode().json)
            PrintJson(devices);
        return kExitDeviceFailed;
    }

    const bool terminal = ProgressOnTerminal();
    // Only the base name goes into the plan, because the model patterns describe file names and a
    // directory in front would keep them from matching.
    const FlashPlan plan{*loaded, std::filesystem::path(file).filename().string(), force, verify,
                         verifyTimeout};
    FlashDisplay display(targets, int(firmware::ProgressSteps(*loaded)), terminal);
    const FleetOutcome outcome = ForEachTarget(
        targets, fields, static_cast<size_t>(jobs),
        [&](size_t i, const Target& target, Report& report) {
            // Must come before anything else the job shows: Stage and Step write through the
            // attached report when there is no terminal.
            display.Attach(i, report);
            // A target without an address is not contacted; its bar just ends with the reason.
            if (!target.address)
                return display.Finish(i, target.failure->reason);
            FlashOne(i, *target.address, plan, display, report);
        },
        terminal ? std::function<void()>([&] { display.Redraw(); }) : std::function<void()>());
    // The closing count is left out for a single device, whose own result line already says it
    // all.
    if (targets.Count() > 1 && TextResults())
        PrintOut(std::to_string(outcome.succeeded) + " of " + std::to_string(outcome.total) +
                 " devices updated");
    return outcome.ExitCode();
}

// The flag marks the options that take a value, so --verify and --force stand alone.
constexpr OptionSpec kFlashOptions[] = {
    {"--jobs", true},
    {"--verify", false},
    {"--verify-timeout", true},
    {"--force", false},
};

}  // namespace

const Command kFlashCommand{
    "flash", "replace the DSP firmware of one or more devices",
    "Usage: kivoip flash ADDRESS... FILE [--jobs N] [--verify [--verify-timeout SECONDS]]\n"
    "                    [--force] [--json] [--quiet]\n"
    "\n"
    "Sends the firmware loader file FILE (*.ldr) to every device with the window's procedure:\n"
    "flash setup (12 s wait), flash upload, the data in 100-byte blocks, flash copy and DSP\n"
    "reset (14 s wait each). The file is read once, before any device is contacted; an empty\n"
    "file is no firmware and is refused unless --force.\n"
    "\n"
    "Each device is first asked for its status: its model decides which file it takes, by the\n"
    "rule of the window's file dialog. FILE's name must match the model's pattern, 'KivoIP\n"
    "Overvox D*.ldr', 'KivoIP Overvox_AMP D*.ldr' or 'KivoIP Flatvox D*.ldr' (case counts); a\n"
    "device of another model, or of a model code none of the three reports, fails and is sent\n"
    "nothing of the update, the others go on.\n"
    "\n"
    "  --jobs N                  update N devices at once (1 to 64, default 1)\n"
    "  --verify                  read the firmware version first; after the DSP reset, query\n"
    "                            the device once a second until it answers with a status of\n"
    "                            the same model and a version, and fail unless\n"
    "                            that version differs from before\n"
    "  --verify-timeout SECONDS  how long to wait for that answer (default 30)\n"
    "  --force                   flash FILE whatever the devices' models (no status asked\n"
    "                            first, unless --verify)\n"
    "\n"
    "  --json                    one JSON array: per device address, name, updated, model,\n"
    "                            modelCode and firmwareBefore (null when not read, as with\n"
    "                            --force alone), with --verify firmwareAfter and verified;\n"
    "                            error {code, message} for a device that failed\n"
    "  --quiet                   print errors only\n"
    "\n"
    "Progress goes to standard error: on a terminal a progress bar per device, otherwise a line\n"
    "per stage, each device's lines together in the order of the addresses; none with --json\n"
    "or --quiet. The results go to standard output, errors to standard error.\n"
    "\n"
    "Exit status: 0 when every device was updated (and verified), 1 otherwise or when FILE\n"
    "cannot be read, 2 for bad arguments.\n",
    kFlashOptions, RunFlash};

}  // namespace cli
