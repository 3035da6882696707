// The text exchange dialog: one editor holding the store as text, and an OK button.
#pragma once

#include <QDialog>
#include <exception>

class QPushButton;
class QKeyEvent;
class TAnchorLayout;
class TLabel;
class TMemo;

class TForm2 : public QDialog {
  Q_OBJECT
public:
  explicit TForm2(QWidget* Parent = nullptr);
  ~TForm2() override;

  // The result of exec() when Button1 closed the dialog; Escape and the title bar give 0.
  static constexpr int OkResult = 1;

  QPushButton* Button1; // closes the dialog with the OK result
  TMemo* mmValue;
  TLabel* lbWorking; // says that the text is being made; shown only meanwhile

  // For a text still being made: empties the editor and shows the note and the busy cursor, the
  // editor and Button1 disabled, until ShowText has put the text in or the dialog is closed.
  void BeginWaiting();
  // Puts Lines (as TMemo::EditorLines gives them) into the editor a slice at a time, the dialog
  // answering meanwhile; then ends the waiting and emits TextShown().
  void ShowText(QString Lines);
  // From BeginWaiting until the text is in or the dialog is closed.
  bool Waiting() const { return FWaiting; }
  // Rethrows, once, what made the dialog close itself while putting the text in.
  void ThrowFailure();

  // Closed while waiting, the dialog keeps no part of a text: its editor is left empty.
  void done(int Result) override;

signals:
  void TextShown();

protected:
  // Ctrl+Enter presses Button1 wherever the focus is; Escape cancels, as in every dialog.
  void keyPressEvent(QKeyEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  void EndWaiting();

  TAnchorLayout* FAnchors;
  bool FWaiting = false;
  std::exception_ptr FFailure;
};

// The program's one dialog; null until it is created.
extern TForm2* Form2;
