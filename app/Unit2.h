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

  QPushButton* Button1; // closes the dialog with the OK result
  TMemo* mmValue;

protected:
  // There is no cancel button, so Escape does not close the dialog.
  void keyPressEvent(QKeyEvent* Event) override;

private:
  TAnchorLayout* FAnchors;
};

// The program's one dialog; null until it is created.
extern TForm2* Form2;
