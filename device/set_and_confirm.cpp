/*
 * Sends settings in turn, then reads the status once and judges the answered settings by it. The
 * count of answered settings, `sent`, divides the list when the outcomes are built.
 */
#include "set_and_confirm.h"

namespace device {

namespace {

SettingOutcome Confirmation(const SettingToSet& sent, const DeviceStatus& status)
{
    // An unknown model code counts as the Overvox, so speaker and surface settings are NotReported
    // for it.
    if (!ModelHas(ModelFromCode(status.modelCode), sent.id))
        return {SettingOutcome::Kind::NotReported};
    const int reported = ValueIn(status, sent.id);
    if (reported == sent.value)
        return {SettingOutcome::Kind::Confirmed, reported};
    return {SettingOutcome::Kind::Differs, reported};
}

}  // namespace

SetAndConfirmResult SetAndConfirm(DeviceClient& client, std::span<const SettingToSet> settings)
{
    SetAndConfirmResult result;
    size_t sent = 0;
    for (; sent < settings.size(); ++sent) {
        auto answered = client.Exchange(SettingFrame(settings[sent].id, settings[sent].value));
        if (!answered) {
            result.exchangeFailure = answered.error();
            break;
        }
    }
    std::optional<DeviceStatus> status;
    // Asked even after a failed exchange, because the settings answered before it can still be
    // confirmed.
    if (sent > 0) {
        auto asked = client.AskStatus();
        if (asked)
            status = *asked;
        else if (asked.error() != result.exchangeFailure)
            result.readBackFailure = asked.error();
    }
    // If the second of three settings fails, `sent` is 1: the first is judged by the status, the
    // second is NotAnswered, the third NotSent.
    for (size_t i = 0; i < settings.size(); ++i) {
        if (i < sent)
            result.outcomes.push_back(status ? Confirmation(settings[i], *status)
                                             : SettingOutcome{SettingOutcome::Kind::NotReadBack});
        else
            result.outcomes.push_back(
                {i == sent ? SettingOutcome::Kind::NotAnswered : SettingOutcome::Kind::NotSent});
    }
    return result;
}

}  // namespace device
