// The window's words for what the layers below report as values: the status line's texts for a
// device's failures, a firmware file that cannot be loaded and a firmware update's steps.
#pragma once

#include "device/device_client.h"
#include "discovery/discovery_engine.h"
#include "firmware/firmware_image.h"
#include "firmware/firmware_update.h"

#include <QString>

namespace ostrel {

// "Connection timed out on ADDRESS", "Connection error 13 on ADDRESS", ...
QString DeviceFailureText(const control::Failure& failure, const QString& address);
QString LoadFailureText(const control::Failure& failure);
// The error of a firmware update that failed at `step`.
QString UpdateFailureText(firmware::LoaderStep step);
inline constexpr const char* kUpdateInProgressText = "Firmware update in progress...";
QString PassStageText(discovery::PassStage stage);
QString DiscoveryStepText(const discovery::DiscoveryStep& step);
// The browse refused: its DNS-SD code.
QString DiscoveryFailedText(const control::Failure& failure);

}  // namespace ostrel
