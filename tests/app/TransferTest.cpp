// The text exchange dialog and the two commands that copy a key's bytes to and from a file.
#include "AppTest.h"

#include "Controls.h"
#include "Memo.h"

#include <QCheckBox>
#include <QCursor>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>

using Transfer = AppTest;

namespace {
// Width stands first so that a test can purge it and expect the rest as begin() + 1. The last
// value holds a CR LF inside but none at its end, so a load that added or dropped a line end would
// show.
const TEntries Sample = {{"Window", "Width", "640"},
                         {"Window", "Title", "Quorel settings"},
                         {"Paths", "Home", "/home/user"},
                         {"Paths", "Temp", "C:\\Temp\r\nsecond line"}};

// One closing CR LF is allowed because the editor's text ends its last line with it. XML fails at
// its first character, since "<" is outside the set.
bool IsBase64(const std::string& Text) {
  static const QRegularExpression Pattern(QStringLiteral("^[A-Za-z0-9+/]+=*(\r\n)?$"));
  return Pattern.match(QString::fromStdString(Text)).hasMatch();
}
} // namespace

TEST_F(Transfer, SaveToStringThenLoadFromStringRoundTrips) {
  for (const TClose How : {TClose::Ok, TClose::CtrlEnter}) {
    SCOPED_TRACE(How == TClose::Ok ? "closed with OK" : "closed with Ctrl+Enter");
    MakeStore(Path("s.quorel"), Sample);
    CreateWindow();
    Open(Path("s.quorel"));
    WriteValue("Window", "Width", ""); // a purge before the text is made
    std::string Shown;
    // The expectation is set before the click, because the click returns only once the dialog has
    // been answered and closed.
    ExpectDialog(&Shown);
    Click(W().Button6);
    EXPECT_TRUE(Shown.starts_with("<?xml")) << Shown;
    EXPECT_FALSE(Form2->isVisible());

    // The store is emptied first, so whatever the lists show afterwards can only have come from
    // the dialog's text.
    Click(W().Button8);
    ASSERT_EQ(W().ListBox1->count(), 0);
    // With both pointers null the text is neither read nor replaced: the dialog still holds what
    // Button6 put there, and that is what gets loaded.
    ExpectDialog(nullptr, nullptr, How);
    Click(W().Button7);
    EXPECT_EQ(Items(W().ListBox1), QStringList({"Window", "Paths"}));
    EXPECT_FALSE(W().CheckBox1->isChecked());
    // The file name stays: auto-save writes what was loaded over it at the end.
    DestroyWindow();
    // Drops Window/Width, the entry purged above; the other three must come back unchanged and in
    // order.
    TEntries Expected(Sample.begin() + 1, Sample.end());
    EXPECT_EQ(ReadStore(Path("s.quorel")), Expected);
  }
}

// Closing the dialog by its title bar or with Escape is a cancel: nothing is loaded, and the store,
// the compression box and (at the end) the file stay as they were.
TEST_F(Transfer, ALoadClosedByTheTitleBarOrEscapeLoadsNothing) {
  struct TCase {
    // A pointer to member, because each round creates a new window: a button's address taken
    // before the loop would not belong to it.
    QPushButton* TForm1::*Command;
    TClose How;
  };
  const TCase Cases[] = {{&TForm1::Button7, TClose::TitleBar},
                         {&TForm1::Button7, TClose::Escape},
                         {&TForm1::Button9, TClose::TitleBar},
                         {&TForm1::Button9, TClose::Escape}};
  for (const TCase& Case : Cases) {
    const QString File = Path("s.quorel");
    MakeStore(File, {{"S", "x", "1"}});
    CreateWindow();
    SCOPED_TRACE((W().*Case.Command)->objectName().toStdString() +
                 (Case.How == TClose::Escape ? " closed with Escape" : " closed by its title bar"));
    Open(File);
    // The dialog's text is made with compression on, and the box is switched off again before the
    // load. A load that went through in spite of the cancel would therefore show twice: the box
    // would be ticked and y would be gone.
    Click(W().CheckBox1);
    ExpectDialog();
    Click(W().Button6); // the dialog now holds the store without y
    Click(W().CheckBox1);
    WriteValue("S", "y", "2");
    ExpectDialog(nullptr, nullptr, Case.How);
    Click(W().*Case.Command);
    EXPECT_FALSE(W().CheckBox1->isChecked());
    EXPECT_EQ(Items(W().ListBox2), QStringList({"x", "y"}));
    DestroyWindow();
    // Read only after DestroyWindow, which is when auto-save writes. y ends in CR LF because it
    // went through the editor, which closes every line with one; x came straight from MakeStore
    // and has none.
    EXPECT_EQ(ReadStore(File), TEntries({{"S", "x", "1"}, {"S", "y", "2\r\n"}}));
    EXPECT_FALSE(ReadBytes(File).startsWith("ZL"));
  }
}

TEST_F(Transfer, TheDialogKeepsItsTextFromOneShowingToTheNext) {
  WriteValue("S", "k", "v");
  std::string Xml, Again;
  // Escape here closes a save, not a load; the text must outlive that too, for the load command's
  // dialog to show it again.
  ExpectDialog(&Xml, nullptr, TClose::Escape);
  Click(W().Button6);
  ExpectDialog(&Again);
  Click(W().Button7);
  EXPECT_EQ(Again, Xml);
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
}

TEST_F(Transfer, WithCompressionTheTextIsBase64AndLoadingItChecksTheBox) {
  WriteValue("S", "k", "壓縮");
  Click(W().CheckBox1);
  std::string AsString, AsBase64;
  ExpectDialog(&AsString);
  Click(W().Button6);
  ExpectDialog(&AsBase64);
  Click(W().Button10);
  EXPECT_TRUE(IsBase64(AsString)) << AsString;
  EXPECT_EQ(AsString, AsBase64);

  // The box is unticked and the store cleared before the load, so a ticked box afterwards can only
  // be the work of the loaded text.
  Click(W().CheckBox1);
  Click(W().Button8);
  ASSERT_FALSE(W().CheckBox1->isChecked());
  ExpectDialog();
  Click(W().Button7);
  EXPECT_TRUE(W().CheckBox1->isChecked());
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
  EXPECT_EQ(Items(W().ListBox2), QStringList{"k"});
  // The field is emptied first so that typing "k" is a real change of its text even if it already
  // held that name; the change brings the key's value into the editor.
  W().edKey->clear();
  TypeInto(W().edKey, "k");
  EXPECT_EQ(W().mmValue->toPlainText(), "壓縮");
}

TEST_F(Transfer, EachLoadCommandTakesBothTextForms) {
  WriteValue("S", "k", "v");
  std::string Xml, Base64;
  ExpectDialog(&Xml);
  Click(W().Button6);
  ExpectDialog(&Base64);
  Click(W().Button10);
  ASSERT_TRUE(IsBase64(Base64)) << Base64;
  struct TCase {
    QPushButton* Command;
    const std::string* Text;
  };
  // The crossed pairs come first: Button7 gets the text Button10 made, and Button9 the text
  // Button6 made. Both texts were taken before the loop, because each round begins by clearing the
  // store.
  for (const TCase& Case : {TCase{W().Button7, &Base64}, TCase{W().Button9, &Xml},
                            TCase{W().Button9, &Base64}, TCase{W().Button7, &Xml}}) {
    Click(W().Button8);
    ExpectDialog(nullptr, Case.Text);
    Click(Case.Command);
    EXPECT_EQ(Items(W().ListBox1), QStringList{"S"}) << Case.Command->objectName().toStdString();
  }
}

TEST_F(Transfer, TextThatIsNoStoreLeavesTheStoreEmptyAndSaysWhy) {
  WriteValue("S", "k", "v");
  std::string Xml;
  ExpectDialog(&Xml);
  Click(W().Button6);
  // The first text is a good store pushed down by two line ends, and an XML declaration may stand
  // only at the very start. The second is well-formed XML but no store.
  for (const std::string& Text : {"\r\n\r\n" + Xml, std::string("<not a store/>")}) {
    // Written anew in each round, since the failed load before it left the store empty and the
    // count below would then prove nothing.
    WriteValue("S", "k", "v");
    QString Why;
    ExpectDialog(nullptr, &Text);
    // One click meets both expectations in turn: the dialog closes with the bad text, then the
    // error box opens.
    ExpectError(Why);
    Click(W().Button7);
    EXPECT_FALSE(Why.isEmpty()) << Text;
    EXPECT_EQ(W().ListBox1->count(), 0) << Text;
  }
}

TEST_F(Transfer, ABinaryFileGoesIntoAKeyAndComesBackByteForByte) {
  QByteArray Binary;
  for (int I = 0; I < 256; ++I) Binary.append(static_cast<char>(I));
  // The length is given because the literal holds NULs, at which a plain append would stop. With
  // the 256 byte values before and the random bytes after, the file has 256 + 6 + 100000 = 100262
  // bytes.
  Binary.append("\r\n\n\r\0\0", 6);
  for (int I = 0; I < 100000; ++I)
    Binary.append(static_cast<char>(QRandomGenerator::global()->bounded(256)));
  WriteBytes(Path("in.bin"), Binary);

  for (const bool Compress : {false, true}) {
    SCOPED_TRACE(Compress ? "compressed store" : "plain store");
    const QString Store = Path(Compress ? "packed.quorel" : "plain.quorel");
    const QString Out = Path(Compress ? "packed.bin" : "plain.bin");
    CreateWindow();
    if (Compress) Click(W().CheckBox1);
    TypeInto(W().edSection, "Files");
    TypeInto(W().edKey, "blob");
    Choose(Path("in.bin"));
    Click(W().Button12);
    EXPECT_TRUE(W().mmValue->toPlainText().startsWith("?BASE64?"));
    // The lists are left as they were.
    EXPECT_EQ(W().ListBox1->count(), 0);
    SaveAs(Store);
    DestroyWindow();

    CreateWindow();
    Open(Store);
    EXPECT_EQ(W().CheckBox1->isChecked(), Compress);
    ClickItem(W().ListBox1, 0);
    ClickItem(W().ListBox2, 0);
    ASSERT_EQ(W().edKey->text(), "blob");
    Choose(Out);
    Click(W().Button11);
    EXPECT_EQ(ReadBytes(Out), Binary);

    // Written back from the editor, the value is text again but still yields the same bytes.
    Click(W().Button5);
    Choose(Out + ".again");
    Click(W().Button11);
    EXPECT_EQ(ReadBytes(Out + ".again"), Binary);
  }
}

// A whole large file in a key: shown, edited and put back, written back and saved, the bytes stay.
TEST_F(Transfer, A64MiBBinaryValueKeepsItsBytesThroughTheEditor) {
  QByteArray Binary(64 << 20, Qt::Uninitialized);
  QRandomGenerator Random(14);
  // The array starts uninitialized, so every byte must be filled: 64 << 20 is 67108864 bytes,
  // exactly 16777216 words of four. The fixed seed gives the same bytes on each run.
  Random.fillRange(reinterpret_cast<quint32*>(Binary.data()), Binary.size() / 4);
  WriteBytes(Path("big.bin"), Binary);

  TypeInto(W().edSection, "Files");
  TypeInto(W().edKey, "big");
  // The command works under the busy cursor (the file dialog itself is asked without it).
  bool BusyWhileShowing = false;
  const auto Watch =
      QObject::connect(W().mmValue->document(), &QTextDocument::contentsChanged, [&] {
        const QCursor* Cursor = QGuiApplication::overrideCursor();
        // The signal can come many times during the command; |= keeps a single sighting of the
        // wait cursor from being overwritten by a later one.
        BusyWhileShowing |= Cursor && Cursor->shape() == Qt::WaitCursor;
      });
  Choose(Path("big.bin"));
  Click(W().Button12);
  QObject::disconnect(Watch);
  EXPECT_TRUE(BusyWhileShowing);
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

  // Shown in pieces that lay out fast, never as one line.
  TMemo& Editor = *W().mmValue;
  ASSERT_GT(Editor.blockCount(), 1000);
  // A block's length counts its separator as well, hence the one taken off before comparing.
  for (QTextBlock Block = Editor.document()->begin(); Block.isValid(); Block = Block.next())
    ASSERT_LE(Block.length() - 1, 2 * TMemo::PieceLength) << "block " << Block.blockNumber();

  // Typed and taken back in the middle of a piece and at the break between two.
  Editor.setFocus();
  Editor.setTextCursor(QTextCursor(Editor.document()->findBlockByNumber(5000)));
  QTest::keyClicks(&Editor, "xyz");
  for (int I = 0; I < 3; ++I) QTest::keyClick(&Editor, Qt::Key_Backspace);
  QTextCursor Cursor(Editor.document()->findBlockByNumber(7000));
  // From the start of block 7000 one step back lands at the end of block 6999, whose last
  // character is kept in Last. Backspace at the break has to remove that character, so typing it
  // again must restore the value exactly.
  Cursor.movePosition(QTextCursor::PreviousCharacter);
  const QString Last = Cursor.block().text().right(1);
  Editor.setTextCursor(QTextCursor(Editor.document()->findBlockByNumber(7000)));
  QTest::keyClick(&Editor, Qt::Key_Backspace);
  QTest::keyClicks(&Editor, Last);
  Click(W().Button5);

  Choose(Path("written.bin"));
  Click(W().Button11);
  // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print both 64 MiB arrays.
  EXPECT_TRUE(ReadBytes(Path("written.bin")) == Binary);
  SaveAs(Path("big.quorel"));
  DestroyWindow();

  CreateWindow();
  Open(Path("big.quorel"));
  ClickItem(W().ListBox1, 0);
  ClickItem(W().ListBox2, 0);
  EXPECT_TRUE(W().mmValue->toPlainText().startsWith("?BASE64?"));
  Choose(Path("reopened.bin"));
  Click(W().Button11);
  EXPECT_TRUE(ReadBytes(Path("reopened.bin")) == Binary);
}

TEST_F(Transfer, FileIntoKeyFromAnEmptyFileShowsTheKeysText) {
  WriteBytes(Path("empty.bin"), {});
  WriteValue("S", "k", "text");
  // An empty file brings no bytes to show, so the editor is expected to hold the text the key had
  // before.
  Choose(Path("empty.bin"));
  Click(W().Button12);
  EXPECT_EQ(W().mmValue->Text(), "text\r\n");
  // A key holding text has no binary content: its file comes out empty.
  Choose(Path("out.bin"));
  Click(W().Button11);
  EXPECT_TRUE(QFileInfo::exists(Path("out.bin")));
  EXPECT_TRUE(ReadBytes(Path("out.bin")).isEmpty());
}

TEST_F(Transfer, FileCommandsDoNothingWithoutASectionAndAKey) {
  WriteBytes(Path("in.bin"), "data");
  struct TCase {
    const char* Section;
    const char* Key;
  };
  for (QPushButton* Command : {W().Button11, W().Button12})
    for (const TCase& Case : {TCase{"", "k"}, TCase{"S", ""}, TCase{"", ""}}) {
      TypeInto(W().edSection, Case.Section);
      TypeInto(W().edKey, Case.Key);
      // Typed last, because a change of section or key can refill the editor.
      TypeInto(W().mmValue, "unchanged");
      Click(Command);
      // No file dialog was asked for at all: the command has to stop before that point, not after
      // a file is chosen.
      EXPECT_TRUE(FAsked.isEmpty()) << Command->objectName().toStdString();
      EXPECT_EQ(W().mmValue->toPlainText(), "unchanged");
    }
  EXPECT_EQ(W().ListBox1->count(), 0);
}

TEST_F(Transfer, AFailingFileCommandShowsTheErrorAndTheWindowGoesOn) {
  WriteValue("S", "k", "kept");
  QString Why;
  ExpectError(Why);
  Choose(Path("missing.bin"));
  Click(W().Button12);
  EXPECT_TRUE(Why.contains("missing.bin")) << Why.toStdString();
  EXPECT_EQ(W().mmValue->toPlainText(), "kept");
  Click(W().Button4);
  EXPECT_EQ(W().mmValue->toPlainText(), "kept");

  WriteBytes(Path("in.bin"), "bytes");
  Choose(Path("in.bin"));
  // The key now holds real bytes, so the failure that follows can only come from the folder that
  // does not exist.
  Click(W().Button12);
  ExpectError(Why);
  Choose(Path("no/folder/out.bin"));
  Click(W().Button11);
  EXPECT_TRUE(Why.contains("out.bin")) << Why.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Path("no")));

  // The window carries on: the key still holds the bytes read before.
  Choose(Path("out.bin"));
  Click(W().Button11);
  EXPECT_EQ(ReadBytes(Path("out.bin")), "bytes");
  // The two reads come first, then the two writes. The failed tries count as well, since the file
  // is asked for before the command can fail on it.
  EXPECT_EQ(FAsked, QStringList({"OpenDialog2", "OpenDialog2", "SaveDialog2", "SaveDialog2"}));
}
