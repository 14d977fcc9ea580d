#include "progress_bar.h"

#include <QStyle>
#include <QStyleOptionProgressBar>

#include <algorithm>

namespace ostrel {

void ProgressBar::StepIt()
{
    const int before = value();
    const int after = std::min(before + 1, maximum());
    if (after == before)
        return;
    // A step is normally narrower than the change that makes QProgressBar repaint itself at
    // once (which stays correct when it is not), so only the stretch between the old and the
    // new end of the fill is queued, with a margin of the bar's height for the rounded end and
    // its edge lines.
    setValue(after);
    const int from = FillEnd(before), to = FillEnd(after);
    const QRect stretch(from - height(), 0, to - from + 2 * height(), height());
    update(QStyle::visualRect(layoutDirection(), rect(), stretch));
}

int ProgressBar::FillEnd(int atValue) const
{
    QStyleOptionProgressBar option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_ProgressBarContents, &option, this);
    const qint64 range = qint64(maximum()) - minimum();
    if (range <= 0)
        return contents.right();
    return contents.left() + int(contents.width() * (qint64(atValue) - minimum()) / range);
}

}  // namespace ostrel
