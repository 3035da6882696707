// The text dialog while the store's text is being made on a thread of its own: shown at once,
// filled when the text arrives, and closed early without any part of it.
#include "AppTest.h"

#include "Controls.h"
#include "EventWatch.h"
#include "Memo.h"
#include "Texts.h"

#include <quorel/Quorel.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

using Waiting = AppTest;

namespace {
// Big enough that the level-9 deflate of the compressed text takes a while (a few hundred
// milliseconds on two cores), small enough to be made many times in a test.
constexpr qsizetype BinaryBytes = 2 << 20;

// A store with a binary value of BinaryBytes and some text, saved plain.
void MakeBinaryStore(const QString& File) {
  QByteArray Binary(BinaryBytes, Qt::Uninitialized);
  QRandomGenerator Random(7);
  Random.fillRange(reinterpret_cast<quint32*>(Binary.data()), Binary.size() / 4);
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  Store.Section("Files").Key("big").AsStream().Write(Binary.constData(),
                                                     static_cast<std::size_t>(Binary.size()));
  Store.Section("Text").WriteString("lines", "first\r\nsecond");
  Store.Section("Text").WriteString("中文", "壓縮");
  ASSERT_TRUE(Store.SaveToFile(QFile::encodeName(File).toStdString())) << Store.LastError();
}

// What a command's text is for the store in File: SaveToString or SaveToBase64 of it.
std::string SavedText(const QString& File, bool Compress, bool Base64) {
  quorel::TQuorel Store;
  Store.SetAutoSave(false);
  EXPECT_TRUE(Store.LoadFromFile(QFile::encodeName(File).toStdString())) << Store.LastError();
  Store.SetCompress(Compress);
  return Base64 ? Store.SaveToBase64() : Store.SaveToString();
}

// The editor's text for Text: every line followed by CR LF.
std::string AsEditorText(std::string Text) {
  if (!Text.ends_with("\r\n")) Text += "\r\n";
  return Text;
}

// The dialog as it was at one moment.
struct TDialogState {
  bool Waiting = false;
  bool OkEnabled = false;
  bool EditorEnabled = false;
  bool EditorEmpty = false;
  bool Filling = false;
  bool NoteShown = false;
  Qt::CursorShape Pointer = Qt::ArrowCursor;
  Qt::CursorShape EditorPointer = Qt::ArrowCursor;
  bool OverrideCursor = false;

  static TDialogState Of(const TForm2& Dialog) {
    return {Dialog.Waiting(),
            Dialog.Button1->isEnabled(),
            Dialog.mmValue->isEnabled(),
            Dialog.mmValue->document()->isEmpty(),
            Dialog.mmValue->Filling(),
            !Dialog.lbWorking->isHidden(),
            Dialog.cursor().shape(),
            Dialog.mmValue->viewport()->cursor().shape(),
            QGuiApplication::overrideCursor() != nullptr};
  }
};

} // namespace

// Shown before its text: empty, OK and the editor disabled, the note and the busy pointer; then
// the text arrives and is exactly what the store saves.
TEST_F(Waiting, TheDialogShowsBeforeItsTextThenHoldsExactlyTheStoresText) {
  const QString File = Path("big.quorel");
  MakeBinaryStore(File);
  Open(File);
  Click(W().CheckBox2); // no automatic rewrite of the file at each switch of compression
  struct TCase {
    bool Compress;
    bool Base64; // 儲存至BASE64, else 儲存至字串
  };
  for (const TCase Case :
       {TCase{true, false}, TCase{true, true}, TCase{false, false}, TCase{false, true}}) {
    SCOPED_TRACE(std::string(Case.Base64 ? "儲存至BASE64" : "儲存至字串") +
                 (Case.Compress ? ", compressed" : ", plain"));
    if (W().CheckBox1->isChecked() != Case.Compress) Click(W().CheckBox1);
    std::vector<std::string> Order;
    TDialogState AtShow;
    TEventWatch Shows(Form2, {QEvent::Show}, [&](QEvent*) {
      Order.push_back("shown");
      AtShow = TDialogState::Of(*Form2);
    });
    const auto Arrival =
        QObject::connect(Form2, &TForm2::TextShown, [&] { Order.push_back("text"); });
    std::string Shown;
    ExpectDialog(&Shown);
    Click(Case.Base64 ? W().Button10 : W().Button6);
    QObject::disconnect(Arrival);

    EXPECT_EQ(Order, std::vector<std::string>({"shown", "text"}));
    EXPECT_TRUE(AtShow.Waiting);
    EXPECT_FALSE(AtShow.OkEnabled);
    EXPECT_FALSE(AtShow.EditorEnabled);
    EXPECT_TRUE(AtShow.EditorEmpty);
    EXPECT_TRUE(AtShow.NoteShown);
    EXPECT_EQ(AtShow.Pointer, Qt::BusyCursor);
    EXPECT_EQ(AtShow.EditorPointer, Qt::BusyCursor);
    EXPECT_FALSE(AtShow.OverrideCursor);
    // The note is in the window's language and fits beside the button.
    EXPECT_EQ(Form2->lbWorking->text(), QString::fromUtf8(Texts::MakingText));
    EXPECT_LE(
        Form2->lbWorking->x() +
            QFontMetrics(Form2->lbWorking->font()).horizontalAdvance(Form2->lbWorking->text()),
        Form2->Button1->x());
    EXPECT_GE(Form2->lbWorking->y(), Form2->mmValue->geometry().bottom());

    const TDialogState After = TDialogState::Of(*Form2);
    EXPECT_FALSE(After.Waiting);
    EXPECT_TRUE(After.OkEnabled);
    EXPECT_TRUE(After.EditorEnabled);
    EXPECT_FALSE(After.NoteShown);
    EXPECT_EQ(After.Pointer, Qt::ArrowCursor);
    EXPECT_EQ(After.EditorPointer, Qt::IBeamCursor);

    const std::string Expected = SavedText(File, Case.Compress, Case.Base64);
    ASSERT_GT(Expected.size(), static_cast<std::size_t>(BinaryBytes));
    EXPECT_TRUE(Shown == AsEditorText(Expected))
        << Shown.size() << " characters shown, " << Expected.size() << " saved";
  }
  // Nothing was loaded: the store still saves as the file holds it.
  SaveAs(Path("again.quorel"));
  EXPECT_EQ(ReadStore(Path("again.quorel")), ReadStore(File));
}

// Closed by Escape or its title bar while the text is made or put in, the dialog keeps no part of
// it, nothing is loaded, and the window goes on with the store only after the save has ended.
TEST_F(Waiting, ClosingTheDialogBeforeItsTextIsInLoadsNothingAndKeepsNoPartOfIt) {
  const QString File = Path("big.quorel");
  MakeBinaryStore(File);
  const TEntries Entries = ReadStore(File);
  struct TCase {
    const char* Name;
    bool Compress;
    bool Base64;
    bool WhileFilling; // else as soon as the dialog shows, while the store saves
    bool Escape;       // else the title bar
  };
  const TCase Cases[] = {
      {"儲存至字串, compressed, Escape while saving", true, false, false, true},
      {"儲存至BASE64, compressed, title bar while saving", true, true, false, false},
      {"儲存至BASE64, plain, Escape while the text is put in", false, true, true, true},
      {"儲存至BASE64, plain, title bar while the text is put in", false, true, true, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    CreateWindow();
    Open(File);
    Click(W().CheckBox2);
    // Text from an earlier showing, which the new one replaces.
    ExpectDialog();
    Click(W().Button6);
    ASSERT_FALSE(Form2->mmValue->document()->isEmpty());
    if (W().CheckBox1->isChecked() != Case.Compress) Click(W().CheckBox1);

    auto Close = [] {
      if (QGuiApplication::overrideCursor()) ADD_FAILURE() << "the busy cursor over the dialog";
      if (Form2->isHidden()) return;
      // Posted, as the user's key or click would come.
      QCoreApplication::postEvent(Form2, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, {}));
    };
    auto CloseByTitleBar = [] {
      if (!Form2->isHidden()) QMetaObject::invokeMethod(Form2, "close", Qt::QueuedConnection);
    };
    bool Asked = false;
    auto Ask = [&] {
      if (Asked) return;
      Asked = true;
      if (Case.Escape)
        Close();
      else
        CloseByTitleBar();
    };
    QWidget* FocusBefore = nullptr;
    TEventWatch Shows(Form2, {QEvent::Show}, [&](QEvent*) {
      FocusBefore = W().focusWidget();
      if (!Case.WhileFilling) Ask();
    });
    const auto Slices =
        QObject::connect(Form2->mmValue->document(), &QTextDocument::contentsChanged, [&] {
          if (Case.WhileFilling && Form2->mmValue->Filling()) Ask();
        });
    std::vector<TDialogState> AtClose;
    TEventWatch Closes(Form2, {QEvent::KeyPress, QEvent::Close},
                       [&](QEvent*) { AtClose.push_back(TDialogState::Of(*Form2)); });
    int Texts = 0;
    const auto Arrival = QObject::connect(Form2, &TForm2::TextShown, [&] { ++Texts; });
    // While the window waits for the save after the dialog closed: the busy cursor, the window
    // disabled but still painted, and a click on "清除" meanwhile does nothing.
    int WaitTicks = 0, BusyTicks = 0, DisabledTicks = 0;
    QTimer Tick;
    Tick.setInterval(1);
    QObject::connect(&Tick, &QTimer::timeout, [&] {
      if (!Form2->isHidden() || !Asked) return;
      ++WaitTicks;
      const QCursor* Cursor = QGuiApplication::overrideCursor();
      BusyTicks += Cursor && Cursor->shape() == Qt::WaitCursor;
      if (!W().isEnabled() && ++DisabledTicks == 1) Click(W().Button8);
    });
    Tick.start();
    Click(Case.Base64 ? W().Button10 : W().Button6);
    Tick.stop();
    QObject::disconnect(Slices);
    QObject::disconnect(Arrival);
    // The dialog's own loop may run once more after it hid, before the window waits.
    EXPECT_GE(BusyTicks, WaitTicks - 1);
    EXPECT_GE(DisabledTicks, WaitTicks - 1);
    EXPECT_TRUE(W().isEnabled());
    EXPECT_EQ(W().focusWidget(), FocusBefore);

    ASSERT_TRUE(Asked);
    ASSERT_FALSE(AtClose.empty());
    EXPECT_TRUE(AtClose.front().Waiting);
    if (Case.WhileFilling)
      EXPECT_TRUE(AtClose.front().Filling);
    else // the text may have arrived, but none of it is in
      EXPECT_TRUE(AtClose.front().EditorEmpty);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_EQ(Texts, 0);
    const TDialogState After = TDialogState::Of(*Form2);
    EXPECT_FALSE(After.Waiting);
    EXPECT_FALSE(After.Filling);
    EXPECT_TRUE(After.EditorEmpty);
    EXPECT_TRUE(After.OkEnabled);
    EXPECT_TRUE(After.EditorEnabled);
    EXPECT_FALSE(After.NoteShown);
    EXPECT_EQ(After.Pointer, Qt::ArrowCursor);
    // The text arriving later changes nothing either.
    QTest::qWait(50);
    EXPECT_TRUE(Form2->mmValue->document()->isEmpty());
    EXPECT_EQ(Texts, 0);

    // The store is as it was, and the window goes on with it.
    EXPECT_EQ(Items(W().ListBox1), QStringList({"Files", "Text"}));
    EXPECT_EQ(W().CheckBox1->isChecked(), Case.Compress);
    SaveAs(Path("after.quorel"));
    EXPECT_EQ(ReadStore(Path("after.quorel")), Entries);
  }
}

// A save that fails on the worker closes the dialog and shows why in the error box, as any
// failing command does.
TEST_F(Waiting, AFailingSaveClosesTheDialogAndShowsWhy) {
  TypeInto(W().edSection, "S");
  TypeInto(W().edKey, "k");
  // A NUL cannot be written into the document faithfully.
  W().mmValue->SetText(std::string("a\0b", 3));
  Click(W().Button5);
  std::string Reason;
  {
    quorel::TQuorel Store;
    Store.SetAutoSave(false);
    Store.Section("S").WriteString("k", std::string("a\0b\r\n", 5));
    try {
      Store.SaveToString();
      FAIL() << "a NUL in a value saved";
    } catch (const std::runtime_error& Error) {
      Reason = Error.what();
    }
  }
  struct TCase {
    QPushButton* Command;
    const char* Lead;
  };
  for (const TCase& Case : {TCase{W().Button6, Texts::CannotSaveToString},
                            TCase{W().Button10, Texts::CannotSaveToBase64}}) {
    SCOPED_TRACE(Case.Lead);
    int Shows = 0;
    TEventWatch Watch(Form2, {QEvent::Show}, [&](QEvent*) { ++Shows; });
    QString Why;
    ExpectError(Why);
    Click(Case.Command);
    EXPECT_EQ(Shows, 1);
    EXPECT_FALSE(Form2->isVisible());
    EXPECT_FALSE(Form2->Waiting());
    EXPECT_TRUE(Form2->mmValue->document()->isEmpty());
    EXPECT_EQ(Why.toStdString(), std::string(Case.Lead) + "\n" + Reason);
  }
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
}
