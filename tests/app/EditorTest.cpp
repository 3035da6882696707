// The editor text rule, for both editors, and the real file dialog behind the seam.
#include "AppTest.h"

#include "Controls.h"
#include "Memo.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <vector>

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

namespace {
// A line of N characters that are not all alike, with multi-byte ones and a surrogate pair at
// every piece boundary, so that a piece broken in the wrong place shows.
QString LongLine(qsizetype N) {
  QString Line;
  Line.reserve(N);
  while (Line.size() < N) {
    const qsizetype At = Line.size() % TMemo::PieceLength;
    if (At == TMemo::PieceLength - 1 && Line.size() + 2 <= N)
      Line += QString::fromUtf8("😀"); // straddles the boundary
    else if (At == 7)
      Line += QChar(0x9375); // 鍵
    else
      Line += QChar(static_cast<char16_t>(u'a' + Line.size() % 26));
  }
  return Line;
}

std::string Utf8(const QString& Text) {
  return Text.toStdString();
}

// Where two long texts first differ, with a little of each; empty when they are equal.
std::string Difference(const std::string& Got, const std::string& Want) {
  if (Got == Want) return {};
  std::size_t At = 0;
  while (At < Got.size() && At < Want.size() && Got[At] == Want[At]) ++At;
  const std::size_t From = At < 20 ? 0 : At - 20;
  return "sizes " + std::to_string(Got.size()) + " and " + std::to_string(Want.size()) +
         ", first difference at " + std::to_string(At) + ": got \"" + Got.substr(From, 40) +
         "\", want \"" + Want.substr(From, 40) + "\"";
}

qsizetype LongestBlock(const TMemo& Memo) {
  qsizetype Longest = 0;
  for (QTextBlock B = Memo.document()->begin(); B.isValid(); B = B.next())
    Longest = std::max<qsizetype>(Longest, B.length() - 1);
  return Longest;
}
} // namespace

// A long line is shown in pieces that lay out fast; the pieces never show in the text.
TEST(Editor, ALongLineIsHeldInPiecesAndReadBackWhole) {
  const QString Long = LongLine(3 * TMemo::PieceLength + 100);
  const std::string Cases[] = {
      Utf8(Long),
      Utf8(Long) + "\r\n" + Utf8(Long) + "\n\nshort\r\n",
      "short\r\n" + Utf8(LongLine(TMemo::PieceLength)) + "\r\n" +
          Utf8(LongLine(TMemo::PieceLength + 1)),
  };
  TMemo Memo;
  for (const std::string& Text : Cases) {
    Memo.SetText(Text);
    EXPECT_LE(LongestBlock(Memo), TMemo::PieceLength);
    std::string Expected = Text;
    for (std::size_t At = 0; (At = Expected.find('\n', At)) != std::string::npos; At += 2)
      if (At == 0 || Expected[At - 1] != '\r') Expected.insert(At, "\r");
    if (!Expected.ends_with("\r\n")) Expected += "\r\n";
    EXPECT_EQ(Difference(Memo.Text(), Expected), "");
  }
}

namespace {
// Each block's text, and whether it continues the line before it.
std::vector<std::pair<QString, bool>> Blocks(const TMemo& Memo) {
  std::vector<std::pair<QString, bool>> Out;
  for (QTextBlock B = Memo.document()->begin(); B.isValid(); B = B.next())
    Out.emplace_back(B.text(), TMemo::ContinuesLine(B));
  return Out;
}
} // namespace

// Put in a slice at a time between events, a text ends up in the same pieces as SetText puts it
// in at once; stopped early, the editor holds the start of it, never a changed piece.
TEST(Editor, FilledASliceAtATimeATextEndsUpAsSetTextPutsItIn) {
  const std::string Long = Utf8(LongLine(3 * TMemo::PieceLength + 100));
  const std::string Cases[] = {
      "",
      "short",
      Long + "\r\n" + Long + "\n\nshort\r" + Long + "\r\n",
      "\r\n\r\n" + Utf8(LongLine(TMemo::PieceLength)) + "\r\r\n" +
          Utf8(LongLine(TMemo::PieceLength + 1)),
      // Many slices: thousands of pieces.
      Utf8(LongLine(2000 * TMemo::PieceLength)),
  };
  TMemo Direct, Filled;
  for (const std::string& Text : Cases) {
    SCOPED_TRACE(Text.size());
    Direct.SetText(Text);
    Filled.SetText("old text");
    int Ends = 0;
    const auto Watch = QObject::connect(&Filled, &TMemo::Filled, [&] { ++Ends; });
    Filled.FillLines(TMemo::EditorLines(Text));
    EXPECT_TRUE(Filled.Filling());
    EXPECT_TRUE(Filled.document()->isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !Filled.Filling(); }, 60000));
    QObject::disconnect(Watch);
    EXPECT_EQ(Ends, 1);
    EXPECT_TRUE(Blocks(Filled) == Blocks(Direct));
    EXPECT_EQ(Difference(Filled.Text(), Direct.Text()), "");
    EXPECT_EQ(Filled.textCursor().position(), 0);
    EXPECT_TRUE(Filled.document()->isUndoRedoEnabled());
  }

  // Stopped after its first slice: whole pieces of the text's start, and no more arrives.
  const std::string Text = Cases[std::size(Cases) - 1];
  Direct.SetText(Text);
  bool Stopped = false;
  int Ends = 0;
  const auto Watch = QObject::connect(&Filled, &TMemo::Filled, [&] { ++Ends; });
  const auto Stop = QObject::connect(Filled.document(), &QTextDocument::contentsChanged, [&] {
    if (Filled.Filling() && !Stopped) {
      Stopped = true;
      Filled.StopFill();
    }
  });
  Filled.FillLines(TMemo::EditorLines(Text));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Filled.Filling(); }, 60000));
  QObject::disconnect(Stop);
  QObject::disconnect(Watch);
  EXPECT_EQ(Ends, 0);
  const auto Got = Blocks(Filled), Want = Blocks(Direct);
  ASSERT_TRUE(Stopped);
  ASSERT_LT(Got.size(), Want.size());
  EXPECT_TRUE(std::equal(Got.begin(), Got.end(), Want.begin()));
  QTest::qWait(20);
  EXPECT_EQ(Blocks(Filled).size(), Got.size());
}

// Editing across the soft break between two pieces edits the characters beside it, as the user
// sees them, and nothing else.
TEST(Editor, EditsAtTheBreakBetweenPiecesChangeOnlyTheCharactersTyped) {
  const QString Line = LongLine(2 * TMemo::PieceLength + 10);
  const int Boundary = TMemo::PieceLength - 1; // the surrogate pair moved to the next piece
  struct TCase {
    const char* Name;
    std::function<void(TMemo&)> Edit;
    QString Expected;
  };
  auto At = [](TMemo& Memo, int Block, bool End) {
    QTextCursor Cursor(Memo.document()->findBlockByNumber(Block));
    if (End) Cursor.movePosition(QTextCursor::EndOfBlock);
    Memo.setTextCursor(Cursor);
  };
  const TCase Cases[] = {
      {"Backspace at a piece's start",
       [&](TMemo& M) {
         At(M, 1, false);
         QTest::keyClick(&M, Qt::Key_Backspace);
       },
       Line.left(Boundary - 1) + Line.mid(Boundary)},
      {"Delete at a piece's end",
       [&](TMemo& M) {
         At(M, 0, true);
         QTest::keyClick(&M, Qt::Key_Delete);
       },
       Line.left(Boundary) + Line.mid(Boundary + 2)},
      {"Enter at a piece's start",
       [&](TMemo& M) {
         At(M, 1, false);
         QTest::keyClick(&M, Qt::Key_Return);
       },
       Line.left(Boundary) + u'\n' + Line.mid(Boundary)},
      {"Enter inside a piece",
       [&](TMemo& M) {
         At(M, 1, false);
         QTest::keyClick(&M, Qt::Key_Right); // over the surrogate pair
         QTest::keyClick(&M, Qt::Key_Right);
         QTest::keyClick(&M, Qt::Key_Return);
       },
       Line.left(Boundary + 3) + u'\n' + Line.mid(Boundary + 3)},
      {"typing, then taking it back",
       [&](TMemo& M) {
         At(M, 1, false);
         QTest::keyClicks(&M, "xyz");
         for (int I = 0; I < 3; ++I) QTest::keyClick(&M, Qt::Key_Backspace);
         At(M, 0, true);
         QTest::keyClick(&M, Qt::Key_Backspace);
         QTest::keyClicks(&M, Line.mid(Boundary - 1, 1));
       },
       Line},
      {"a selection across the break, replaced",
       [&](TMemo& M) {
         At(M, 0, true);
         QTextCursor Cursor = M.textCursor();
         Cursor.movePosition(QTextCursor::Left, QTextCursor::MoveAnchor, 3);
         Cursor.movePosition(QTextCursor::Right, QTextCursor::KeepAnchor, 6);
         M.setTextCursor(Cursor);
         QTest::keyClicks(&M, "Q");
       },
       // Three characters, the break (a cursor step of its own), the pair and one more.
       Line.left(Boundary - 3) + u'Q' + Line.mid(Boundary + 3)},
      {"undo of everything",
       [&](TMemo& M) {
         At(M, 1, false);
         QTest::keyClick(&M, Qt::Key_Return);
         QTest::keyClick(&M, Qt::Key_Backspace);
         QTest::keyClick(&M, Qt::Key_Backspace);
         QTest::keyClicks(&M, "typed");
         while (M.document()->isUndoAvailable()) M.undo();
       },
       Line},
  };
  TMemo Memo;
  Memo.show();
  for (const TCase& Case : Cases) {
    Memo.SetText(Utf8(Line));
    ASSERT_GT(Memo.blockCount(), 1);
    Case.Edit(Memo);
    QString Expected = Case.Expected;
    Expected.replace(u'\n', QStringLiteral("\r\n"));
    EXPECT_EQ(Difference(Memo.Text(), Utf8(Expected + "\r\n")), "") << Case.Name;
  }
}

// Copying and pasting a long line moves its characters only, and a long pasted line is held in
// pieces as well.
TEST(Editor, CopyAndPasteCarryTheLineWithoutThePieceBreaks) {
  const QString Line = LongLine(3 * TMemo::PieceLength);
  TMemo From, To;
  From.SetText(Utf8(Line + "\nsecond"));
  From.selectAll();
  From.copy();
  EXPECT_TRUE(QGuiApplication::clipboard()->text() == Line + "\nsecond");
  To.SetText("before|after");
  QTextCursor Cursor = To.textCursor();
  Cursor.setPosition(7);
  To.setTextCursor(Cursor);
  To.paste();
  // The characters around the paste join its first and its last piece.
  EXPECT_LE(LongestBlock(To), TMemo::PieceLength + 7);
  EXPECT_EQ(Difference(To.Text(), Utf8("before|" + Line + "\r\nsecondafter\r\n")), "");
}

// Tab and Shift+Tab move on as in every other control; Ctrl+Tab types a tab.
TEST(Editor, TabLeavesBothEditorsAndCtrlTabTypesATab) {
  TForm1 Window;
  TForm2 Dialog;
  Window.show();
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));
  struct TCase {
    QWidget* Window;
    TMemo* Editor;
    QWidget* Next;
    QWidget* Previous;
  };
  for (const TCase& Case : {TCase{&Window, Window.mmValue, Window.edSection, Window.Button12},
                            TCase{&Dialog, Dialog.mmValue, Dialog.Button1, Dialog.Button1}}) {
    SCOPED_TRACE(Case.Window->objectName().toStdString());
    Case.Window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(Case.Window));
    Case.Editor->SetText("<?xml");
    for (const auto& [Mods, Expected] :
         {std::pair{Qt::NoModifier, Case.Next}, std::pair{Qt::ShiftModifier, Case.Previous}}) {
      Case.Editor->setFocus();
      ASSERT_TRUE(Case.Editor->hasFocus());
      QTest::keyClick(Case.Editor, Qt::Key_Tab, Mods);
      EXPECT_EQ(QApplication::focusWidget(), Expected);
      EXPECT_EQ(Case.Editor->Text(), "<?xml\r\n");
    }
    Case.Editor->setFocus();
    Case.Editor->moveCursor(QTextCursor::Start);
    QTest::keyClick(Case.Editor, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_EQ(Case.Editor->Text(), "\t<?xml\r\n");
    EXPECT_TRUE(Case.Editor->hasFocus());
  }
}

// The real dialog: Qt's own, the file name focused, the default extension appended, the last
// name offered again.
TEST(FileDialog, TheRealDialogTakesATypedNameAndOffersItNextTime) {
  QTemporaryDir Dir;
  ASSERT_TRUE(Dir.isValid());
  TFileDialog Dialog(nullptr, "SaveDialog1", TFileDialogKind::Save,
                     "Quorel (*.quorel *.xml);;Any Files (*)", "quorel");
  Dialog.SetFileName(Dir.filePath("start.xml"));
  QStringList Offered, Filters, Buttons;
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
    Buttons.clear();
    for (const QPushButton* Button : Box->findChildren<QPushButton*>())
      if (Button->isVisible()) Buttons << Button->text();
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
  // A file of the very name typed is taken as it is.
  QFile Existing(Dir.filePath("plainname"));
  ASSERT_TRUE(Existing.open(QIODevice::WriteOnly));
  Existing.close();
  Answer("plainname");
  ASSERT_TRUE(Dialog.Execute(nullptr));
  EXPECT_EQ(Dialog.FileName(), Dir.filePath("plainname"));
  EXPECT_EQ(Offered, QStringList({"start.xml", "settings.quorel", "other.xml"}));
  // Its buttons speak the window's language.
  EXPECT_FALSE(Buttons.isEmpty());
  for (const QString& Caption : Buttons)
    for (const char* English : {"Save", "Cancel", "Open"})
      EXPECT_FALSE(Caption.contains(English)) << Caption.toStdString();
}
