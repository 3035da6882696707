// Shared fixture: a fresh main window and dialog per test, file dialogs answered from a queue,
// and every modal box that opens answered or, when none was expected, closed and reported.
#pragma once

#include "FileChooser.h"
#include "Unit1.h"
#include "Unit2.h"

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class QWidget;
class TListBox;

// Section, key, value.
using TEntry = std::tuple<std::string, std::string, std::string>;
using TEntries = std::vector<TEntry>;

class AppTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // A new main window (the old one, if any, is destroyed first, saving as it does).
  void CreateWindow();
  // Closes the main window, then destroys it, as ending the program does.
  void DestroyWindow();
  TForm1& W() { return *FForm1; }

  QString Path(const QString& Name) const { return FDir.filePath(Name); }

  // File dialogs: the next one asked is answered with Path (an empty one cancels).
  void Choose(const QString& Path) { FChoices.push_back(Path); }
  // The names of the dialogs asked so far, and the file name each one offered.
  QStringList FAsked;
  QStringList FOffered;

  // Modal boxes: the next one that opens is handed to Answer, which must close it.
  void OnModal(std::function<void(QWidget*)> Answer) { FAnswers.push_back(std::move(Answer)); }
  // Expects an error box next; its text is stored in Text and its OK button clicked. With Title,
  // the box's title and the text of its button are stored there too.
  void ExpectError(QString& Text, QStringList* Title = nullptr);
  // Expects a question box next; its text is stored in Text and the button captioned Answer is
  // clicked.
  void ExpectQuestion(QString& Text, const QString& Answer);
  // The ways the text dialog is closed: its OK button, Ctrl+Enter, its title bar, Escape.
  enum class TClose { Ok, CtrlEnter, TitleBar, Escape };
  // Expects the text dialog next, answered once its text is in; stores what it shows in Shown, puts
  // Replace (when given) in its editor, and closes it as told.
  void ExpectDialog(std::string* Shown = nullptr, const std::string* Replace = nullptr,
                    TClose How = TClose::Ok);

  // User input.
  // Selects all of an edit box or editor and types Text over it, key by key ("\n" is Enter).
  static void TypeInto(QWidget* Edit, const QString& Text);
  static void Click(QWidget* Control);
  static void ClickItem(TListBox* List, int Row);
  static QStringList Items(const TListBox* List);

  // Open and save through the window's own commands.
  void Open(const QString& File);
  void SaveAs(const QString& File);
  // Types section, key and value and presses the write command.
  void WriteValue(const QString& Section, const QString& Key, const QString& Value);

  // Store files made and read with a store of their own.
  static void MakeStore(const QString& File, const TEntries& Entries, bool Compress = false);
  static TEntries ReadStore(const QString& File, std::string* Error = nullptr);
  static QByteArray ReadBytes(const QString& File);
  static void WriteBytes(const QString& File, const QByteArray& Bytes);

private:
  void AnswerModal();

  QTemporaryDir FDir;
  std::unique_ptr<TForm1> FForm1;
  std::unique_ptr<TForm2> FForm2;
  std::deque<QString> FChoices;
  std::deque<std::function<void(QWidget*)>> FAnswers;
  QStringList FUnexpected;
  QTimer FModalWatch;
  bool FAnswering = false;
};
