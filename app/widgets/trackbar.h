// The level trackbar: a vertical slider that behaves as the native one does, and that a screen
// reader reads and sets in dB.
#pragma once

#include <QSlider>

namespace ostrel {

// A level trackbar's position p shows the level -90 - p dB, so that +6 dB is at the top, -96 dB
// at the bottom and 0 dB at position -90, where every trackbar starts.
inline int LevelFromPosition(int position) { return -90 - position; }
inline int PositionFromLevel(int level) { return -90 - level; }
inline constexpr int kLevelTrackbarStart = -90;

// A vertical level trackbar that, like the native one, reports when the mouse lets it go and
// moves toward its top on Left as on Up. A screen reader reads and sets its level in dB.
class Trackbar : public QSlider {
    Q_OBJECT
public:
    using QSlider::QSlider;
    // Makes every trackbar's level readable through the accessibility interface; once per run.
    static void InstallAccessibility();
signals:
    void captureReleased();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace ostrel
