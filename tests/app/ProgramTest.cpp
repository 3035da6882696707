// The program as a process of its own: a request to end it (SIGTERM, SIGHUP, SIGINT) closes it as
// the close command would, and it opens on its screen at any scale.
#include "AppTest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <csignal>

namespace {

using Program = AppTest;

// The helper started on File with an edit, once it says it is ready; null when it did not start.
std::unique_ptr<QProcess> StartEdited(const QString& File, const QString& Value) {
  auto Process = std::make_unique<QProcess>();
  QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
  Env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  Process->setProcessEnvironment(Env);
  Process->start(
      QStringLiteral(QUOREL_APP_HELPER),
      {QStringLiteral("edit"), File, QStringLiteral("Window"), QStringLiteral("Width"), Value});
  if (!Process->waitForStarted(10000)) return nullptr;
  QByteArray Out;
  while (!Out.contains("ready\n")) {
    if (!Process->waitForReadyRead(20000)) return nullptr;
    Out += Process->readAllStandardOutput();
  }
  return Process;
}

// Sends Signal and waits for the end; the exit code, or -1 when it crashed or hung.
int EndWith(QProcess& Process, int Signal) {
  ::kill(static_cast<pid_t>(Process.processId()), Signal);
  if (!Process.waitForFinished(30000)) {
    Process.kill();
    Process.waitForFinished();
    return -1;
  }
  return Process.exitStatus() == QProcess::NormalExit ? Process.exitCode() : -1;
}

void SetTool(const QStringList& Args) {
  const QString Tool = QStringLiteral(QUOREL_TOOL);
  ASSERT_FALSE(Tool.isEmpty());
  QProcess P;
  P.start(Tool, Args);
  ASSERT_TRUE(P.waitForFinished(20000));
  ASSERT_EQ(P.exitCode(), 0) << P.readAllStandardError().toStdString();
}

} // namespace

// Each request ends the program with its edit saved, and what another process saved meanwhile is
// kept beside it.
TEST_F(Program, ARequestToEndSavesTheEditAndKeepsOtherWriters) {
  if (QString::fromLatin1(QUOREL_TOOL).isEmpty())
    GTEST_SKIP() << "the command-line tool is not built";
  for (const int Signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(Signal);
    const QString File = Path(QStringLiteral("s%1.quorel").arg(Signal));
    MakeStore(File, {{"Window", "Height", "300"}, {"Window", "Width", "640"}});
    auto Process = StartEdited(File, QStringLiteral("800"));
    ASSERT_TRUE(Process);
    SetTool({QStringLiteral("set"), File, QStringLiteral("Window"), QStringLiteral("Height"),
             QStringLiteral("999")});
    SetTool({QStringLiteral("set"), File, QStringLiteral("CLI"), QStringLiteral("K"),
             QStringLiteral("v")});
    EXPECT_EQ(EndWith(*Process, Signal), 0);
    // Nothing to say: the work went where it belongs.
    EXPECT_FALSE(QString::fromLocal8Bit(Process->readAllStandardError()).contains(u'：'));
    EXPECT_EQ(
        ReadStore(File),
        TEntries({{"Window", "Height", "999"}, {"Window", "Width", "800\r\n"}, {"CLI", "K", "v"}}));
  }
}

// With no one to ask, work the store's file cannot take goes to a new file beside it, named on
// the standard error; the store's file is left as it was.
TEST_F(Program, WorkThatCannotBeSavedGoesToARecoveryFileBesideTheStore) {
  const QString File = Path(QStringLiteral("s.quorel"));
  MakeStore(File, {{"Window", "Width", "640"}});
  auto Process = StartEdited(File, QStringLiteral("800"));
  ASSERT_TRUE(Process);
  // Read-only: the store refuses to replace it, as the user asked of the file.
  ASSERT_TRUE(QFile::setPermissions(File, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
  const QByteArray Before = ReadBytes(File);
  EXPECT_EQ(EndWith(*Process, SIGTERM), 0);
  const QString Said = QString::fromLocal8Bit(Process->readAllStandardError());
  EXPECT_EQ(ReadBytes(File), Before);
  const QStringList Recovered =
      QDir(Path(QString())).entryList({QStringLiteral("s.recovered-*.quorel")}, QDir::Files);
  ASSERT_EQ(Recovered.size(), 1) << Said.toStdString();
  const QString Recovery = Path(Recovered.first());
  EXPECT_TRUE(Said.contains(Recovery)) << Said.toStdString();
  EXPECT_TRUE(Said.contains(File)) << Said.toStdString();
  EXPECT_TRUE(Said.contains(QStringLiteral("唯讀"))) << Said.toStdString();
  EXPECT_EQ(ReadStore(Recovery), TEntries({{"Window", "Width", "800\r\n"}}));
}

// At twice the scale on a laptop's screen, the window is moved onto it, whole.
TEST_F(Program, TheWindowOpensOnTheScreenAtAnyScale) {
  QTemporaryFile Screens;
  ASSERT_TRUE(Screens.open());
  Screens.write(R"({"screens": [{"name": "laptop", "x": 0, "y": 0, "width": 1600,
                 "height": 900, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
  Screens.flush();
  for (const char* Scale : {"1", "1.5", "2"}) {
    SCOPED_TRACE(Scale);
    QProcess Process;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert(QStringLiteral("QT_QPA_PLATFORM"),
               QStringLiteral("offscreen:configfile=") + Screens.fileName());
    Env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(Scale));
    Process.setProcessEnvironment(Env);
    Process.start(QStringLiteral(QUOREL_APP_HELPER), {QStringLiteral("place")});
    ASSERT_TRUE(Process.waitForFinished(20000));
    const QList<QByteArray> N = Process.readAllStandardOutput().trimmed().split(' ');
    ASSERT_EQ(N.size(), 8) << Process.readAllStandardError().toStdString();
    const QRect Frame(N[0].toInt(), N[1].toInt(), N[2].toInt(), N[3].toInt());
    const QRect Room(N[4].toInt(), N[5].toInt(), N[6].toInt(), N[7].toInt());
    EXPECT_TRUE(Room.contains(Frame))
        << Frame.x() << "," << Frame.y() << " " << Frame.width() << "x" << Frame.height() << " on "
        << Room.width() << "x" << Room.height();
    if (std::string_view(Scale) == "1") {
      EXPECT_EQ(Frame.topLeft(), QPoint(192, 107));
    }
  }
}
