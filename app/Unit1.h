// The main window: browses and edits the program's one settings store.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QLineEdit;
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

private:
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
  // anything: asks whether to save it under another name or to discard it.
  void AskAboutHeldWork();

  std::unique_ptr<quorel::TQuorel> FStore;
  // The last load failed on something that exists, so the store's automatic saves write nothing
  // until an explicit save or a successful load (the store's own rule, which it does not report).
  bool FAutoSaveHeld = false;
  TAnchorLayout* FAnchors;
};

// The program's main window; null until it is created.
extern TForm1* Form1;
