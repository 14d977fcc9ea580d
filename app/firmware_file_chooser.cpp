#include "firmware_file_chooser.h"

#include "device/device_facts.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QRegularExpression>
#include <QSortFilterProxyModel>

namespace ostrel {

namespace {

// Lists directories and the files whose whole name matches the one pattern, blanks included.
class FirmwareNameFilter : public QSortFilterProxyModel {
public:
    FirmwareNameFilter(const QString& pattern, QObject* parent)
        : QSortFilterProxyModel(parent),
          pattern_(QRegularExpression::wildcardToRegularExpression(
              pattern, QRegularExpression::UnanchoredWildcardConversion))
    {
        pattern_.setPattern(QStringLiteral("^(?:%1)$").arg(pattern_.pattern()));
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        const QModelIndex index = sourceModel()->index(row, 0, parent);
        if (!files || files->isDir(index))
            return true;
        return pattern_.match(files->fileName(index)).hasMatch();
    }

private:
    QRegularExpression pattern_;
};

}  // namespace

FirmwareFileFilter FirmwareFilterForModel(int modelCode)
{
    const device::Model model = device::ModelFromCode(modelCode);
    // The descriptions differ by a blank, as they always have.
    return {model == device::Model::Overvox ? "SHARC Files (*.ldr)" : "SHARC Files(*.ldr)",
            device::FactsOf(model).loaderFilePattern};
}

std::optional<QString> ShowFirmwareFileDialog(QWidget* owner, const FirmwareFileFilter& filter)
{
    QFileDialog dialog(owner);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QString::fromLatin1(filter.description));
    dialog.setProxyModel(new FirmwareNameFilter(QString::fromLatin1(filter.pattern), &dialog));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace ostrel
