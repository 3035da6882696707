/*
 * Drives the real main window and text dialog with synthetic mouse and key events and checks what
 * they show and save. A click that opens a dialog does not return until that dialog closes, so a
 * test queues its answers first and clicks afterwards. File dialogs take theirs from one queue
 * through the installed chooser, while modal boxes take theirs from another through a polling
 * timer. Both queues are first in, first out, and teardown fails the test if either still holds
 * something or if anything unexpected was noted on the way.
 */
#include "AppTest.h"

#include "Controls.h"
#include "Memo.h"

#include <quorel/Quorel.h>

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

void AppTest::SetUp() {
  ASSERT_TRUE(FDir.isValid());
  SetFileChooser([this](const TFileDialog& Dialog, QWidget*) -> std::optional<QString> {
    FAsked << Dialog.objectName();
    if (QGuiApplication::overrideCursor())
      FUnexpected << "the busy cursor over file dialog " + Dialog.objectName();
    FOffered << Dialog.FileName();
    // With nothing queued, the test fails but the program sees a cancelled dialog, so it carries
    // on instead of blocking.
    if (FChoices.empty()) {
      ADD_FAILURE() << "unexpected file dialog " << Dialog.objectName().toStdString();
      return std::nullopt;
    }
    QString Choice = FChoices.front();
    FChoices.pop_front();
    if (Choice.isEmpty()) return std::nullopt;
    return Choice;
  });
  // Modal boxes run their own event loop; this timer runs inside it and answers them.
  FModalWatch.setInterval(5);
  QObject::connect(&FModalWatch, &QTimer::timeout, [this] { AnswerModal(); });
  FModalWatch.start();
  CreateWindow();
  FForm2 = std::make_unique<TForm2>();
  ASSERT_EQ(Form2, FForm2.get());
}

// The window goes first, while the timer and the chooser still work, because closing it can save
// and so may open a box that needs an answer. The chooser captures this fixture and has to be
// removed before the fixture dies.
void AppTest::TearDown() {
  DestroyWindow();
  FForm2.reset();
  FModalWatch.stop();
  SetFileChooser({});
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the busy cursor stayed";
  EXPECT_TRUE(FUnexpected.isEmpty()) << FUnexpected.join(u'\n').toStdString();
  EXPECT_TRUE(FChoices.empty()) << "file dialogs answered but never asked: " << FChoices.size();
  EXPECT_TRUE(FAnswers.empty()) << "modal boxes expected but never shown: " << FAnswers.size();
}

void AppTest::CreateWindow() {
  // Without this, the assignment below would construct the new window while the old one still
  // existed, and destroy the old one only afterwards.
  DestroyWindow();
  FForm1 = std::make_unique<TForm1>();
  ASSERT_EQ(Form1, FForm1.get());
  FForm1->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(FForm1.get()));
}

void AppTest::DestroyWindow() {
  // There is no window on the first call from SetUp, nor in TearDown when SetUp stopped early.
  if (FForm1) FForm1->close();
  FForm1.reset();
}

void AppTest::AnswerModal() {
  QWidget* Modal = QApplication::activeModalWidget();
  // An answer's clicks can process events and let the timer fire again; the flag keeps that tick
  // from using up the next answer on the same box. It also means that an answer must not wait for
  // a second modal box.
  if (!Modal || FAnswering) return;
  // The text dialog is answered once its text is in; failing, it closes by itself.
  if (Modal == Form2 && Form2->Waiting()) return;
  FAnswering = true;
  if (QGuiApplication::overrideCursor())
    FUnexpected << QStringLiteral("the busy cursor over a modal ") +
                       Modal->metaObject()->className();
  if (!FAnswers.empty()) {
    auto Answer = std::move(FAnswers.front());
    FAnswers.pop_front();
    Answer(Modal);
  } else {
    QString What = QString::fromLatin1(Modal->metaObject()->className());
    if (auto* Box = qobject_cast<QMessageBox*>(Modal)) What += QStringLiteral(": ") + Box->text();
    FUnexpected << QStringLiteral("unexpected modal ") + What;
    Modal->close();
    // A box that insists on an answer ignores its title bar.
    if (auto* Dialog = qobject_cast<QDialog*>(Modal); Dialog && Dialog->isVisible())
      Dialog->done(QDialog::Rejected);
  }
  FAnswering = false;
}

// Text and Title are filled only when the box opens, so both must outlive the action that triggers
// it. A wrong icon fails the test, yet the box is still read and closed.
void AppTest::ExpectError(QString& Text, QStringList* Title) {
  OnModal([&Text, Title](QWidget* Modal) {
    auto* Box = qobject_cast<QMessageBox*>(Modal);
    if (!Box) {
      ADD_FAILURE() << "expected an error box, got " << Modal->metaObject()->className();
      Modal->close();
      return;
    }
    EXPECT_EQ(Box->icon(), QMessageBox::Critical);
    Text = Box->text();
    if (Title) *Title = QStringList{Box->windowTitle(), Box->button(QMessageBox::Ok)->text()};
    QTest::mouseClick(Box->button(QMessageBox::Ok), Qt::LeftButton);
  });
}

// Answer is copied because the handler runs after this call has returned; Text is held by
// reference and must still exist then. Captions are compared whole, mnemonic marker included:
// "Yes" does not match a button whose text is "&Yes".
void AppTest::ExpectQuestion(QString& Text, const QString& Answer) {
  OnModal([&Text, Answer](QWidget* Modal) {
    auto* Box = qobject_cast<QMessageBox*>(Modal);
    if (!Box || Box->icon() != QMessageBox::Question) {
      ADD_FAILURE() << "expected a question box, got " << Modal->metaObject()->className();
      Modal->close();
      return;
    }
    Text = Box->text();
    QStringList Captions;
    for (QAbstractButton* Button : Box->buttons()) {
      Captions << Button->text();
      if (Button->text() == Answer) {
        QTest::mouseClick(Button, Qt::LeftButton);
        return;
      }
    }
    ADD_FAILURE() << "no button " << Answer.toStdString() << " among "
                  << Captions.join(", ").toStdString();
    Box->done(0);
  });
}

// Shown and Replace are kept as pointers and used once the dialog is up, so the strings must live
// until then. Shown receives the text from before the replacement.
void AppTest::ExpectDialog(std::string* Shown, const std::string* Replace, TClose How) {
  OnModal([Shown, Replace, How](QWidget* Modal) {
    if (Modal != Form2) {
      ADD_FAILURE() << "expected the text dialog, got " << Modal->metaObject()->className();
      Modal->close();
      return;
    }
    if (Shown) *Shown = Form2->mmValue->Text();
    if (Replace) Form2->mmValue->SetText(*Replace);
    switch (How) {
    case TClose::Ok:
      QTest::mouseClick(Form2->Button1, Qt::LeftButton);
      break;
    case TClose::CtrlEnter:
      QTest::keyClick(Form2->mmValue, Qt::Key_Return, Qt::ControlModifier);
      break;
    case TClose::TitleBar:
      Form2->close();
      break;
    case TClose::Escape:
      QTest::keyClick(Form2->mmValue, Qt::Key_Escape);
      break;
    }
    // Closing it by force lets the program's modal loop end, so the test fails rather than hangs.
    if (Form2->isVisible()) {
      ADD_FAILURE() << "the text dialog stayed open";
      Form2->done(0);
    }
  });
}

void AppTest::TypeInto(QWidget* Edit, const QString& Text) {
  QTest::keyClick(Edit, Qt::Key_A, Qt::ControlModifier);
  // With no character to type over the selection, it has to be deleted explicitly.
  if (Text.isEmpty()) {
    QTest::keyClick(Edit, Qt::Key_Backspace);
    return;
  }
  for (const QChar C : Text) {
    if (C == u'\n')
      QTest::keyClick(Edit, Qt::Key_Return);
    else if (C.unicode() < 0x80)
      QTest::keyClick(Edit, C.toLatin1());
    else // no key of its own: what an input method delivers
      QTest::sendKeyEvent(QTest::Click, Edit, Qt::Key_unknown, QString(C), Qt::NoModifier);
  }
}

void AppTest::Click(QWidget* Control) {
  QTest::mouseClick(Control, Qt::LeftButton);
}

void AppTest::ClickItem(TListBox* List, int Row) {
  ASSERT_LT(Row, List->count());
  // The rectangle is in viewport coordinates, hence the click on the viewport and not on the list
  // itself. The row is not scrolled into view first.
  const QRect Rect = List->visualItemRect(List->item(Row));
  QTest::mouseClick(List->viewport(), Qt::LeftButton, {}, Rect.center());
}

QStringList AppTest::Items(const TListBox* List) {
  QStringList Out;
  for (int I = 0; I < List->count(); ++I) Out << List->item(I)->text();
  return Out;
}

void AppTest::Open(const QString& File) {
  Choose(File);
  Click(W().Button1);
}

void AppTest::SaveAs(const QString& File) {
  Choose(File);
  Click(W().Button2);
}

void AppTest::WriteValue(const QString& Section, const QString& Key, const QString& Value) {
  TypeInto(W().edSection, Section);
  TypeInto(W().edKey, Key);
  TypeInto(W().mmValue, Value);
  Click(W().Button5);
}

void AppTest::MakeStore(const QString& File, const TEntries& Entries, bool Compress) {
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  for (const auto& [Section, Key, Value] : Entries) Store.Section(Section).WriteString(Key, Value);
  Store.SetCompress(Compress);
  ASSERT_TRUE(Store.SaveToFile(QFile::encodeName(File).toStdString())) << Store.LastError();
}

// With Error given, a failed load is left to the caller to judge; without it, the test fails.
// Entries follow the store's order of sections and keys, and a section without keys adds nothing
// to the result.
TEntries AppTest::ReadStore(const QString& File, std::string* Error) {
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  const bool Loaded = Store.LoadFromFile(QFile::encodeName(File).toStdString());
  if (Error) *Error = Store.LastError();
  EXPECT_TRUE(Loaded || Error) << Store.LastError();
  TEntries Out;
  for (int S = 0; S < Store.SectionCount(); ++S) {
    quorel::TQuorelSection& Section = Store.Sections(S);
    for (int K = 0; K < Section.KeyCount(); ++K)
      Out.emplace_back(Section.Name(), Section.Keys(K).Name(), Section.Keys(K).AsString());
  }
  return Out;
}

QByteArray AppTest::ReadBytes(const QString& File) {
  QFile F(File);
  // A fatal assertion cannot be used in a function that returns a value, so a file that does not
  // open is recorded as a failure and yields empty bytes.
  EXPECT_TRUE(F.open(QIODevice::ReadOnly)) << File.toStdString();
  return F.readAll();
}

void AppTest::WriteBytes(const QString& File, const QByteArray& Bytes) {
  QFile F(File);
  ASSERT_TRUE(F.open(QIODevice::WriteOnly | QIODevice::Truncate));
  // The count covers what the file object accepted; its destructor flushes and closes the file on
  // return.
  ASSERT_EQ(F.write(Bytes), Bytes.size());
}
