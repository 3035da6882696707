/*
 * Turns a request for a file into a cleaned absolute path. Execute takes the answer from the
 * installed chooser or, when that is empty, from RunFileDialog, and stores the result, which the
 * real dialog reads back as its starting point next time. A cancel or an empty answer leaves the
 * stored name untouched.
 */
#include "FileChooser.h"

#include "Busy.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>
#include <utility>

namespace {
TFileChooser& CurrentChooser() {
  // Built empty on first use, so the real dialog answers until a chooser is set.
  static TFileChooser Chooser;
  return Chooser;
}
} // namespace

TFileChooser SetFileChooser(TFileChooser Chooser) {
  return std::exchange(CurrentChooser(), std::move(Chooser));
}

TFileDialog::TFileDialog(QObject* Owner, const QString& Name, TFileDialogKind Kind, QString Filter,
                         QString DefaultExt)
    : QObject(Owner), FKind(Kind), FFilter(std::move(Filter)), FDefaultExt(std::move(DefaultExt)) {
  setObjectName(Name);
}

bool TFileDialog::Execute(QWidget* Parent) {
  std::optional<QString> Chosen;
  {
    // Lives only for this block: the busy cursor is back before the path is worked on.
    const TUserTurn Asking;
    const TFileChooser& Chooser = CurrentChooser();
    Chosen = Chooser ? Chooser(*this, Parent) : RunFileDialog(*this, Parent);
  }
  if (!Chosen || Chosen->isEmpty()) return false;
  QString Path = QDir::cleanPath(QFileInfo(*Chosen).absoluteFilePath());
  // A name typed without an extension gets the default one, unless a file of that very name
  // exists: then the user meant that file.
  const QFileInfo Typed(Path);
  // With "txt" as default, "/d/notes" becomes "/d/notes.txt"; "/d/notes." already holds a dot and
  // stays. Dots in folder names do not count.
  if (!FDefaultExt.isEmpty() && !Typed.fileName().contains(u'.') && !Typed.exists())
    Path += u'.' + FDefaultExt;
  FFileName = Path;
  return true;
}

std::optional<QString> RunFileDialog(const TFileDialog& Dialog, QWidget* Parent) {
  QFileDialog Box(Parent);
  // The lookup of "fileNameEdit" below needs Qt's own widgets, which a native dialog does not
  // have.
  Box.setOption(QFileDialog::DontUseNativeDialog);
  Box.setOption(QFileDialog::DontConfirmOverwrite);
  Box.setAcceptMode(Dialog.Kind() == TFileDialogKind::Open ? QFileDialog::AcceptOpen
                                                           : QFileDialog::AcceptSave);
  Box.setFileMode(QFileDialog::AnyFile);
  Box.setNameFilter(Dialog.Filter());
  // No default suffix here: Qt's dialog would append it even to the name of an existing file.
  if (!Dialog.FileName().isEmpty()) {
    const QFileInfo Last(Dialog.FileName());
    Box.setDirectory(Last.absolutePath());
    Box.selectFile(Last.fileName());
  }
  // Runs once exec() has started its event loop, after the dialog has set its own focus.
  QTimer::singleShot(0, &Box, [&Box] {
    if (auto* Name = Box.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
      Name->setFocus(Qt::OtherFocusReason);
      Name->selectAll();
    }
  });
  if (Box.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList Files = Box.selectedFiles();
  if (Files.isEmpty()) return std::nullopt;
  return Files.first();
}
