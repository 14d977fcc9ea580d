#include "dialog_layout.h"

#include <QFontDatabase>
#include <QFontMetrics>

#include <ostrel/version.h>

#include <array>
#include <string>

namespace ostrel {

namespace {
using K = ControlKind;
using W = MainWindowWidgets;
using main_window_rows::kOff;
using main_window_rows::kOn;

// The kind of control that shows a setting of the kind.
constexpr ControlKind ControlKindOf(device::ValueKind kind)
{
    switch (kind) {
    case device::ValueKind::Switch: return K::CheckBox;
    case device::ValueKind::Level: return K::Trackbar;
    case device::ValueKind::Preset: return K::ComboBox;
    }
    return K::Label;
}

constexpr bool IsLabel(int id)
{
    for (const ControlSpec& spec : MainWindowControls())
        if (spec.id == id)
            return spec.kind == K::Label;
    return false;
}

// Each setting has one control at most, of its kind, and its caption is a label of the table.
constexpr bool SettingControlsFitTheirSettings()
{
    std::array<int, device::kSettingCount> controls{};
    for (const ControlSpec& spec : MainWindowControls()) {
        // std::get_if is no constant expression here for GCC 12.
        if (!std::holds_alternative<SettingControl>(spec.role))
            continue;
        const SettingControl& setting = std::get<SettingControl>(spec.role);
        if (spec.kind != ControlKindOf(device::FactsOf(setting.id).kind) ||
            ++controls[size_t(setting.id)] > 1 ||
            (setting.caption != kNoId && !IsLabel(setting.caption)))
            return false;
    }
    return true;
}
static_assert(SettingControlsFitTheirSettings(),
              "a setting's control is of its kind, one at most, captioned by a label");

// clang-format off
const CaptionOf kMainCaptions[] = {
    {&W::deviceNameLabel, &W::deviceNameText},
    {&W::firmwareVersionLabel, &W::firmwareVersionText},
};
// clang-format on

// The About box's version line: project()'s version.
const std::string kVersionLine = std::string("Version ") + kVersion;

// The labels show their captions (Latin-1), which a screen reader reads as their names.
// clang-format off
const ControlSpec kAboutControls[] = {
    {kNoId, K::Icon, "", {14, 14, 21, 20}, kOn, kOn, "Application icon", {}},
    {kAboutVersion, K::Label, kVersionLine.c_str(), {47, 16, 89, 8}, kOn, kOn, nullptr, {}},
    {kAboutCopyright, K::Label, "Copyright \xA9 2026 The Ostrel Rerid developers", {47, 33, 247, 23}, kOn, kOn, nullptr, {}},
    {kHiddenOkButton, K::PushButton, "OK", {258, 71, 50, 14}, kOn, kOn, nullptr, {}},
};
// clang-format on

// Integer a * b / c rounded to nearest, as the Windows conversion does.
int MulDiv(int a, int b, int c)
{
    const long long product = static_cast<long long>(a) * b;
    return static_cast<int>((product >= 0 ? product + c / 2 : product - c / 2) / c);
}
}  // namespace

const SettingControl* SettingControlOf(device::SettingId id)
{
    for (const ControlSpec& spec : MainWindowControls())
        if (const auto* setting = std::get_if<SettingControl>(&spec.role);
            setting && setting->id == id)
            return setting;
    return nullptr;
}

std::span<const CaptionOf> MainWindowCaptions() { return kMainCaptions; }
std::span<const ControlSpec> AboutBoxControls() { return kAboutControls; }

QFont DialogFont()
{
    for (const char* family : {"MS Shell Dlg 2", "MS Shell Dlg"}) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(family)))
            return QFont(QString::fromLatin1(family), 8);
    }
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(8);
    return font;
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int alphabetWidth = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = (alphabetWidth / 26 + 1) / 2;
    baseY_ = metrics.height();
}

int DialogUnits::X(int dlu) const { return MulDiv(dlu, baseX_, 4); }
int DialogUnits::Y(int dlu) const { return MulDiv(dlu, baseY_, 8); }

QRect DialogUnits::ToPixels(const QRect& dlu) const
{
    const int left = X(dlu.x());
    const int top = Y(dlu.y());
    return QRect(left, top, X(dlu.x() + dlu.width()) - left, Y(dlu.y() + dlu.height()) - top);
}

QSize DialogUnits::ToPixels(const QSize& dlu) const
{
    return QSize(X(dlu.width()), Y(dlu.height()));
}

}  // namespace ostrel
