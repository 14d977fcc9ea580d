// The firmware update's progress bar.
#pragma once

#include <QProgressBar>

namespace ostrel {

// A step repaints only the stretch around the end of the fill, when the window messages are next
// served: the whole bar costs far more than a block.
class ProgressBar : public QProgressBar {
    Q_OBJECT
public:
    using QProgressBar::QProgressBar;
    // One step forward; at the maximum the bar stays full instead of wrapping to empty.
    void StepIt();

private:
    int FillEnd(int value) const;
};

}  // namespace ostrel
