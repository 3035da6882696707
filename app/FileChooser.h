// The program's open and save file dialogs, and the seam through which they are answered.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

enum class TFileDialogKind { Open, Save };

// One file dialog of a window: what it asks for, and the file name last chosen with it, which it
// offers the next time. Accepts a typed name of a file that does not exist and never asks before
// an existing file is replaced.
class TFileDialog : public QObject {
public:
  // Filter in Qt's syntax ("Name (*.a *.b);;Other (*)"); the first choice is selected at first.
  // DefaultExt (without the dot) is appended to a chosen name that has no extension, unless a
  // file of the name as chosen exists.
  TFileDialog(QObject* Owner, const QString& Name, TFileDialogKind Kind, QString Filter,
              QString DefaultExt = {});

  TFileDialogKind Kind() const { return FKind; }
  const QString& Filter() const { return FFilter; }
  const QString& DefaultExt() const { return FDefaultExt; }
  const QString& FileName() const { return FFileName; }
  void SetFileName(const QString& FileName) { FFileName = FileName; }

  // Asks for a file; true with FileName() set to the full path chosen, false when cancelled.
  bool Execute(QWidget* Parent);

private:
  TFileDialogKind FKind;
  QString FFilter;
  QString FDefaultExt;
  QString FFileName;
};

// Answers a dialog: the full path chosen, or nothing for a cancel.
using TFileChooser = std::function<std::optional<QString>(const TFileDialog&, QWidget* Parent)>;

// Puts Chooser in place of the real dialogs (an empty one restores them); returns the one before.
TFileChooser SetFileChooser(TFileChooser Chooser);

// The real dialog: Qt's own (the same on every desktop), with the file-name field focused.
std::optional<QString> RunFileDialog(const TFileDialog& Dialog, QWidget* Parent);
