// quorel-app-bench: the desktop program's editors with large values, driven through the real
// widgets on the offscreen platform. Prints a Markdown table of the figures.
//   quorel-app-bench            everything
//   quorel-app-bench --window   only the program's window with a 64 MiB binary value
//   quorel-app-bench --breakdown  only the steps of the compressed text, one by one
#include "Controls.h"
#include "FileChooser.h"
#include "Memo.h"
#include "Unit1.h"
#include "Unit2.h"

#include <quorel/Quorel.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {
double Ms(const QElapsedTimer& Timer) {
  return static_cast<double>(Timer.nsecsElapsed()) / 1e6;
}

double CpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  auto Seconds = [](const timeval& T) { return static_cast<double>(T.tv_sec) + T.tv_usec / 1e6; };
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

void Row(const std::string& What, const std::string& Figure) {
  std::printf("| %s | %s |\n", What.c_str(), Figure.c_str());
  std::fflush(stdout);
}

std::string Fixed(double Value, const char* Unit) {
  char Buffer[64];
  std::snprintf(Buffer, sizeof Buffer, "%.1f %s", Value, Unit);
  return Buffer;
}

// Types Count characters into Editor, each followed by the repaint a screen would get; returns
// the median and the slowest keystroke in milliseconds.
std::pair<double, double> Keystrokes(QWidget* Editor, QWidget* Viewport, int Count = 21) {
  std::vector<double> Times;
  for (int I = 0; I < Count; ++I) {
    QElapsedTimer Timer;
    Timer.start();
    QTest::keyClick(Editor, static_cast<char>('a' + I % 26));
    Viewport->repaint();
    QCoreApplication::processEvents();
    Times.push_back(Ms(Timer));
  }
  std::sort(Times.begin(), Times.end());
  return {Times[Times.size() / 2], Times.back()};
}

// The share of one core the process uses while the event loop idles for Seconds, the focused
// editor blinking its cursor.
double IdleCpuPercent(int Milliseconds = 3000) {
  QCoreApplication::processEvents();
  const double Before = CpuSeconds();
  QElapsedTimer Wall;
  Wall.start();
  QTest::qWait(Milliseconds);
  return 100.0 * (CpuSeconds() - Before) / (Ms(Wall) / 1000.0);
}

// The CPU time of the calling thread alone.
double ThreadCpuSeconds() {
  rusage Usage{};
  getrusage(RUSAGE_THREAD, &Usage);
  auto Seconds = [](const timeval& T) { return static_cast<double>(T.tv_sec) + T.tv_usec / 1e6; };
  return Seconds(Usage.ru_utime) + Seconds(Usage.ru_stime);
}

std::string KeystrokeFigure(std::pair<double, double> Times) {
  return Fixed(Times.first, "ms") + " median, " + Fixed(Times.second, "ms") + " slowest";
}

// One long line of Base64 characters, as a binary value shows it.
std::string Base64Line(std::size_t Bytes) {
  QByteArray Binary(static_cast<qsizetype>(Bytes), Qt::Uninitialized);
  QRandomGenerator Random(1);
  Random.fillRange(reinterpret_cast<quint32*>(Binary.data()), Binary.size() / 4);
  return "?BASE64?" + Binary.toBase64().toStdString();
}

// The editor widgets and ways of showing one long line, each with the same text.
void CompareEditors(std::size_t Bytes) {
  const std::string Line = Base64Line(Bytes);
  const QString Text = QString::fromStdString(Line);
  const std::string Size = std::to_string(Line.size() >> 20) + " MiB";
  struct TCandidate {
    const char* Name;
    std::function<QWidget*()> Make;
    std::function<void(QWidget*)> Show;
    std::function<QWidget*(QWidget*)> Viewport;
  };
  auto PlainViewport = [](QWidget* W) { return static_cast<QPlainTextEdit*>(W)->viewport(); };
  const TCandidate Candidates[] = {
      {"QTextEdit, wrapped", [] { return new QTextEdit; },
       [&](QWidget* W) { static_cast<QTextEdit*>(W)->setPlainText(Text); },
       [](QWidget* W) { return static_cast<QTextEdit*>(W)->viewport(); }},
      {"QPlainTextEdit, one line, wrapped", [] { return new QPlainTextEdit; },
       [&](QWidget* W) { static_cast<QPlainTextEdit*>(W)->setPlainText(Text); }, PlainViewport},
      {"QPlainTextEdit, one line, not wrapped",
       [] {
         auto* E = new QPlainTextEdit;
         E->setLineWrapMode(QPlainTextEdit::NoWrap);
         return E;
       },
       [&](QWidget* W) { static_cast<QPlainTextEdit*>(W)->setPlainText(Text); }, PlainViewport},
      {"TMemo: QPlainTextEdit, pieces of 4096, wrapped", [] { return new TMemo; },
       [&](QWidget* W) { static_cast<TMemo*>(W)->SetText(Line); }, PlainViewport},
  };
  for (const TCandidate& C : Candidates) {
    std::unique_ptr<QWidget> Editor(C.Make());
    Editor->resize(365, 197);
    Editor->show();
    (void)QTest::qWaitForWindowExposed(Editor.get());
    QElapsedTimer Timer;
    Timer.start();
    C.Show(Editor.get());
    C.Viewport(Editor.get())->repaint();
    QCoreApplication::processEvents();
    const double Shown = Ms(Timer);
    Editor->activateWindow();
    Editor->setFocus();
    const auto Keys = Keystrokes(Editor.get(), C.Viewport(Editor.get()), 5);
    const double Idle = IdleCpuPercent(2000);
    Row(std::string(C.Name) + ", " + Size + " line: shown / keystroke / idle focused",
        Fixed(Shown, "ms") + " / " + KeystrokeFigure(Keys) + " / " + Fixed(Idle, "% of a core"));
  }
}

// Answers the next modal window with Answer, from inside its own event loop.
void WhenModal(std::function<void(QWidget*)> Answer) {
  auto* Poll = new QTimer;
  Poll->setInterval(1);
  QObject::connect(Poll, &QTimer::timeout, [Poll, Answer] {
    QWidget* Modal = QApplication::activeModalWidget();
    if (!Modal || !Modal->isVisible()) return;
    Poll->stop();
    Poll->deleteLater();
    Answer(Modal);
  });
  Poll->start();
}

void ClickItem(QListWidget* List, int Row) {
  QTest::mouseClick(List->viewport(), Qt::LeftButton, {},
                    List->visualItemRect(List->item(Row)).center());
}

// Bytes of random content in Dir's big.bin: what a user would put into a key.
bool WriteRandomFile(const QTemporaryDir& Dir, std::size_t Bytes) {
  QByteArray Binary(static_cast<qsizetype>(Bytes), Qt::Uninitialized);
  QRandomGenerator Random(2);
  Random.fillRange(reinterpret_cast<quint32*>(Binary.data()), Binary.size() / 4);
  QFile File(Dir.filePath("big.bin"));
  return File.open(QIODevice::WriteOnly) && File.write(Binary) == Binary.size();
}

// The store both measurements open: big.bin as the binary value of Files/big, beside a small key.
void FillWithRandomFile(quorel::TQuorel& Store, const QTemporaryDir& Dir) {
  Store.SetAutoSave(false);
  Store.Section("Files").Key("big").AsStream().LoadFromFile(
      QFile::encodeName(Dir.filePath("big.bin")).toStdString());
  Store.Section("Files").WriteString("small", "x");
}

void Window(std::size_t Bytes) {
  QTemporaryDir Dir;
  const std::string Size = std::to_string(Bytes >> 20) + " MiB";
  {
    if (!WriteRandomFile(Dir, Bytes)) return;
    quorel::TQuorel Store;
    FillWithRandomFile(Store, Dir);
    Store.SaveToFile(QFile::encodeName(Dir.filePath("big.quorel")).toStdString());
  }
  SetFileChooser([&](const TFileDialog&, QWidget*) -> std::optional<QString> {
    return Dir.filePath("big.quorel");
  });
  TForm1 Form;
  TForm2 Dialog;
  Form.show();
  (void)QTest::qWaitForWindowExposed(&Form);
  Form.CheckBox2->setChecked(false);
  QElapsedTimer Timer;
  Timer.start();
  QTest::mouseClick(Form.Button1, Qt::LeftButton);
  Row("Window, " + Size + " binary value: open the store file", Fixed(Ms(Timer), "ms"));
  ClickItem(Form.ListBox1, 0);
  Timer.start();
  ClickItem(Form.ListBox2, 0);
  Form.mmValue->viewport()->repaint();
  QCoreApplication::processEvents();
  Row("Window, " + Size + " binary value: shown after the click on its key",
      Fixed(Ms(Timer), "ms"));
  Form.activateWindow();
  (void)QTest::qWaitForWindowActive(&Form);
  Form.mmValue->setFocus();
  Form.mmValue->moveCursor(QTextCursor::End);
  Row("Window, " + Size + " binary value: keystroke in the editor",
      KeystrokeFigure(Keystrokes(Form.mmValue, Form.mmValue->viewport())));
  Row("Window, " + Size + " binary value: idle, editor focused",
      Fixed(IdleCpuPercent(), "% of a core"));
  for (int I = 0; I < 21; ++I) QTest::keyClick(Form.mmValue, Qt::Key_Backspace);
  Timer.start();
  ClickItem(Form.ListBox2, 1);
  Form.mmValue->viewport()->repaint();
  Row("Window, " + Size + " binary value: click away to a short key", Fixed(Ms(Timer), "ms"));
  ClickItem(Form.ListBox2, 0);

  for (const bool Compress : {false, true})
    for (QPushButton* Command : {Form.Button6, Form.Button10}) {
      Form.CheckBox1->setChecked(Compress);
      const std::string Name =
          std::string(Command == Form.Button6 ? "儲存至字串" : "儲存至BASE64") +
          (Compress ? ", compressed" : ", plain");
      const std::string Lead = "Dialog, " + Size + " binary value: " + Name;
      WhenModal([&](QWidget* Modal) {
        Dialog.mmValue->viewport()->repaint();
        QCoreApplication::processEvents();
        Row(Lead + " until the dialog shows", Fixed(Ms(Timer), "ms"));
        // The text is made on a thread of its own, then put in a slice at a time; meanwhile the
        // event loop runs as the user's would, and its longest pause is how long a key or a
        // click could wait for an answer.
        double Arrived = -1, WorkerGuiCpu = 0, LongestPause = 0, PauseBefore = 0;
        const double CpuBefore = ThreadCpuSeconds();
        QElapsedTimer Gap, Wall;
        Gap.start();
        Wall.start();
        QTimer Tick;
        Tick.setInterval(1);
        QObject::connect(&Tick, &QTimer::timeout, [&] {
          LongestPause = std::max(LongestPause, Ms(Gap));
          Gap.start();
          if (Arrived < 0 && (Dialog.mmValue->Filling() || !Dialog.Waiting())) {
            Arrived = Ms(Timer);
            PauseBefore = LongestPause;
            WorkerGuiCpu = 100.0 * (ThreadCpuSeconds() - CpuBefore) / (Ms(Wall) / 1000.0);
          }
        });
        Tick.start();
        if (Dialog.Waiting()) {
          QEventLoop Loop;
          QObject::connect(&Dialog, &TForm2::TextShown, &Loop, &QEventLoop::quit);
          Loop.exec();
        }
        Tick.stop();
        LongestPause = std::max(LongestPause, Ms(Gap));
        Dialog.mmValue->viewport()->repaint();
        Row(Lead + " until its text has arrived / is in the editor",
            Fixed(Arrived, "ms") + " / " + Fixed(Ms(Timer), "ms"));
        Row(Lead + ", meanwhile: longest pause of the event loop until the text arrived / "
                   "until it is in / GUI thread busy until it arrived",
            Fixed(PauseBefore, "ms") + " / " + Fixed(LongestPause, "ms") + " / " +
                Fixed(WorkerGuiCpu, "% of a core"));
        Dialog.activateWindow();
        (void)QTest::qWaitForWindowActive(&Dialog);
        QTest::mouseClick(Dialog.mmValue->viewport(), Qt::LeftButton, {}, {40, 40});
        Row(Lead + ", keystroke in its editor",
            KeystrokeFigure(Keystrokes(Dialog.mmValue, Dialog.mmValue->viewport())));
        Row(Lead + ", idle, its editor focused", Fixed(IdleCpuPercent(), "% of a core"));
        static_cast<QDialog*>(Modal)->done(0);
      });
      Timer.start();
      QTest::mouseClick(Command, Qt::LeftButton);
    }

  // Cancelled while the compressed text is made: the window waits for the save to end.
  Form.CheckBox1->setChecked(true);
  QElapsedTimer SinceEscape;
  WhenModal([&](QWidget*) {
    QTimer::singleShot(1000, &Dialog, [&] {
      SinceEscape.start();
      QTest::keyClick(&Dialog, Qt::Key_Escape);
    });
  });
  Timer.start();
  QTest::mouseClick(Form.Button6, Qt::LeftButton);
  Row("Dialog, " + Size +
          " binary value: 儲存至字串, compressed, Escape 1 s after the click: "
          "the window's commands answer again after",
      Fixed(Ms(SinceEscape), "ms"));
  SetFileChooser({});
}

// Where the time of the compressed text goes, step by step on the GUI thread as the commands
// took it: the store's document packed into the container (level-9 deflate), its bytes as Base64
// text, and that text put into the dialog's editor.
void Breakdown(std::size_t Bytes) {
  QTemporaryDir Dir;
  const std::string Size = std::to_string(Bytes >> 20) + " MiB";
  if (!WriteRandomFile(Dir, Bytes)) return;
  quorel::TQuorel Store;
  FillWithRandomFile(Store, Dir);
  Store.SetCompress(true);
  const std::string Lead = "Compressed text, " + Size + " binary value: ";

  QElapsedTimer Timer;
  Timer.start();
  quorel::TMemoryStream Packed;
  Store.SaveToStream(Packed);
  Row(Lead + "document into the container (" + std::to_string(Packed.Size() >> 20) + " MiB)",
      Fixed(Ms(Timer), "ms"));
  Timer.start();
  Packed.SetPosition(0);
  quorel::TStringStream Text;
  Text.Reserve(quorel::Base64EncodedLength(Packed.Size()));
  quorel::Base64EncodeStream(Packed, Text);
  std::string Chars = Text.TakeDataString();
  Row(Lead + "its Base64 text (" + std::to_string(Chars.size() / 1000000) + " million characters)",
      Fixed(Ms(Timer), "ms"));
  Timer.start();
  const std::string Whole = Store.SaveToString();
  Row(Lead + "SaveToString, both together", Fixed(Ms(Timer), "ms"));
  if (Whole != Chars) Row(Lead + "SaveToString differs from the steps", "error");

  TForm2 Dialog;
  Dialog.show();
  (void)QTest::qWaitForWindowExposed(&Dialog);
  Timer.start();
  QString Lines = TMemo::EditorLines(Chars);
  Row(Lead + "the editor's lines made of it (on the worker)", Fixed(Ms(Timer), "ms"));
  Timer.start();
  Dialog.mmValue->SetLines(Lines);
  Dialog.mmValue->viewport()->repaint();
  QCoreApplication::processEvents();
  Row(Lead + "the lines put into the dialog's editor at once, shown", Fixed(Ms(Timer), "ms"));
  Timer.start();
  Dialog.mmValue->SetText("");
  Row(Lead + "the editor emptied again", Fixed(Ms(Timer), "ms"));
}
} // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication App(argc, argv);
  const std::string Mode = argc > 1 ? argv[1] : "";
  std::printf("| Figure | Measured |\n|---|---|\n");
  if (Mode.empty()) CompareEditors(3 << 20);
  if (Mode.empty() || Mode == "--breakdown") Breakdown(64 << 20);
  if (Mode.empty() || Mode == "--window") Window(64 << 20);
  return 0;
}
