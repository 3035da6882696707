// The main window: browsing, editing, the option boxes and the store file.
#include "AppTest.h"

#include "Controls.h"
#include "Memo.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using MainWindow = AppTest;

namespace {
// Window has two keys, which the clear test counts, and comes before Paths, the order in which the
// section list must show them.
const TEntries Sample = {{"Window", "Width", "640"},
                         {"Window", "Title", "設定 Quorel"},
                         {"Paths", "Home", "/home/user"}};
}

// Other tests build on these defaults: one click on the auto-save or ignore-case box turns it off,
// and one on the compression box turns it on.
TEST_F(MainWindow, StartsWithEmptyControlsAndTheStoreDefaults) {
  EXPECT_EQ(W().windowTitle(), "Form1");
  EXPECT_EQ(W().ListBox1->count(), 0);
  EXPECT_EQ(W().ListBox2->count(), 0);
  EXPECT_TRUE(W().edSection->text().isEmpty());
  EXPECT_TRUE(W().edKey->text().isEmpty());
  EXPECT_EQ(W().mmValue->Text(), "");
  EXPECT_FALSE(W().CheckBox1->isChecked());
  EXPECT_TRUE(W().CheckBox2->isChecked());
  EXPECT_TRUE(W().CheckBox3->isChecked());
  EXPECT_FALSE(Form2->isVisible());
  EXPECT_EQ(Form2->windowTitle(), "Form2");
}

TEST_F(MainWindow, WritingCreatesSectionAndKeyAndTheListsShowThem) {
  WriteValue("Window", "Width", "640");
  EXPECT_EQ(Items(W().ListBox1), QStringList{"Window"});
  EXPECT_EQ(Items(W().ListBox2), QStringList{"Width"});
  WriteValue("Window", "高度", "480");
  WriteValue("Paths", "Home", "/home/user");
  // Sections appear in the order they were first written, while the key list shows only the keys
  // of the section written last.
  EXPECT_EQ(Items(W().ListBox1), QStringList({"Window", "Paths"}));
  EXPECT_EQ(Items(W().ListBox2), QStringList{"Home"});
  // Refilling the lists from code touched neither box.
  EXPECT_EQ(W().edSection->text(), "Paths");
  EXPECT_EQ(W().edKey->text(), "Home");

  // A value written through the editor is its lines, each followed by CR LF.
  SaveAs(Path("new.quorel"));
  // The higher key 高度 survives the round trip through the file, and the entries come back in
  // writing order.
  EXPECT_EQ(ReadStore(Path("new.quorel")), TEntries({{"Window", "Width", "640\r\n"},
                                                     {"Window", "高度", "480\r\n"},
                                                     {"Paths", "Home", "/home/user\r\n"}}));
}

TEST_F(MainWindow, WritingAnEmptyValueDeletesTheKeyAndThenItsSection) {
  MakeStore(Path("s.quorel"), {{"A", "a1", "1"}, {"A", "a2", "2"}, {"B", "b1", "3"}});
  Open(Path("s.quorel"));
  // Writing an empty value is the way to delete a key. Section A stays as long as a2 is left in it
  // and goes with its last key.
  WriteValue("A", "a1", "");
  EXPECT_EQ(Items(W().ListBox2), QStringList{"a2"});
  EXPECT_EQ(Items(W().ListBox1), QStringList({"A", "B"}));
  WriteValue("A", "a2", "");
  EXPECT_TRUE(Items(W().ListBox2).isEmpty());
  EXPECT_EQ(Items(W().ListBox1), QStringList{"B"});
  SaveAs(Path("s.quorel"));
  // B was never written through the editor, so its value comes back as "3" without the CR LF an
  // edited value gets.
  EXPECT_EQ(ReadStore(Path("s.quorel")), TEntries({{"B", "b1", "3"}}));
}

TEST_F(MainWindow, TypingInTheKeyBoxShowsTheValueOfEveryPrefix) {
  MakeStore(Path("s.quorel"), {{"S", "a", "one"}, {"S", "ab", "two"}, {"S", "abcd", "four"}});
  Open(Path("s.quorel"));
  TypeInto(W().edSection, "S");
  // Typed is the text added in this step, not the whole key; Shown is what the editor must hold
  // for everything typed so far.
  struct TStep {
    const char* Typed;
    const char* Shown;
  };
  auto TypeKeys = [&](const QString& Name, const std::vector<TStep>& Steps) {
    // Emptying the box first makes each sequence start from no prefix; otherwise the keys would be
    // appended to the previous sequence.
    TypeInto(W().edKey, "");
    for (const TStep& Step : Steps) {
      QTest::keyClicks(W().edKey, QString::fromUtf8(Step.Typed));
      EXPECT_EQ(W().mmValue->toPlainText(), QString::fromUtf8(Step.Shown))
          << Name.toStdString() << " after " << W().edKey->text().toStdString();
    }
  };
  // After "c" the box holds "abc", which is no key, so the editor must empty and not keep "two"
  // from the prefix before. One more letter finds "abcd".
  TypeKeys("exact", {{"a", "one"}, {"b", "two"}, {"c", ""}, {"d", "four"}});
  TypeKeys("other case", {{"A", "one"}, {"B", "two"}});
  // The ignore-case box acts at the next lookup.
  Click(W().CheckBox3);
  ASSERT_FALSE(W().CheckBox3->isChecked());
  // With case respected, "A" and "AB" match neither "a" nor "ab", the keys they found while the
  // box was checked.
  TypeKeys("case kept", {{"A", ""}, {"B", ""}});
  TypeKeys("case kept, exact", {{"a", "one"}, {"b", "two"}});
}

TEST_F(MainWindow, SelectingASectionFillsTheKeysAndEmptiesKeyBoxAndEditor) {
  MakeStore(Path("s.quorel"), {{"A", "a1", "x"}, {"A", "a2", "y"}, {"B", "b1", "z"}});
  Open(Path("s.quorel"));
  EXPECT_EQ(Items(W().ListBox1), QStringList({"A", "B"}));
  // Fills the key box beforehand, so that finding it empty after the click proves the click
  // emptied it.
  TypeInto(W().edKey, "a2");

  ClickItem(W().ListBox1, 0);
  EXPECT_EQ(W().edSection->text(), "A");
  EXPECT_EQ(Items(W().ListBox2), QStringList({"a1", "a2"}));
  EXPECT_TRUE(W().edKey->text().isEmpty());
  EXPECT_EQ(W().mmValue->Text(), "");

  ClickItem(W().ListBox2, 1);
  EXPECT_EQ(W().edKey->text(), "a2");
  EXPECT_EQ(W().mmValue->toPlainText(), "y");

  // A click on the section already selected counts as well: the key list is refilled.
  ClickItem(W().ListBox1, 0);
  EXPECT_TRUE(W().edKey->text().isEmpty());
  EXPECT_EQ(W().mmValue->Text(), "");
  EXPECT_EQ(Items(W().ListBox2), QStringList({"a1", "a2"}));
  EXPECT_TRUE(W().ListBox2->selectedItems().isEmpty());
  // The row height must hold for a refilled list too, not just for the one first filled.
  EXPECT_EQ(W().ListBox2->visualItemRect(W().ListBox2->item(0)).height(), 13);

  // So does a selection made with the keyboard.
  W().ListBox1->setFocus();
  // The current item is A from the click above, so Down moves to B, and the section box and key
  // list must follow as for a click.
  QTest::keyClick(W().ListBox1, Qt::Key_Down);
  EXPECT_EQ(W().edSection->text(), "B");
  EXPECT_EQ(Items(W().ListBox2), QStringList{"b1"});
  W().ListBox2->setFocus();
  QTest::keyClick(W().ListBox2, Qt::Key_Down);
  EXPECT_EQ(W().edKey->text(), "b1");
  EXPECT_EQ(W().mmValue->toPlainText(), "z");
}

// After a clear or an open the section box may still name the section clicked; the key list
// must show that section's keys all the same, and the write command writes to the key picked.
TEST_F(MainWindow, ClickingTheSectionTheBoxAlreadyNamesShowsItsKeys) {
  MakeStore(Path("one.quorel"), {{"A", "a1", "x"}, {"A", "a2", "y"}});
  MakeStore(Path("two.quorel"), {{"A", "b1", "z"}});
  struct TCase {
    const char* Name;
    std::function<void()> Between; // after clicking A in one.quorel
    const char* Opened;
    QStringList Keys;
  };
  const TCase Cases[] = {
      {"clear, then the same file again",
       [this] { Click(W().Button8); },
       "one.quorel",
       {"a1", "a2"}},
      {"another file", [] {}, "two.quorel", {"b1"}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // A fresh window for each case keeps the section box, the lists and the opened file of the
    // case before from influencing this one.
    CreateWindow();
    Click(W().CheckBox2); // this test writes no file
    Open(Path("one.quorel"));
    ClickItem(W().ListBox1, 0);
    ASSERT_EQ(Items(W().ListBox2), QStringList({"a1", "a2"}));
    Case.Between();
    Open(Path(Case.Opened));
    // The case depends on this: the box already holds "A", so clicking A sets the same text.
    // QLineEdit signals no change then, and the key list must be filled regardless.
    ASSERT_EQ(W().edSection->text(), "A");
    ClickItem(W().ListBox1, 0);
    EXPECT_EQ(Items(W().ListBox2), Case.Keys);
    ClickItem(W().ListBox2, 0);
    EXPECT_EQ(W().edKey->text(), Case.Keys.front());
    TypeInto(W().mmValue, "new");
    Click(W().Button5);
    // The write goes to an existing key, so the list must neither gain a row nor lose one.
    EXPECT_EQ(Items(W().ListBox2), Case.Keys);
    SaveAs(Path("written.quorel"));
    const TEntries Written = ReadStore(Path("written.quorel"));
    ASSERT_FALSE(Written.empty());
    // In two.quorel the entry must be A, b1, "new\r\n". A key name left over from one.quorel would
    // appear here as a1.
    EXPECT_EQ(Written.front(), TEntry("A", Case.Keys.front().toStdString(), "new\r\n"));
  }
}

TEST_F(MainWindow, OpeningSetsTheCompressionBoxAndKeepsTheKeyList) {
  MakeStore(Path("packed.quorel"), {{"P", "k", "v"}}, true);
  MakeStore(Path("plain.xml"), {{"X", "k", "v"}}, false);
  // Puts "key" in the key list before any file is opened. None of the files contains it, so its
  // presence later shows the list was left alone.
  WriteValue("Mine", "key", "value");
  struct TCase {
    const char* File;
    bool Compressed;
    const char* Section;
  };
  // Packed, plain and packed again make the compression box change in both directions.
  for (const TCase& Case : {TCase{"packed.quorel", true, "P"}, TCase{"plain.xml", false, "X"},
                            TCase{"packed.quorel", true, "P"}}) {
    Open(Path(Case.File));
    EXPECT_EQ(W().CheckBox1->isChecked(), Case.Compressed) << Case.File;
    EXPECT_EQ(Items(W().ListBox1), QStringList{Case.Section}) << Case.File;
    EXPECT_EQ(Items(W().ListBox2), QStringList{"key"}) << Case.File;
    EXPECT_TRUE(W().CheckBox2->isChecked());
    EXPECT_TRUE(W().CheckBox3->isChecked());
  }
}

TEST_F(MainWindow, SwitchingAutoSaveOnAndCompressionRewriteTheFile) {
  const QString File = Path("s.quorel");
  MakeStore(File, {{"S", "k", "old"}});
  Open(File);
  WriteValue("S", "k", "new");
  const QByteArray Before = ReadBytes(File);
  // Writing a value changes the store in memory only; with auto-save on, the file still holds the
  // old value until something triggers a save.
  EXPECT_EQ(ReadStore(File), TEntries({{"S", "k", "old"}}));

  Click(W().CheckBox2);
  ASSERT_FALSE(W().CheckBox2->isChecked());
  // Switching auto-save off must not flush the pending change. Switching it on again does, without
  // waiting for the window to close.
  EXPECT_EQ(ReadBytes(File), Before);
  Click(W().CheckBox2);
  ASSERT_TRUE(W().CheckBox2->isChecked());
  EXPECT_EQ(ReadStore(File), TEntries({{"S", "k", "new\r\n"}}));
  EXPECT_FALSE(ReadBytes(File).startsWith("ZL"));

  Click(W().CheckBox1);
  ASSERT_TRUE(W().CheckBox1->isChecked());
  // A compressed file starts with "ZL". With auto-save on, the compression box converts the file
  // at once, and the entries read back are the same.
  EXPECT_TRUE(ReadBytes(File).startsWith("ZL"));
  EXPECT_EQ(ReadStore(File), TEntries({{"S", "k", "new\r\n"}}));
}

TEST_F(MainWindow, ClosingWritesTheFileOnlyWithAutoSaveOn) {
  for (const bool AutoSave : {true, false}) {
    const QString File = Path(AutoSave ? "on.quorel" : "off.quorel");
    MakeStore(File, {{"S", "k", "old"}});
    CreateWindow();
    Open(File);
    // The box starts checked, so a click is needed only for the round without auto-save.
    if (!AutoSave) Click(W().CheckBox2);
    WriteValue("S", "k", "new");
    const QByteArray Before = ReadBytes(File);
    Click(W().Button3);
    EXPECT_FALSE(W().isVisible());
    // The file is compared only after the window is gone, so a write at either closing or
    // destruction is covered. Each round has its own file.
    DestroyWindow();
    if (AutoSave)
      EXPECT_EQ(ReadStore(File), TEntries({{"S", "k", "new\r\n"}}));
    else
      EXPECT_EQ(ReadBytes(File), Before);
  }
}

TEST_F(MainWindow, ClearEmptiesTheListsAndTheFileAtClose) {
  const QString File = Path("s.quorel");
  MakeStore(File, Sample);
  Open(File);
  ClickItem(W().ListBox1, 0);
  ASSERT_EQ(W().ListBox2->count(), 2);
  Click(W().Button8);
  EXPECT_EQ(W().ListBox1->count(), 0);
  EXPECT_EQ(W().ListBox2->count(), 0);
  // Auto-save stays on after a clear, which is why destroying the window writes the now empty
  // store over the two sections in the file.
  EXPECT_TRUE(W().CheckBox2->isChecked());
  DestroyWindow();
  EXPECT_TRUE(ReadStore(File).empty());
}

TEST_F(MainWindow, OpeningAFileThatIsNoStoreShowsWhyAndNeverOverwritesIt) {
  const QString File = Path("notes.quorel");
  const QByteArray Junk = "these are my notes, not a store\n";
  WriteBytes(File, Junk);
  std::string Why;
  // Reading the same junk directly yields the store's own reason, which must be the last part of
  // the message the window shows.
  ReadStore(File, &Why);
  ASSERT_FALSE(Why.empty());

  QString Shown;
  QStringList Title;
  // The answer is arranged before Open, because the message appears while Open is running.
  ExpectError(Shown, &Title);
  Open(File);
  // What could not be done in the window's language, then the store's reason on its own line.
  // The reason is explained in the window's language first.
  EXPECT_EQ(Shown.toStdString(), "無法開啟檔案\n這不是 Quorel 設定檔，或檔案已損壞。\n" + Why);
  EXPECT_EQ(Title, QStringList({"錯誤", "確定"}));
  EXPECT_EQ(W().ListBox1->count(), 0);
  // The window goes on; neither the auto-save box nor closing writes over the file.
  WriteValue("S", "k", "v");
  // Off and on again would normally write the file at once; after a failed load it must leave the
  // junk as it is.
  Click(W().CheckBox2);
  Click(W().CheckBox2);
  QString Question;
  // The value written above is unsaved work, so ending the window asks about it. The answer given
  // here discards it.
  ExpectQuestion(Question, "捨棄");
  DestroyWindow();
  EXPECT_EQ(ReadBytes(File), Junk);
}

// Auto-save writes nothing over a file that failed to load; work done since is not lost silently
// at the end: a question offers to save it under another name.
TEST_F(MainWindow, WorkAfterAFailedOpenIsOfferedASaveUnderAnotherNameAtTheEnd) {
  const QByteArray Junk = "not a store\n";
  struct TCase {
    const char* Name;
    bool Work;                 // keys written after the failed open
    bool AutoSave;             // the auto-save box at the end
    std::vector<QString> Asks; // the answers to the question, in turn
    QStringList Chosen;        // the answers to the save dialog ("" cancels)
    bool Rescued;              // the work lands in rescued.quorel
  };
  // In the second case the first answer opens the file dialog, "" cancels it, the question comes
  // again, and the second answer leads to rescued.quorel. A cancelled dialog must therefore not
  // count as a discard.
  const TCase Cases[] = {
      {"save under another name", true, true, {"另存新檔…"}, {"rescued.quorel"}, true},
      {"cancel the file dialog, then save",
       true,
       true,
       {"另存新檔…", "另存新檔…"},
       {"", "rescued.quorel"},
       true},
      {"discard", true, true, {"捨棄"}, {}, false},
      {"cancel the file dialog, then discard", true, true, {"另存新檔…", "捨棄"}, {""}, false},
      {"nothing to lose", false, true, {}, {}, false},
      {"auto-save off", true, false, {}, {}, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const QString File = Path("damaged.quorel");
    WriteBytes(File, Junk);
    // A rescued file left by an earlier case would make a later discard look like a save.
    QFile::remove(Path("rescued.quorel"));
    CreateWindow();
    QString Why;
    ExpectError(Why);
    Open(File);
    if (Case.Work) WriteValue("S", "k", "typed after the failed open");
    if (!Case.AutoSave) Click(W().CheckBox2);
    // Sized once before the loop: ExpectQuestion takes a reference to an element that is filled
    // during DestroyWindow, and a growing vector would move the elements.
    std::vector<QString> Questions(Case.Asks.size());
    for (std::size_t I = 0; I < Case.Asks.size(); ++I) ExpectQuestion(Questions[I], Case.Asks[I]);
    for (const QString& Name : Case.Chosen) Choose(Name.isEmpty() ? "" : Path(Name));
    DestroyWindow();
    // A question that was never asked leaves its string empty and fails here, so this also checks
    // that each expected one came up and named the damaged file.
    for (const QString& Question : Questions) EXPECT_TRUE(Question.contains(File));
    EXPECT_EQ(ReadBytes(File), Junk);
    EXPECT_EQ(QFileInfo::exists(Path("rescued.quorel")), Case.Rescued);
    if (Case.Rescued) {
      EXPECT_EQ(ReadStore(Path("rescued.quorel")),
                TEntries({{"S", "k", "typed after the failed open\r\n"}}));
    }
  }
}

TEST_F(MainWindow, AnExplicitSaveAfterAFailedOpenEndsTheHoldOnAutoSave) {
  const QString File = Path("damaged.quorel");
  WriteBytes(File, "not a store\n");
  QString Why;
  ExpectError(Why);
  Open(File);
  WriteValue("S", "k", "v");
  SaveAs(Path("elsewhere.quorel"));
  // Written after the explicit save, so "later" can reach elsewhere.quorel only through auto-save
  // at the end.
  WriteValue("S", "k", "later");
  DestroyWindow(); // no question: auto-save writes to the file saved to
  EXPECT_EQ(ReadStore(Path("elsewhere.quorel")), TEntries({{"S", "k", "later\r\n"}}));
}

TEST_F(MainWindow, OpeningAMissingFileStartsANewStoreSilently) {
  WriteValue("S", "k", "v");
  Open(Path("new.quorel"));
  // The value written before opening belongs to the old store and must not be carried into the new
  // file, which is also empty at the end.
  EXPECT_EQ(W().ListBox1->count(), 0);
  DestroyWindow();
  EXPECT_TRUE(ReadStore(Path("new.quorel")).empty());
}

TEST_F(MainWindow, AFailedSaveShowsWhyAndTheWindowGoesOn) {
  WriteValue("S", "k", "v");
  QString Shown;
  ExpectError(Shown);
  SaveAs(Path("no/such/folder/s.quorel"));
  EXPECT_FALSE(Shown.isEmpty());
  // A failed save must not create the missing folders on its way.
  EXPECT_FALSE(QFileInfo::exists(Path("no")));
  SaveAs(Path("s.quorel"));
  // The value is still in memory after the failure, so a second save to a valid place writes it in
  // full.
  EXPECT_EQ(ReadStore(Path("s.quorel")), TEntries({{"S", "k", "v\r\n"}}));
}

TEST_F(MainWindow, CancellingADialogChangesNothing) {
  MakeStore(Path("s.quorel"), Sample);
  Open(Path("s.quorel"));
  const QByteArray Before = ReadBytes(Path("s.quorel"));
  WriteValue("Window", "Width", "800");
  Open("");
  SaveAs("");
  EXPECT_EQ(Items(W().ListBox1), QStringList({"Window", "Paths"}));
  EXPECT_EQ(W().mmValue->toPlainText(), "800");
  // Auto-save is on, yet the edit to 800 stays out of the file: a cancelled dialog must not
  // trigger a save.
  EXPECT_EQ(ReadBytes(Path("s.quorel")), Before);
}

// The default extension is for a name typed without one; a file of the very name typed is that
// file.
TEST_F(MainWindow, AnExistingFileWithoutAnExtensionIsOpenedAndSavedAsTyped) {
  const QString File = Path("plainname");
  MakeStore(File, {{"S", "k", "old"}});
  Open(File);
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
  EXPECT_EQ(W().OpenDialog1->FileName(), File);
  WriteValue("S", "k", "new");
  DestroyWindow();
  // Had the extension been appended, closing would have left a second file, plainname.quorel, and
  // the old value in plainname.
  EXPECT_FALSE(QFileInfo::exists(Path("plainname.quorel")));
  EXPECT_EQ(ReadStore(File), TEntries({{"S", "k", "new\r\n"}}));

  CreateWindow();
  WriteValue("T", "k", "saved");
  SaveAs(File);
  EXPECT_FALSE(QFileInfo::exists(Path("plainname.quorel")));
  EXPECT_EQ(ReadStore(File), TEntries({{"T", "k", "saved\r\n"}}));
}

TEST_F(MainWindow, FileDialogsOfferTheirLastNameAndAppendTheDefaultExtension) {
  WriteValue("S", "k", "v");
  SaveAs(Path("first"));
  EXPECT_TRUE(QFileInfo::exists(Path("first.quorel")));
  SaveAs(Path("second.xml"));
  EXPECT_TRUE(QFileInfo::exists(Path("second.xml")));
  // No file is called just "first", so the default extension applies and first.quorel is opened.
  Open(Path("first"));
  EXPECT_EQ(FAsked, QStringList({"SaveDialog1", "SaveDialog1", "OpenDialog1"}));
  // Each dialog remembers its own last name: SaveDialog1 offers first.quorel the second time, with
  // the extension added, while OpenDialog1 still starts empty after two saves.
  EXPECT_EQ(FOffered, QStringList({"", Path("first.quorel"), ""}));
  EXPECT_EQ(W().OpenDialog1->FileName(), Path("first.quorel"));
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
}
