/*
 * Shows text for editing in a dialog that can open before its text is ready. BeginWaiting locks
 * the controls, ShowText hands the lines to the editor, and the editor's Filled or FillFailed
 * signal ends the wait. FWaiting ties the steps together: without a BeginWaiting first, ShowText
 * does nothing. A failure is kept in FFailure while the dialog closes, for ThrowFailure to raise
 * afterwards.
 */
#include "Unit2.h"

#include "Anchors.h"
#include "Controls.h"
#include "Memo.h"
#include "Texts.h"

#include <QKeyEvent>
#include <QPushButton>
#include <utility>

TForm2* Form2 = nullptr;

TForm2::TForm2(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("Form2"));
  setFont(FormFont());
  QPalette Colours = palette();
  Colours.setColor(QPalette::Window, Colours.color(QPalette::Button));
  setPalette(Colours);
  setAutoFillBackground(true);
  setSizeGripEnabled(false);
  resize(631, 294);
  // Smaller, the editor would run under the button.
  setMinimumSize(631, 294);
  move(219, 305);
  ShowFocusFrames(this);
  FAnchors = new TAnchorLayout(this);

  Button1 = new QPushButton(QStringLiteral("確定"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setAutoDefault(false);
  Button1->setDefault(false);
  Button1->setGeometry(512, 268, 109, 25);
  FAnchors->Add(Button1, akRight | akBottom);

  mmValue = new TMemo(this);
  mmValue->setObjectName(QStringLiteral("mmValue"));
  mmValue->setGeometry(2, 1, 627, 264);
  FAnchors->Add(mmValue, akLeft | akTop | akRight | akBottom);

  lbWorking = new TLabel(QString::fromUtf8(Texts::MakingText), this);
  lbWorking->setObjectName(QStringLiteral("lbWorking"));
  lbWorking->setGeometry(8, 274, 497, 13);
  lbWorking->hide();
  FAnchors->Add(lbWorking, akLeft | akBottom);

  setTabOrder(Button1, mmValue);
  connect(Button1, &QPushButton::clicked, this, [this] { done(OkResult); });
  // The waiting ends before the signal goes out, so a slot on TextShown finds Waiting() false and
  // the controls enabled.
  connect(mmValue, &TMemo::Filled, this, [this] {
    EndWaiting();
    emit TextShown();
  });
  connect(mmValue, &TMemo::FillFailed, this, [this](std::exception_ptr Failure) {
    FFailure = std::move(Failure);
    done(0);
  });

  // The first dialog built claims the global; a later one leaves it alone, and the destructor
  // clears it only for its owner.
  if (!Form2) Form2 = this;
}

TForm2::~TForm2() {
  if (Form2 == this) Form2 = nullptr;
}

void TForm2::BeginWaiting() {
  mmValue->SetText("");
  FFailure = nullptr;
  FWaiting = true;
  Button1->setEnabled(false);
  mmValue->setEnabled(false);
  lbWorking->show();
  // The pointer says "working", yet the dialog can still be closed.
  setCursor(Qt::BusyCursor);
  mmValue->viewport()->setCursor(Qt::BusyCursor);
}

void TForm2::ShowText(QString Lines) {
  // Lines that arrive after the dialog was closed are dropped here, since done has already ended
  // the waiting.
  if (!FWaiting) return;
  try {
    mmValue->FillLines(std::move(Lines));
  } catch (...) { // called by the event loop, which must see no exception
    FFailure = std::current_exception();
    done(0);
  }
}

void TForm2::ThrowFailure() {
  if (std::exception_ptr Failure = std::exchange(FFailure, nullptr))
    std::rethrow_exception(Failure);
}

void TForm2::EndWaiting() {
  FWaiting = false;
  Button1->setEnabled(true);
  mmValue->setEnabled(true);
  lbWorking->hide();
  unsetCursor();
  mmValue->viewport()->setCursor(Qt::IBeamCursor);
  if (isVisible()) mmValue->setFocus();
}

void TForm2::done(int Result) {
  if (FWaiting) {
    // The fill stops before the editor is emptied, or later slices could land in the cleared
    // editor.
    mmValue->StopFill();
    mmValue->SetText("");
    EndWaiting();
  }
  QDialog::done(Result);
}

void TForm2::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  KeepOnScreen(this);
}

void TForm2::keyPressEvent(QKeyEvent* Event) {
  const bool Enter = Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter;
  // The keypad's Enter carries KeypadModifier, so that bit is masked out; Ctrl+Shift+Enter still
  // fails the test and goes to QDialog.
  if (Enter && (Event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
    // While waiting, Button1 is disabled and click() does nothing, so the shortcut cannot accept a
    // half-filled text.
    Button1->click();
    return;
  }
  QDialog::keyPressEvent(Event);
}
