// The text exchange dialog: one editor holding the store as text, and an OK button.
#pragma once

#include <QDialog>

class QPushButton;
class QKeyEvent;
class TAnchorLayout;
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

protected:
  // Ctrl+Enter presses Button1 wherever the focus is; Escape cancels, as in every dialog.
  void keyPressEvent(QKeyEvent* Event) override;

private:
  TAnchorLayout* FAnchors;
};

// The program's one dialog; null until it is created.
extern TForm2* Form2;
