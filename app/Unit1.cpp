#include "Unit1.h"

#include "Anchors.h"
#include "Busy.h"
#include "Controls.h"
#include "FileChooser.h"
#include "Memo.h"
#include "TextJob.h"
#include "Texts.h"
#include "Unit2.h"

#include <quorel/Quorel.h>

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <stdexcept>

TForm1* Form1 = nullptr;

namespace {
std::string Text(const QLineEdit* Edit) {
  return Edit->text().toStdString();
}

std::string LocalPath(const QString& Path) {
  return QFile::encodeName(Path).toStdString();
}

TForm2& Dialog() {
  if (!Form2) throw std::runtime_error("The text exchange dialog does not exist.");
  return *Form2;
}

const QString StoreFilter = QStringLiteral("Quorel (*.quorel *.xml);;Any Files (*)");
const QString AnyFilter = QStringLiteral("AnyFiles (*)");
} // namespace

TForm1::TForm1(QWidget* Parent) : QWidget(Parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Form1"));
  setFont(FormFont());
  QPalette Colours = palette();
  Colours.setColor(QPalette::Window, Colours.color(QPalette::Button));
  setPalette(Colours);
  setAutoFillBackground(true);
  resize(688, 370);
  // Smaller, the controls anchored to opposite edges would run over each other.
  setMinimumSize(688, 370);
  move(192, 107);
  FAnchors = new TAnchorLayout(this);

  auto Place = [this](QWidget* Control, const char* Name, QRect Geometry, TAnchors Anchors) {
    Control->setObjectName(QString::fromLatin1(Name));
    Control->setGeometry(Geometry);
    FAnchors->Add(Control, Anchors);
  };
  auto MakeButton = [&](const char* Name, const char* Caption, QRect Geometry, TAnchors Anchors) {
    auto* Button = new QPushButton(QString::fromUtf8(Caption), this);
    Button->setAutoDefault(false);
    Place(Button, Name, Geometry, Anchors);
    return Button;
  };
  auto MakeLabel = [&](const char* Name, const char* Caption, QRect Geometry) {
    auto* Label = new TLabel(QString::fromUtf8(Caption), this);
    Place(Label, Name, Geometry, akLeft | akTop);
    return Label;
  };
  auto MakeEdit = [&](const char* Name, QRect Geometry) {
    auto* Edit = new QLineEdit(this);
    Place(Edit, Name, Geometry, akLeft | akTop | akRight);
    return Edit;
  };
  auto MakeList = [&](const char* Name, QRect Geometry) {
    auto* List = new TListBox(this);
    Place(List, Name, Geometry, akLeft | akTop | akBottom);
    return List;
  };
  auto MakeCheck = [&](const char* Name, const char* Caption, QRect Geometry) {
    auto* Check = new QCheckBox(QString::fromUtf8(Caption), this);
    Place(Check, Name, Geometry, akLeft | akTop);
    return Check;
  };
  const TAnchors LeftTop = akLeft | akTop;

  edSection = MakeEdit("edSection", {312, 56, 365, 21});
  OpenDialog1 = new TFileDialog(this, QStringLiteral("OpenDialog1"), TFileDialogKind::Open,
                                StoreFilter, QStringLiteral("quorel"));
  SaveDialog1 = new TFileDialog(this, QStringLiteral("SaveDialog1"), TFileDialogKind::Save,
                                StoreFilter, QStringLiteral("quorel"));
  Button1 = MakeButton("Button1", "開啟Quorel", {8, 2, 89, 25}, LeftTop);
  ListBox1 = MakeList("ListBox1", {8, 56, 121, 305});
  Button2 = MakeButton("Button2", "儲存Quorel", {100, 2, 89, 25}, LeftTop);
  Label1 = MakeLabel("Label1", "Sections", {8, 40, 41, 13});
  ListBox2 = MakeList("ListBox2", {136, 56, 121, 305});
  Label2 = MakeLabel("Label2", "Keys", {136, 40, 23, 13});
  Label3 = MakeLabel("Label3", "Section", {272, 60, 36, 13});
  edKey = MakeEdit("edKey", {312, 80, 365, 21});
  Label4 = MakeLabel("Label4", "Key", {288, 84, 18, 13});
  Button3 = MakeButton("Button3", "關閉", {604, 2, 75, 25}, akTop | akRight);
  Button4 = MakeButton("Button4", "讀取鍵值", {520, 344, 75, 25}, akRight | akBottom);
  Button5 = MakeButton("Button5", "寫入鍵值", {600, 344, 75, 25}, akRight | akBottom);
  CheckBox1 = MakeCheck("CheckBox1", "儲存時使用壓縮", {468, 4, 113, 17});
  CheckBox2 = MakeCheck("CheckBox2", "自動儲存", {468, 20, 113, 17});
  CheckBox3 = MakeCheck("CheckBox3", "忽略大小寫", {468, 36, 113, 17});
  Button6 = MakeButton("Button6", "儲存至字串", {292, 2, 95, 25}, LeftTop);
  Button7 = MakeButton("Button7", "載入自字串", {192, 2, 95, 25}, LeftTop);
  Button8 = MakeButton("Button8", "清除", {400, 2, 59, 25}, LeftTop);
  Button9 = MakeButton("Button9", "載入自BASE64", {192, 30, 95, 25}, LeftTop);
  Button10 = MakeButton("Button10", "儲存至BASE64", {292, 30, 95, 25}, LeftTop);
  Label5 = MakeLabel("Label5", "鍵值", {284, 108, 24, 13});
  // Below the editor, which grows downwards: they keep their distance to the bottom edge.
  Button11 = MakeButton("Button11", "鍵值存入檔案", {312, 304, 121, 25}, akLeft | akBottom);
  Button12 = MakeButton("Button12", "檔案存入鍵值", {436, 304, 121, 25}, akLeft | akBottom);
  OpenDialog2 =
      new TFileDialog(this, QStringLiteral("OpenDialog2"), TFileDialogKind::Open, AnyFilter);
  SaveDialog2 =
      new TFileDialog(this, QStringLiteral("SaveDialog2"), TFileDialogKind::Save, AnyFilter);
  mmValue = new TMemo(this);
  Place(mmValue, "mmValue", {312, 104, 365, 197}, akLeft | akTop | akRight | akBottom);

  QWidget* const TabOrder[] = {edSection, Button1,   ListBox1, Button2,  ListBox2,
                               edKey,     Button3,   Button4,  Button5,  CheckBox1,
                               CheckBox2, CheckBox3, Button6,  Button7,  Button8,
                               Button9,   Button10,  Button11, Button12, mmValue};
  for (std::size_t I = 1; I < std::size(TabOrder); ++I) setTabOrder(TabOrder[I - 1], TabOrder[I]);

  // Every handler runs guarded: an exception ends up in the error box under Lead, never in the
  // event loop.
  auto On = [this](void (TForm1::*Handler)(QObject*), QObject* Sender,
                   const char* Lead = Texts::CommandFailed) {
    return
        [this, Handler, Sender, Lead] { Guarded(this, Lead, [&] { (this->*Handler)(Sender); }); };
  };
  connect(edSection, &QLineEdit::textChanged, this, On(&TForm1::edSectionChange, edSection));
  connect(Button1, &QPushButton::clicked, this, On(&TForm1::Button1Click, Button1));
  connect(ListBox1, &TListBox::Click, this, On(&TForm1::ListBox1Click, ListBox1));
  connect(Button2, &QPushButton::clicked, this, On(&TForm1::Button2Click, Button2));
  connect(ListBox2, &TListBox::Click, this, On(&TForm1::ListBox2Click, ListBox2));
  connect(edKey, &QLineEdit::textChanged, this,
          On(&TForm1::edKeyChange, edKey, Texts::CannotReadValue));
  connect(Button3, &QPushButton::clicked, this, On(&TForm1::Button3Click, Button3));
  connect(Button4, &QPushButton::clicked, this,
          On(&TForm1::Button4Click, Button4, Texts::CannotReadValue));
  connect(Button5, &QPushButton::clicked, this,
          On(&TForm1::Button5Click, Button5, Texts::CannotWriteValue));
  connect(CheckBox1, &QCheckBox::toggled, this, On(&TForm1::CheckBox1Click, CheckBox1));
  connect(CheckBox2, &QCheckBox::toggled, this, On(&TForm1::CheckBox2Click, CheckBox2));
  connect(CheckBox3, &QCheckBox::toggled, this, On(&TForm1::CheckBox3Click, CheckBox3));
  connect(Button6, &QPushButton::clicked, this,
          On(&TForm1::Button6Click, Button6, Texts::CannotSaveToString));
  connect(Button7, &QPushButton::clicked, this, On(&TForm1::Button7Click, Button7));
  connect(Button8, &QPushButton::clicked, this, On(&TForm1::Button8Click, Button8));
  connect(Button9, &QPushButton::clicked, this, On(&TForm1::Button9Click, Button9));
  connect(Button10, &QPushButton::clicked, this,
          On(&TForm1::Button10Click, Button10, Texts::CannotSaveToBase64));
  connect(Button11, &QPushButton::clicked, this,
          On(&TForm1::Button11Click, Button11, Texts::CannotValueToFile));
  connect(Button12, &QPushButton::clicked, this,
          On(&TForm1::Button12Click, Button12, Texts::CannotFileToValue));

  if (!Form1) Form1 = this;
  Guarded(this, Texts::CommandFailed, [this] { FormCreate(this); });
}

TForm1::~TForm1() {
  // The controls are about to go; none of them may reach a handler while they do.
  for (QObject* Child : children()) Child->blockSignals(true);
  Guarded(this, Texts::CannotSaveFile, [this] { FormDestroy(this); });
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::ShowStoreError(const char* Lead) {
  ShowError(this, Lead, QString::fromStdString(FStore->LastError()));
}

void TForm1::AskAboutHeldWork() {
  if (!FAutoSaveHeld || !FStore->AutoSave() || FStore->FileName().empty()) return;
  FStore->Pack();
  if (FStore->SectionCount() == 0) return;
  const QString File = QFile::decodeName(QByteArray::fromStdString(FStore->FileName()));
  for (;;) {
    // No escape button: neither Escape nor the title bar can skip the choice.
    QMessageBox Box(QMessageBox::Question, QString::fromUtf8(Texts::KeptFileTitle),
                    QString::fromUtf8(Texts::KeptFileQuestion).arg(File), QMessageBox::NoButton,
                    this);
    QPushButton* Save =
        Box.addButton(QString::fromUtf8(Texts::SaveElsewhere), QMessageBox::AcceptRole);
    Box.addButton(QString::fromUtf8(Texts::Discard), QMessageBox::DestructiveRole);
    Box.setDefaultButton(Save);
    {
      const TUserTurn Asking;
      Box.exec();
    }
    if (Box.clickedButton() != Save) return;
    if (!SaveDialog1->Execute(this)) continue;
    if (FStore->SaveToFile(LocalPath(SaveDialog1->FileName()))) {
      FAutoSaveHeld = false;
      return;
    }
    ShowStoreError(Texts::CannotSaveFile);
  }
}

void TForm1::FormCreate(QObject*) {
  FStore = std::make_unique<quorel::TQuorel>("");
  CheckBox1->setChecked(FStore->Compress());
  CheckBox2->setChecked(FStore->AutoSave());
  CheckBox3->setChecked(FStore->IgnoreCase());
}

void TForm1::FormDestroy(QObject*) {
  AskAboutHeldWork();
  FStore.reset();
}

void TForm1::Button3Click(QObject*) {
  close();
}

void TForm1::Button1Click(QObject*) {
  if (!OpenDialog1->Execute(this)) return;
  const QString Path = OpenDialog1->FileName();
  const bool Loaded = FStore->LoadFromFile(LocalPath(Path));
  // A missing file is the start of a new store, not a failure.
  const bool Failed = !Loaded && QFileInfo::exists(Path);
  FAutoSaveHeld = Failed;
  CheckBox1->setChecked(FStore->Compress());
  CheckBox2->setChecked(FStore->AutoSave());
  CheckBox3->setChecked(FStore->IgnoreCase());
  RefreshSections();
  if (Failed) ShowStoreError(Texts::CannotOpenFile);
}

void TForm1::Button2Click(QObject*) {
  if (!SaveDialog1->Execute(this)) return;
  if (FStore->SaveToFile(LocalPath(SaveDialog1->FileName())))
    FAutoSaveHeld = false;
  else
    ShowStoreError(Texts::CannotSaveFile);
}

void TForm1::RefreshSections() {
  FStore->Pack();
  QStringList Names;
  for (int I = 0; I < FStore->SectionCount(); ++I)
    Names << QString::fromStdString(FStore->Sections(I).Name());
  ListBox1->SetItems(Names);
}

void TForm1::RefreshKeys() {
  quorel::TQuorelSection& Section = FStore->Section(Text(edSection));
  Section.Pack();
  QStringList Names;
  for (int I = 0; I < Section.KeyCount(); ++I)
    Names << QString::fromStdString(Section.Keys(I).Name());
  ListBox2->SetItems(Names);
}

void TForm1::ListBox1Click(QObject*) {
  QString Name;
  // The key list is refilled even when the section box already names the section (after a clear
  // or an open it may show another store's keys, or none).
  if (ListBox1->SelectedText(Name)) {
    if (edSection->text() == Name)
      RefreshKeys();
    else
      edSection->setText(Name);
  }
  edKey->setText(QString());
  mmValue->SetText("");
}

void TForm1::edSectionChange(QObject*) {
  RefreshKeys();
}

void TForm1::ListBox2Click(QObject*) {
  QString Name;
  if (ListBox2->SelectedText(Name)) edKey->setText(Name);
}

void TForm1::edKeyChange(QObject* Sender) {
  Button4Click(Sender);
}

void TForm1::Button4Click(QObject*) {
  mmValue->SetText(FStore->Section(Text(edSection)).ReadString(Text(edKey)));
}

void TForm1::Button5Click(QObject*) {
  FStore->Section(Text(edSection)).WriteString(Text(edKey), mmValue->Text());
  RefreshSections();
  RefreshKeys();
}

void TForm1::CheckBox1Click(QObject*) {
  FStore->SetCompress(CheckBox1->isChecked());
}

void TForm1::CheckBox2Click(QObject*) {
  FStore->SetAutoSave(CheckBox2->isChecked());
}

void TForm1::CheckBox3Click(QObject*) {
  FStore->SetIgnoreCase(CheckBox3->isChecked());
}

void TForm1::Button8Click(QObject*) {
  FStore->Clear();
  RefreshSections();
  RefreshKeys();
}

void TForm1::ShowSavedText(std::function<std::string()> Save) {
  TForm2& Box = Dialog();
  // The store is not thread-safe: from here until the job is done nothing on this thread may
  // touch it. The dialog is modal, so the window's commands cannot run meanwhile.
  TTextJob Job(std::move(Save));
  Box.BeginWaiting();
  const QMetaObject::Connection Arrival = connect(&Job, &TTextJob::Finished, &Box, [&Box, &Job] {
    if (Job.Failed())
      Box.done(0); // the failure is shown below, the dialog out of the way
    else
      Box.ShowText(Job.TakeLines());
  });
  {
    const TUserTurn Reading;
    Box.exec();
  }
  // Closed before the text arrived: it is dropped, but the save still has to end before the
  // window may go on with the store. Meanwhile the window is disabled, under the busy cursor:
  // clicks and keys are dropped, not saved up for afterwards.
  disconnect(Arrival);
  if (!Job.Done()) {
    const QPointer<QWidget> Focus = focusWidget(); // disabling takes it away
    setEnabled(false);
    Job.Wait();
    setEnabled(true);
    if (Focus) Focus->setFocus();
  }
  Job.Wait();
  // Save's failure, or the editor's, goes to the error box.
  if (Job.Failed()) (void)Job.TakeLines();
  Box.ThrowFailure();
}

// Both commands show the dialog at once and the text when it is made: a compressed store is
// deflated first, which can take many seconds.
void TForm1::Button6Click(QObject*) {
  ShowSavedText([Store = FStore.get()] { return Store->SaveToString(); });
}

void TForm1::Button10Click(QObject*) {
  ShowSavedText([Store = FStore.get()] { return Store->SaveToBase64(); });
}

bool TForm1::AskForText() {
  const TUserTurn Pasting;
  return Dialog().exec() == TForm2::OkResult;
}

void TForm1::FinishTextLoad(bool Loaded, const char* Lead) {
  FAutoSaveHeld = !Loaded;
  CheckBox1->setChecked(FStore->Compress());
  RefreshSections();
  RefreshKeys();
  if (!Loaded) ShowStoreError(Lead);
}

// The load commands load what the dialog holds when it is closed with OK; closed by its title bar
// or with Escape, it was cancelled, and the store stays as it was.
void TForm1::Button7Click(QObject*) {
  if (!AskForText()) return;
  FinishTextLoad(FStore->LoadFromString(Dialog().mmValue->Text()), Texts::CannotLoadString);
}

void TForm1::Button9Click(QObject*) {
  if (!AskForText()) return;
  FinishTextLoad(FStore->LoadFromBase64(Dialog().mmValue->Text()), Texts::CannotLoadBase64);
}

void TForm1::Button11Click(QObject*) {
  if (edSection->text().isEmpty() || edKey->text().isEmpty()) return;
  if (!SaveDialog2->Execute(this)) return;
  quorel::TQuorelKey& Key = FStore->Section(Text(edSection)).Key(Text(edKey));
  Key.AsStream().SaveToFile(LocalPath(SaveDialog2->FileName()));
}

void TForm1::Button12Click(QObject*) {
  if (edSection->text().isEmpty() || edKey->text().isEmpty()) return;
  if (!OpenDialog2->Execute(this)) return;
  quorel::TQuorelKey& Key = FStore->Section(Text(edSection)).Key(Text(edKey));
  Key.AsStream().LoadFromFile(LocalPath(OpenDialog2->FileName()));
  mmValue->SetText(Key.AsString());
}
