// The window never loses work: automatic saves keep what other processes saved, a failed save is
// shown with a choice while the window is still there, input during a long save is dropped, and
// text that holds nothing empties the store only when the user says so.
#include "AppTest.h"

#include "Controls.h"
#include "Memo.h"
#include "Texts.h"

#include <quorel/Quorel.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

using KeepingWork = AppTest;

namespace {

const QString Tool = QStringLiteral(QUOREL_TOOL);

// The command-line tool run as another process: quorel set FILE SECTION KEY VALUE.
void OutsideSet(const QString& File, const QString& Section, const QString& Key,
                const QString& Value) {
  QProcess P;
  P.start(Tool, {QStringLiteral("set"), File, Section, Key, Value});
  ASSERT_TRUE(P.waitForFinished(20000));
  ASSERT_EQ(P.exitCode(), 0) << P.readAllStandardError().toStdString();
}

bool Run(const QString& Program, const QStringList& Args) {
  return QProcess::execute(Program, Args) == 0;
}

// A place for a store file whose saves can be made to fail in one way, and mended.
class TFailingPlace {
public:
  enum TKind { FolderRemoved, ReadOnlyFile, FullDisk, ReadOnlyDisk };
  static constexpr const char* Names[] = {"folder removed", "read-only file", "full disk",
                                          "read-only file system"};

  TFailingPlace(TKind Kind, const QString& Folder) : FKind(Kind), FFolder(Folder) {
    QDir().mkpath(FFolder);
    if (Kind == FullDisk || Kind == ReadOnlyDisk) {
      if (::geteuid() != 0) {
        FSkip = "needs root to mount a small file system";
        return;
      }
      FMounted = Run(QStringLiteral("mount"),
                     {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                      QStringLiteral("size=256k"), QStringLiteral("tmpfs"), FFolder});
      if (!FMounted) FSkip = "cannot mount a tmpfs here";
    }
  }
  ~TFailingPlace() {
    Mend();
    if (FMounted) Run(QStringLiteral("umount"), {FFolder});
  }
  TFailingPlace(const TFailingPlace&) = delete;
  TFailingPlace& operator=(const TFailingPlace&) = delete;

  const char* Skip() const { return FSkip; }
  QString File() const { return FFolder + QStringLiteral("/s.quorel"); }

  void Break() {
    switch (FKind) {
    case FolderRemoved:
      QDir(FFolder).removeRecursively();
      break;
    case ReadOnlyFile:
      QFile::setPermissions(File(), QFileDevice::ReadOwner | QFileDevice::ReadGroup);
      break;
    case FullDisk: {
      QFile Filler(FFolder + QStringLiteral("/filler"));
      Filler.open(QIODevice::WriteOnly);
      const QByteArray Block(4096, 'x');
      while (Filler.write(Block) == Block.size() && Filler.flush()) {
      }
      break;
    }
    case ReadOnlyDisk:
      Run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,ro"), FFolder});
      break;
    }
  }
  void Mend() {
    switch (FKind) {
    case FolderRemoved:
      QDir().mkpath(FFolder);
      break;
    case ReadOnlyFile:
      if (QFileInfo::exists(File()))
        QFile::setPermissions(File(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
      break;
    case FullDisk:
      QFile::remove(FFolder + QStringLiteral("/filler"));
      break;
    case ReadOnlyDisk:
      if (FMounted)
        Run(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("remount,rw"), FFolder});
      break;
    }
  }

private:
  TKind FKind;
  QString FFolder;
  bool FMounted = false;
  const char* FSkip = nullptr;
};

const TFailingPlace::TKind FailingKinds[] = {TFailingPlace::FolderRemoved,
                                             TFailingPlace::ReadOnlyFile, TFailingPlace::FullDisk,
                                             TFailingPlace::ReadOnlyDisk};

// What a question box offered, and whether the main window could still be seen meanwhile.
struct TAsked {
  QString Text;
  QStringList Buttons;
  bool WindowShown = false;
};

// The captions of a box's buttons, in an order that does not depend on the platform's layout.
QStringList Sorted(QStringList Captions) {
  Captions.sort();
  return Captions;
}

// A store with a binary value large enough that compressing it takes a while.
void MakeBigStore(const QString& File, qsizetype Bytes) {
  QByteArray Binary(Bytes, Qt::Uninitialized);
  QRandomGenerator Random(11);
  Random.fillRange(reinterpret_cast<quint32*>(Binary.data()), Binary.size() / 4);
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section("Files").Key("big").AsStream().Write(Binary.constData(),
                                                     static_cast<std::size_t>(Binary.size()));
  Store.Section("Text").WriteString("k", "v");
  ASSERT_TRUE(Store.SaveToFile(QFile::encodeName(File).toStdString())) << Store.LastError();
}

// Posts a click on Target from another thread, as input that arrives while the window works.
void PostClick(QWidget* Target) {
  const QPointF At = QRectF(Target->rect()).center();
  const QPointF Global = Target->mapToGlobal(At);
  QCoreApplication::postEvent(Target, new QMouseEvent(QEvent::MouseButtonPress, At, Global,
                                                      Qt::LeftButton, Qt::LeftButton, {}));
  QCoreApplication::postEvent(Target, new QMouseEvent(QEvent::MouseButtonRelease, At, Global,
                                                      Qt::LeftButton, Qt::NoButton, {}));
}

} // namespace

class KeepingWorkAsking : public AppTest {
protected:
  // Expects a question box next, records it, and clicks the button captioned Answer.
  void Answer(TAsked& Asked, const QString& Click) {
    OnModal([this, &Asked, Click](QWidget* Modal) {
      auto* Box = qobject_cast<QMessageBox*>(Modal);
      if (!Box) {
        ADD_FAILURE() << "expected a question, got " << Modal->metaObject()->className();
        Modal->close();
        return;
      }
      Asked.Text = Box->text();
      Asked.WindowShown = W().isVisible();
      for (QAbstractButton* Button : Box->buttons()) Asked.Buttons << Button->text();
      Asked.Buttons.sort();
      for (QAbstractButton* Button : Box->buttons())
        if (Button->text() == Click) {
          QTest::mouseClick(Button, Qt::LeftButton);
          return;
        }
      ADD_FAILURE() << "no button " << Click.toStdString();
      Box->done(0);
    });
  }
};

// ----- Other writers

// Another process sets keys while the window is open; closing, with or without an edit of the
// window's own, or after saving over the same file, keeps them.
TEST_F(KeepingWork, AnOutsideChangeSurvivesTheClose) {
  if (Tool.isEmpty()) GTEST_SKIP() << "the command-line tool is not built";
  enum TOwn { NoEdit, Edit, EditAndSave };
  for (const TOwn Own : {NoEdit, Edit, EditAndSave}) {
    SCOPED_TRACE(Own);
    const QString File = Path(QStringLiteral("s%1.quorel").arg(Own));
    MakeStore(File, {{"Window", "Height", "300"}, {"Window", "Width", "640"}});
    CreateWindow();
    Open(File);
    if (Own != NoEdit) WriteValue("Window", "Width", "800");
    OutsideSet(File, "Window", "Height", "999");
    if (Own == EditAndSave) SaveAs(File);
    OutsideSet(File, "CLI", "K", "v");
    Click(W().Button3);
    EXPECT_FALSE(W().isVisible());
    DestroyWindow();
    EXPECT_EQ(ReadStore(File), TEntries({{"Window", "Height", "999"},
                                         {"Window", "Width", Own == NoEdit ? "640" : "800\r\n"},
                                         {"CLI", "K", "v"}}));
  }
}

// Coming back to the window shows what another process saved; the editor follows the key it
// shows, unless it holds an edit not yet written, which is then written as typed.
TEST_F(KeepingWork, TheWindowFollowsItsFileAndKeepsAnUnwrittenEdit) {
  if (Tool.isEmpty()) GTEST_SKIP() << "the command-line tool is not built";
  const QString File = Path("s.quorel");
  MakeStore(File, {{"Window", "Width", "640"}});
  Open(File);
  ClickItem(W().ListBox1, 0);
  ClickItem(W().ListBox2, 0);
  ASSERT_EQ(W().mmValue->toPlainText(), "640");

  OutsideSet(File, "Window", "Width", "1024");
  OutsideSet(File, "CLI", "K", "v");
  QEvent Activate(QEvent::WindowActivate);
  QApplication::sendEvent(&W(), &Activate);
  EXPECT_EQ(Items(W().ListBox1), QStringList({"Window", "CLI"}));
  EXPECT_EQ(W().ListBox1->currentRow(), 0);
  EXPECT_EQ(W().mmValue->toPlainText(), "1024");

  TypeInto(W().mmValue, "mine");
  OutsideSet(File, "Window", "Width", "2048");
  OutsideSet(File, "Window", "Height", "999");
  QApplication::sendEvent(&W(), &Activate);
  EXPECT_EQ(Items(W().ListBox2), QStringList({"Width", "Height"}));
  EXPECT_EQ(W().mmValue->toPlainText(), "mine");
  Click(W().Button5);
  DestroyWindow();
  EXPECT_EQ(
      ReadStore(File),
      TEntries({{"Window", "Width", "mine\r\n"}, {"Window", "Height", "999"}, {"CLI", "K", "v"}}));
}

// ----- Failed saves

// However the save fails, closing asks while the window is still there, saying why; going back
// keeps the window and the work, and discarding then closes, leaving the file as it was.
TEST_F(KeepingWorkAsking, AFailedSaveAtCloseAsksWhileTheWindowIsThere) {
  for (const TFailingPlace::TKind Kind : FailingKinds) {
    SCOPED_TRACE(TFailingPlace::Names[Kind]);
    TFailingPlace Place(Kind, Path(QStringLiteral("place%1").arg(Kind)));
    if (Place.Skip()) {
      std::printf("skipped %s: %s\n", TFailingPlace::Names[Kind], Place.Skip());
      continue;
    }
    MakeStore(Place.File(), {{"S", "k", "old"}});
    CreateWindow();
    Open(Place.File());
    WriteValue("S", "k", "new");
    Place.Break();
    const QByteArray Before = QFileInfo::exists(Place.File()) ? ReadBytes(Place.File()) : "";
    TAsked First, Second;
    Answer(First, QString::fromUtf8(Texts::GoBack));
    Click(W().Button3);
    EXPECT_TRUE(W().isVisible());
    EXPECT_TRUE(First.WindowShown);
    EXPECT_TRUE(First.Text.contains(Place.File())) << First.Text.toStdString();
    EXPECT_EQ(First.Buttons, Sorted({"另存新檔…", "重試", "捨棄", "返回"}));
    EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
    Answer(Second, QString::fromUtf8(Texts::Discard));
    Click(W().Button3);
    EXPECT_FALSE(W().isVisible());
    DestroyWindow();
    if (QFileInfo::exists(Place.File())) {
      EXPECT_EQ(ReadBytes(Place.File()), Before);
    }
  }
}

// The other answers: trying again once the cause is mended saves to the file; saving under another
// name saves there.
TEST_F(KeepingWorkAsking, AFailedSaveAtCloseIsSavedAgainOrElsewhere) {
  for (const TFailingPlace::TKind Kind : FailingKinds)
    for (const bool Elsewhere : {false, true}) {
      SCOPED_TRACE(std::string(TFailingPlace::Names[Kind]) + (Elsewhere ? ", elsewhere" : ""));
      TFailingPlace Place(Kind, Path(QStringLiteral("place%1-%2").arg(Kind).arg(Elsewhere)));
      if (Place.Skip()) continue;
      MakeStore(Place.File(), {{"S", "k", "old"}});
      CreateWindow();
      Open(Place.File());
      WriteValue("S", "k", "new");
      Place.Break();
      TAsked Asked;
      if (Elsewhere) {
        Answer(Asked, QString::fromUtf8(Texts::SaveElsewhere));
        Choose(Path("rescued.quorel"));
      } else {
        // Mended while the question is up, as a user would before trying again.
        OnModal([&](QWidget* Modal) {
          Place.Mend();
          auto* Box = qobject_cast<QMessageBox*>(Modal);
          ASSERT_TRUE(Box);
          Asked.Text = Box->text();
          for (QAbstractButton* Button : Box->buttons())
            if (Button->text() == QString::fromUtf8(Texts::Retry)) Button->click();
        });
      }
      Click(W().Button3);
      EXPECT_FALSE(W().isVisible());
      DestroyWindow();
      EXPECT_EQ(ReadStore(Elsewhere ? Path("rescued.quorel") : Place.File()),
                TEntries({{"S", "k", "new\r\n"}}));
      QFile::remove(Path("rescued.quorel"));
    }
}

// A save that a check box starts and that fails asks what to do; afterwards the box shows the
// store's option as it is, and the file has the form the box shows.
TEST_F(KeepingWorkAsking, AFailedSaveFromACheckBoxAsksAndTheBoxTellsTheTruth) {
  struct TCase {
    const char* Name;
    QCheckBox* TForm1::*Box;
    bool Compressed;   // the store as made
    const char* Click; // the answer
    bool Checked;      // the box afterwards
  };
  const TCase Cases[] = {
      {"compression off, discarded", &TForm1::CheckBox1, true, Texts::Discard, true},
      {"compression off, tried again", &TForm1::CheckBox1, true, Texts::Retry, false},
      {"compression on, discarded", &TForm1::CheckBox1, false, Texts::Discard, false},
      {"auto-save on, discarded", &TForm1::CheckBox2, false, Texts::Discard, false},
      {"auto-save on, tried again", &TForm1::CheckBox2, false, Texts::Retry, true},
  };
  for (const TFailingPlace::TKind Kind : {TFailingPlace::ReadOnlyFile, TFailingPlace::FullDisk})
    for (const TCase& Case : Cases) {
      SCOPED_TRACE(std::string(TFailingPlace::Names[Kind]) + ", " + Case.Name);
      TFailingPlace Place(Kind, Path(QStringLiteral("box%1-%2").arg(Kind).arg(&Case - Cases)));
      if (Place.Skip()) continue;
      MakeStore(Place.File(), {{"S", "k", "v"}}, Case.Compressed);
      CreateWindow();
      Open(Place.File());
      QCheckBox* Box = W().*Case.Box;
      if (Case.Box == &TForm1::CheckBox2) Click(Box); // off first: that saves nothing
      Place.Break();
      TAsked Asked;
      if (std::string_view(Case.Click) == Texts::Retry) {
        OnModal([&](QWidget* Modal) {
          Place.Mend();
          auto* Question = qobject_cast<QMessageBox*>(Modal);
          ASSERT_TRUE(Question);
          Asked.Text = Question->text();
          for (QAbstractButton* Button : Question->buttons()) Asked.Buttons << Button->text();
          Asked.Buttons.sort();
          for (QAbstractButton* Button : Question->buttons())
            if (Button->text() == QString::fromUtf8(Texts::Retry)) Button->click();
        });
      } else {
        Answer(Asked, QString::fromUtf8(Case.Click));
      }
      Click(Box);
      EXPECT_TRUE(Asked.Text.contains(Place.File())) << Asked.Text.toStdString();
      EXPECT_EQ(Asked.Buttons, Sorted({"另存新檔…", "重試", "捨棄"}));
      EXPECT_EQ(Box->isChecked(), Case.Checked);
      Place.Mend();
      const bool Container = ReadBytes(Place.File()).startsWith("ZL");
      if (Case.Box == &TForm1::CheckBox1) {
        EXPECT_EQ(Container, Case.Checked);
      }
      DestroyWindow();
    }
}

// ----- Busy

// Clicks that arrive while a long save works are dropped: "清除" does not clear the store
// afterwards and "開啟Quorel" opens no dialog; meanwhile the window shows that it works.
TEST_F(KeepingWork, ClicksDuringALongSaveAreDropped) {
  const QString File = Path("big.quorel");
  MakeBigStore(File, 8 << 20);
  Open(File);
  ASSERT_EQ(Items(W().ListBox1), QStringList({"Files", "Text"}));
  std::atomic<bool> Posted{false};
  bool SawWork = false;
  QTimer Watch;
  Watch.setInterval(20);
  QObject::connect(&Watch, &QTimer::timeout, [&] {
    if (W().findChild<QProgressBar*>("pbWorking")->isVisible() && !W().Button8->isEnabled())
      SawWork = true;
  });
  Watch.start();
  std::thread Clicker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PostClick(W().Button8);
    PostClick(W().Button1);
    Posted = true;
  });
  Click(W().CheckBox1);
  Clicker.join();
  ASSERT_TRUE(Posted);
  QCoreApplication::processEvents();
  Watch.stop();
  EXPECT_TRUE(SawWork);
  EXPECT_TRUE(ReadBytes(File).startsWith("ZL"));
  EXPECT_EQ(Items(W().ListBox1), QStringList({"Files", "Text"}));
  EXPECT_EQ(FAsked, QStringList{"OpenDialog1"}); // the open before, no other
  EXPECT_TRUE(W().Button8->isEnabled());
  DestroyWindow();
  EXPECT_EQ(ReadStore(File).size(), 2u);
}

// Closing with a store whose save takes a while keeps the window, under the busy cursor, until
// the save has ended.
TEST_F(KeepingWork, TheWindowStaysUntilTheSaveAtCloseEnds) {
  const QString File = Path("big.quorel");
  MakeBigStore(File, 4 << 20);
  Open(File);
  Click(W().CheckBox2); // compression switched on without a save yet
  Click(W().CheckBox1);
  Click(W().CheckBox2);
  WriteValue("Text", "k", "changed");
  int Seen = 0, Shown = 0;
  QTimer Watch;
  Watch.setInterval(10);
  QObject::connect(&Watch, &QTimer::timeout, [&] {
    ++Seen;
    if (W().isVisible() && QGuiApplication::overrideCursor() &&
        QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor)
      ++Shown;
  });
  Watch.start();
  Click(W().Button3);
  Watch.stop();
  EXPECT_FALSE(W().isVisible());
  EXPECT_GT(Shown, 0) << "of " << Seen;
  EXPECT_EQ(Shown, Seen);
  DestroyWindow();
  EXPECT_EQ(ReadStore(File).back(), TEntry("Text", "k", "changed\r\n"));
}

// ----- Emptying the store

// The load dialog opens with the focus in its editor, so Space types a space; OK on text that
// holds nothing asks before it empties the store.
TEST_F(KeepingWorkAsking, EmptyTextEmptiesTheStoreOnlyWhenConfirmed) {
  const QString File = Path("s.quorel");
  MakeStore(File, {{"S", "k", "v"}});
  Open(File);
  for (const char* Choice : {Texts::Cancel, Texts::EmptyStore}) {
    SCOPED_TRACE(Choice);
    bool FocusInEditor = false;
    OnModal([&](QWidget*) {
      FocusInEditor = Form2->focusWidget() == Form2->mmValue;
      Form2->mmValue->SetText("");
      // On a busy machine the box may not be the active window yet, and then nothing has the
      // focus: the key goes to the box.
      (void)QTest::qWaitForWindowActive(Form2);
      QWidget* Focused = QApplication::focusWidget();
      QTest::keyClick(Focused ? Focused : Form2, Qt::Key_Space);
      EXPECT_TRUE(Form2->isVisible()) << "Space pressed OK";
      QTest::mouseClick(Form2->Button1, Qt::LeftButton);
    });
    TAsked Asked;
    Answer(Asked, QString::fromUtf8(Choice));
    Click(W().Button7);
    EXPECT_TRUE(FocusInEditor);
    EXPECT_EQ(Asked.Buttons, Sorted({"清空", "取消"}));
    const bool Emptied = Choice == Texts::EmptyStore;
    EXPECT_EQ(Items(W().ListBox1), Emptied ? QStringList() : QStringList{"S"});
  }
  DestroyWindow();
  EXPECT_TRUE(ReadStore(File).empty());
}

// After text that does not load, the question at the close speaks of the text, not of a file
// that failed to load, and comes while the window is still there.
TEST_F(KeepingWorkAsking, TheQuestionAfterAFailedTextLoadSpeaksOfTheText) {
  const QString File = Path("s.quorel");
  MakeStore(File, {{"S", "k", "v"}});
  Open(File);
  const std::string Broken = "<quorel><section name=\"A\"><key name=\"a\">1</key></section>"
                             "<section><key name=\"b\">2</key></section></quorel>\r\n";
  ExpectDialog(nullptr, &Broken);
  QString Why;
  ExpectError(Why);
  Click(W().Button7);
  ASSERT_EQ(Items(W().ListBox1), QStringList{"A"});
  TAsked Asked;
  Answer(Asked, QString::fromUtf8(Texts::Discard));
  Click(W().Button3);
  EXPECT_TRUE(Asked.WindowShown);
  EXPECT_TRUE(Asked.Text.contains("載入的文字不完整")) << Asked.Text.toStdString();
  EXPECT_FALSE(Asked.Text.contains("載入失敗")) << Asked.Text.toStdString();
  DestroyWindow();
  EXPECT_EQ(ReadStore(File), TEntries({{"S", "k", "v"}}));
}
