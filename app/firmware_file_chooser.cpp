/*
 * Asks the user for one existing firmware file of a given model. FirmwareFilterForModel turns the
 * model code into a filter, and ShowFirmwareFileDialog runs a modal dialog with it, in which a
 * proxy model hides the files of other models.
 */
#include "firmware_file_chooser.h"

#include "device/device_facts.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QSortFilterProxyModel>

namespace ostrel {

namespace {

// Lists directories and the files named as the model's firmware, blanks included.
class FirmwareNameFilter : public QSortFilterProxyModel {
public:
    FirmwareNameFilter(device::Model model, QObject* parent)
        : QSortFilterProxyModel(parent), model_(model)
    {
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override
    {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        const QModelIndex index = sourceModel()->index(row, 0, parent);
        // Directories stay listed so that the user can browse through them.
        if (!files || files->isDir(index))
            return true;
        return device::IsFirmwareFileOf(model_, files->fileName(index).toStdString());
    }

private:
    device::Model model_;
};

}  // namespace

FirmwareFileFilter FirmwareFilterForModel(int modelCode)
{
    const device::Model model = device::ModelFromCode(modelCode);
    // The descriptions differ by a blank, as they always have.
    return {model == device::Model::Overvox ? "SHARC Files (*.ldr)" : "SHARC Files(*.ldr)",
            device::FactsOf(model).loaderFilePattern, model};
}

std::optional<QString> ShowFirmwareFileDialog(QWidget* owner, const FirmwareFileFilter& filter)
{
    QFileDialog dialog(owner);
    // Qt applies a proxy model only in its own dialog, so the native one has to be turned off.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setNameFilter(QString::fromLatin1(filter.description));
    // A file must match the description's *.ldr and also pass this proxy. The dialog is the
    // proxy's parent and deletes it.
    dialog.setProxyModel(new FirmwareNameFilter(filter.model, &dialog));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

}  // namespace ostrel
