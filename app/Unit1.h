// The main window: browses and edits the program's one settings store.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class TAnchorLayout;
class TFileDialog;
class TLabel;
class TListBox;
class TMemo;

namespace quorel {
class TQuorel;
}

class TForm1 : public QWidget {
  Q_OBJECT
public:
  // Builds the window and runs FormCreate.
  explicit TForm1(QWidget* Parent = nullptr);
  // Runs FormDestroy.
  ~TForm1() override;

  QLineEdit* edSection;
  TFileDialog* OpenDialog1;
  TFileDialog* SaveDialog1;
  QPushButton* Button1;
  TListBox* ListBox1;
  QPushButton* Button2;
  TLabel* Label1;
  TListBox* ListBox2;
  TLabel* Label2;
  TLabel* Label3;
  QLineEdit* edKey;
  TLabel* Label4;
  QPushButton* Button3;
  QPushButton* Button4;
  QPushButton* Button5;
  QCheckBox* CheckBox1;
  QCheckBox* CheckBox2;
  QCheckBox* CheckBox3;
  QPushButton* Button6;
  QPushButton* Button7;
  QPushButton* Button8;
  QPushButton* Button9;
  QPushButton* Button10;
  TLabel* Label5;
  QPushButton* Button11;
  QPushButton* Button12;
  TFileDialog* OpenDialog2;
  TFileDialog* SaveDialog2;
  TMemo* mmValue;

  void Button3Click(QObject* Sender);
  void Button1Click(QObject* Sender);
  void Button2Click(QObject* Sender);
  void FormCreate(QObject* Sender);
  void FormDestroy(QObject* Sender);
  void ListBox1Click(QObject* Sender);
  void edSectionChange(QObject* Sender);
  void ListBox2Click(QObject* Sender);
  void edKeyChange(QObject* Sender);
  void Button4Click(QObject* Sender);
  void Button5Click(QObject* Sender);
  void Button6Click(QObject* Sender);
  void CheckBox1Click(QObject* Sender);
  void CheckBox2Click(QObject* Sender);
  void CheckBox3Click(QObject* Sender);
  void Button7Click(QObject* Sender);
  void Button8Click(QObject* Sender);
  void Button9Click(QObject* Sender);
  void Button10Click(QObject* Sender);
  void Button11Click(QObject* Sender);
  void Button12Click(QObject* Sender);

  // Closes the window as the close command would, when no one is there to answer (the program
  // was asked to end): open boxes are dismissed, no question is asked, and work that cannot be
  // saved to the store's file goes to a recovery file beside it, named on the standard error.
  void CloseUnattended();

protected:
  // Saves as auto-save says, and asks what to do when that fails, before the window goes.
  void closeEvent(QCloseEvent* Event) override;
  // Coming back to the window, it shows what another process saved meanwhile.
  bool event(QEvent* Event) override;
  void showEvent(QShowEvent* Event) override;

private:
  // The answer to a failed save.
  enum class TResolved { Saved, Discarded, GoBack, NoOneToAsk };
  // Runs an event handler: nothing while the window is busy or closed (such input is dropped),
  // else under the busy cursor, after following the file when it is the outermost handler.
  void Command(const char* Lead, const std::function<void()>& Handler);
  // Runs Work (which may touch the store) on a thread of its own, the window repainting and
  // showing Note with a progress bar meanwhile, its controls disabled; returns Work's result.
  bool RunBusy(const char* Note, std::function<bool()> Work);
  // Reads what another process saved into the store, under this window's unsaved changes, and
  // shows it; an edit in the value editor not yet written stays as it is.
  void FollowFile();
  // Whether a change of an option saves the file at once.
  bool WillAutoSave() const;
  // Puts a value into the editor as the program's own (no edit of the user's).
  void ShowValue(const std::string& Value);
  // The check boxes as the store's options are, without running their handlers.
  void ShowOptions();
  // After a failed automatic save: the reason, and the choice to save under another name, to try
  // Retry again, to discard, or (at the close) to go back to the window.
  TResolved ResolveFailedSave(bool AtClose, std::function<bool()> Retry);
  // At the close: the automatic save, with its questions; false to keep the window.
  bool FinishWork();
  // With no one to ask: the store into a new file beside its own (or in the temporary folder),
  // named on the standard error with Reason.
  void SaveRecovery(const std::string& Reason);
  // The store's file as the window names it.
  QString StoreFile() const;
  // Before text that holds nothing replaces the store: true when the user wants it emptied.
  bool ConfirmEmptyText();
  void RefreshSections();
  void RefreshKeys();
  // Shows the store's LastError() in the error box under Lead.
  void ShowStoreError(const char* Lead);
  // Shows the text dialog at once, and in it the text Save makes on a thread of its own when it
  // is there; Save's failure goes to the error box.
  void ShowSavedText(std::function<std::string()> Save);
  // Shows the text dialog for a load; true when it was closed with OK.
  bool AskForText();
  // After a load from text: the compression box, both lists, and the error box on failure.
  void FinishTextLoad(bool Loaded, const char* Lead);
  // At the end, when auto-save holds back because the last load failed and the store holds
  // anything: asks whether to save it under another name, to discard it or to go back.
  TResolved AskAboutHeldWork();

  std::unique_ptr<quorel::TQuorel> FStore;
  // What the last load failed on, if it failed on something that exists: then the store's
  // automatic saves write nothing until an explicit save or a successful load (the store's own
  // rule, which it does not report).
  enum class THeld { None, File, Text } FHeld = THeld::None;
  std::string FHeldReason;
  bool FEdited = false;            // the value editor holds an edit not yet written
  bool FBusy = false;              // RunBusy is waiting for its work
  int FDepth = 0;                  // handlers running, one inside another
  bool FCloseAsked = false;        // a close came while a command ran; it follows when that ends
  bool FCloseCommand = false;      // the close command is running
  bool FClosing = false;           // closeEvent is saving or asking
  bool FClosed = false;            // the close was accepted: the work is saved or discarded
  bool FUnattended = false;        // asked to end by a request: no one to answer questions
  std::string FFollowError;        // the last failure to follow the file, shown once
  std::vector<QWidget*> FControls; // disabled while busy
  TLabel* lbWorking;
  QProgressBar* pbWorking;
  TAnchorLayout* FAnchors;
};

// The program's main window; null until it is created.
extern TForm1* Form1;
