#include "trackbar.h"

#include "device/device_facts.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>

namespace ostrel {

void Trackbar::mouseReleaseEvent(QMouseEvent* event)
{
    QSlider::mouseReleaseEvent(event);
    // The buttons the slider takes the mouse with; others never held it.
    if (event->button() == Qt::LeftButton || event->button() == Qt::MiddleButton)
        emit captureReleased();
}

void Trackbar::keyPressEvent(QKeyEvent* event)
{
    // The native vertical trackbar takes Left as Up and Right as Down in either layout direction.
    if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right) {
        triggerAction(event->key() == Qt::Key_Left ? SliderSingleStepSub : SliderSingleStepAdd);
        event->accept();
        return;
    }
    QSlider::keyPressEvent(event);
}

namespace {

// What a screen reader reads and sets on a level trackbar: the level in dB, not the position.
class TrackbarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit TrackbarAccessible(ostrel::Trackbar* trackbar)
        : QAccessibleWidget(trackbar, QAccessible::Slider)
    {
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text which) const override
    {
        if (which == QAccessible::Value)
            return QString::fromStdString(device::LevelText(Level()));
        return QAccessibleWidget::text(which);
    }

    QVariant currentValue() const override { return Level(); }
    // A level set by a screen reader moves the thumb as a key step does (a tracking slider's move
    // is a user action), and is sent the same way.
    void setCurrentValue(const QVariant& value) override
    {
        Trackbar()->setSliderPosition(PositionFromLevel(value.toInt()));
    }
    QVariant maximumValue() const override { return LevelFromPosition(Trackbar()->minimum()); }
    QVariant minimumValue() const override { return LevelFromPosition(Trackbar()->maximum()); }
    QVariant minimumStepSize() const override { return Trackbar()->singleStep(); }

private:
    ostrel::Trackbar* Trackbar() const { return static_cast<ostrel::Trackbar*>(widget()); }
    int Level() const { return LevelFromPosition(Trackbar()->sliderPosition()); }
};

QAccessibleInterface* TrackbarAccessibleFactory(const QString& className, QObject* object)
{
    if (className == QLatin1String(ostrel::Trackbar::staticMetaObject.className()) && object &&
        object->isWidgetType())
        return new TrackbarAccessible(static_cast<ostrel::Trackbar*>(object));
    return nullptr;
}

}  // namespace

void Trackbar::InstallAccessibility()
{
    static const bool installed = (QAccessible::installFactory(TrackbarAccessibleFactory), true);
    Q_UNUSED(installed);
}

}  // namespace ostrel
