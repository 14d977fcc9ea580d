/*
 * Turns failures, update steps and discovery progress into the English texts shown to the user.
 * The functions keep no state and only build strings, so they can be called in any order. A value
 * that no switch has a case for comes out as an empty QString, not as a generic message.
 * DeviceFailureText falls back on LoadFailureText, so one call covers both connection and firmware
 * file failures.
 */
#include "status_texts.h"

namespace ostrel {

QString DeviceFailureText(const control::Failure& failure, const QString& address)
{
    using control::FailureKind;
    switch (failure.kind) {
    case FailureKind::TimedOut: return QStringLiteral("Connection timed out on ") + address;
    case FailureKind::WaitFailed: return QStringLiteral("Connection error on ") + address;
    case FailureKind::SocketOpen:
    case FailureKind::Connect:
    case FailureKind::Receive:
        return QStringLiteral("Connection error %1 on ").arg(failure.errorNumber) + address;
    case FailureKind::IncompleteStatus:
        return QStringLiteral("Incomplete status reply from ") + address;
    case FailureKind::NoStatusReply: return QStringLiteral("No status reply from ") + address;
    // The address is dropped here, since the file texts have no place for it.
    default: return LoadFailureText(failure);
    }
}

QString LoadFailureText(const control::Failure& failure)
{
    using control::FailureKind;
    switch (failure.kind) {
    case FailureKind::FileOpen:
    case FailureKind::FileNotRegular:
    case FailureKind::FileInUse:
        return QStringLiteral("Firmware update: error opening firmware file");
    case FailureKind::FileRead:
        return QStringLiteral("Firmware update: error reading firmware file");
    case FailureKind::FileTooLarge:
        return QStringLiteral("Firmware update: firmware file too large");
    default: return {};
    }
}

QString UpdateFailureText(firmware::LoaderStep step)
{
    using firmware::LoaderStep;
    // With no default label, a compiler that checks enum switches can point out a newly added
    // step; the return below still covers a value outside the enumerators.
    switch (step) {
    case LoaderStep::FlashSetup: return QStringLiteral("Firmware update: error in flash setup");
    case LoaderStep::FlashUpload: return QStringLiteral("Firmware update: error in flash upload");
    case LoaderStep::Block:
    case LoaderStep::Tail: return QStringLiteral("Firmware update: error transferring flash data");
    case LoaderStep::FlashCopy: return QStringLiteral("Firmware update: error in flash copy");
    case LoaderStep::DspReset: return QStringLiteral("Firmware update: error in DSP reset");
    }
    return {};
}

QString PassStageText(discovery::PassStage stage)
{
    using discovery::PassStage;
    switch (stage) {
    case PassStage::Browsing: return QStringLiteral("Browsing for Ostrel hardware");
    case PassStage::DoneBrowsing: return QStringLiteral("We are done browsing");
    case PassStage::AddressesUpdated:
        return QStringLiteral("Updated IP addresses for located devices");
    }
    return {};
}

QString DiscoveryStepText(const discovery::DiscoveryStep& step)
{
    using Kind = discovery::DiscoveryStep::Kind;
    switch (step.kind) {
    case Kind::BrowsingForDevices: return QStringLiteral("Browsing for Ostrel hardware");
    case Kind::BrowsingForInstances:
        return QStringLiteral("Browsing for instances of ") + step.name;
    case Kind::Resolving:
        return QStringLiteral("Resolving instance of ") + step.name + u' ' + step.detail;
    case Kind::LookingUp:
        // An empty detail is worded as unicast DNS, so the text never ends in a bare "on".
        return QStringLiteral("Looking up ") + step.name + QStringLiteral(" on ") +
               (step.detail.isEmpty() ? QStringLiteral("unicast DNS") : step.detail);
    case Kind::Found: return step.name + QStringLiteral(" at ") + step.detail;
    }
    return {};
}

QString DiscoveryFailedText(const control::Failure& failure)
{
    // Only the number is used; the failure's kind makes no difference to this text.
    return QStringLiteral("Error starting discovery: %1").arg(failure.errorNumber);
}

}  // namespace ostrel
