// The editor text rule, for both editors, and the real file dialog behind the seam.
#include "AppTest.h"

#include "Controls.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

TEST(Editor, ReadsEveryLineFollowedByCrLfAndSplitsAtAnyBreak) {
  struct TCase {
    std::string Set;
    std::string Shown; // as the editor holds it
    std::string Read;
  };
  const TCase Cases[] = {
      {"", "", ""},
      {"one", "one", "one\r\n"},
      {"one\r\n", "one", "one\r\n"},
      {"a\r\nb", "a\nb", "a\r\nb\r\n"},
      {"a\nb\rc\r\nd", "a\nb\nc\nd", "a\r\nb\r\nc\r\nd\r\n"},
      {"a\r\r\nb", "a\n\nb", "a\r\n\r\nb\r\n"},
      {"a\n\n", "a\n", "a\r\n\r\n"},
      {"\r\n\r\nx", "\n\nx", "\r\n\r\nx\r\n"},
      {"鍵值\t 值 ", "鍵值\t 值 ", "鍵值\t 值 \r\n"},
      {std::string("nul\0inside", 10), QString::fromUtf8("nul\0inside", 10).toStdString(),
       std::string("nul\0inside\r\n", 12)},
  };
  TMemo Memo;
  TForm2 Dialog;
  for (TMemo* Editor : {&Memo, Dialog.mmValue})
    for (const TCase& Case : Cases) {
      Editor->SetText(Case.Set);
      EXPECT_EQ(Editor->toPlainText().toStdString(), Case.Shown) << Case.Set;
      EXPECT_EQ(Editor->Text(), Case.Read) << Case.Set;
      // What is read sets the same lines again.
      Editor->SetText(Editor->Text());
      EXPECT_EQ(Editor->Text(), Case.Read) << Case.Set;
    }
}

TEST(Editor, TypedLinesReadWithCrLf) {
  TMemo Memo;
  Memo.show();
  QTest::keyClicks(&Memo, "first");
  QTest::keyClick(&Memo, Qt::Key_Return);
  QTest::keyClicks(&Memo, "second");
  QTest::keyClick(&Memo, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(&Memo, "third");
  EXPECT_EQ(Memo.Text(), "first\r\nsecond\r\nthird\r\n");
  QTest::keyClick(&Memo, Qt::Key_Return);
  EXPECT_EQ(Memo.Text(), "first\r\nsecond\r\nthird\r\n\r\n");
}

// The real dialog: Qt's own, the file name focused, the default extension appended, the last
// name offered again.
TEST(FileDialog, TheRealDialogTakesATypedNameAndOffersItNextTime) {
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  TFileDialog Dialog(nullptr, "SaveDialog1", TFileDialogKind::Save,
                     "Quorel (*.quorel *.xml);;Any Files (*)", "quorel");
  Dialog.SetFileName(Dir.filePath("start.xml"));
  QStringList Offered, Filters;
  QString Focused;
  // Polls from inside the dialog's own event loop until the dialog is up, then answers it.
  QTimer Poll;
  Poll.setInterval(5);
  QString Typed;
  QObject::connect(&Poll, &QTimer::timeout, [&] {
    auto* Box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!Box || !Box->isVisible()) return;
    Poll.stop();
    Filters = Box->nameFilters();
    auto* Name = Box->findChild<QLineEdit*>("fileNameEdit");
    if (!Name) {
      ADD_FAILURE() << "no file name field";
      Box->reject();
      return;
    }
    Focused = Box->focusWidget() ? Box->focusWidget()->objectName() : "";
    Offered << Name->text();
    Name->setText(Typed);
    QTest::keyClick(Name, Qt::Key_Return);
    if (Box->isVisible()) {
      ADD_FAILURE() << "the dialog did not take " << Typed.toStdString();
      Box->reject();
    }
  });
  auto Answer = [&](const QString& Name) {
    Typed = Name;
    Poll.start();
  };
  Answer("settings");
  ASSERT_TRUE(Dialog.Execute(nullptr));
  EXPECT_EQ(Dialog.FileName(), Dir.filePath("settings.quorel"));
  EXPECT_EQ(Focused, "fileNameEdit");
  EXPECT_EQ(Filters, QStringList({"Quorel (*.quorel *.xml)", "Any Files (*)"}));
  Answer("other.xml");
  ASSERT_TRUE(Dialog.Execute(nullptr));
  EXPECT_EQ(Dialog.FileName(), Dir.filePath("other.xml"));
  EXPECT_EQ(Offered, QStringList({"start.xml", "settings.quorel"}));
}
