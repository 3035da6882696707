#include "Unit1.h"

#include "Anchors.h"
#include "Busy.h"
#include "Controls.h"
#include "FileChooser.h"
#include "Memo.h"
#include "Reasons.h"
#include "StoreJob.h"
#include "TextJob.h"
#include "Texts.h"
#include "Unit2.h"

#include <quorel/Quorel.h>

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <cstdio>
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

// Text that holds nothing but blanks: loading it empties the store.
bool Blank(const std::string& Text) {
  return Text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// Selects the item of List that reads Name, if there is one, without emitting Click.
void Reselect(TListBox* List, const QString& Name) {
  const QSignalBlocker Blocker(List);
  for (int I = 0; I < List->count(); ++I)
    if (List->item(I)->text() == Name) {
      List->setCurrentRow(I);
      return;
    }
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
  ShowFocusFrames(this);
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
  // Shown only while the store works off the window's thread, in the free space by the buttons.
  lbWorking = new TLabel(QString(), this);
  Place(lbWorking, "lbWorking", {312, 332, 200, 13}, akLeft | akBottom);
  lbWorking->hide();
  pbWorking = new QProgressBar(this);
  pbWorking->setRange(0, 0); // no measure of the work: the bar just moves
  pbWorking->setTextVisible(false);
  Place(pbWorking, "pbWorking", {312, 348, 200, 17}, akLeft | akBottom);
  pbWorking->hide();

  QWidget* const TabOrder[] = {edSection, Button1,   ListBox1, Button2,  ListBox2,
                               edKey,     Button3,   Button4,  Button5,  CheckBox1,
                               CheckBox2, CheckBox3, Button6,  Button7,  Button8,
                               Button9,   Button10,  Button11, Button12, mmValue};
  for (std::size_t I = 1; I < std::size(TabOrder); ++I) setTabOrder(TabOrder[I - 1], TabOrder[I]);
  FControls.assign(std::begin(TabOrder), std::end(TabOrder));

  // Every handler runs guarded: an exception ends up in the error box under Lead, never in the
  // event loop.
  auto On = [this](void (TForm1::*Handler)(QObject*), QObject* Sender,
                   const char* Lead = Texts::CommandFailed) {
    return [this, Handler, Sender, Lead] { Command(Lead, [&] { (this->*Handler)(Sender); }); };
  };
  connect(mmValue, &QPlainTextEdit::textChanged, this, [this] { FEdited = true; });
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
  ShowError(this, Lead, PersonReason(FStore->LastError()));
}

QString TForm1::StoreFile() const {
  return QFile::decodeName(QByteArray::fromStdString(FStore->FileName()));
}

void TForm1::Command(const char* Lead, const std::function<void()>& Handler) {
  // Input that arrives while a command works is dropped, never kept for afterwards.
  if (FBusy || FClosed || FClosing) return;
  ++FDepth;
  Guarded(this, Lead, [&] {
    if (FDepth == 1) FollowFile();
    Handler();
  });
  --FDepth;
  if (FDepth == 0 && FCloseAsked) {
    FCloseAsked = false;
    QTimer::singleShot(0, this, [this] { close(); });
  }
}

bool TForm1::RunBusy(const char* Note, std::function<bool()> Work) {
  const QPointer<QWidget> Focus = focusWidget(); // disabling takes it away
  std::vector<QPointer<QWidget>> Disabled;
  for (QWidget* Control : FControls)
    if (Control->isEnabled()) {
      Control->setEnabled(false);
      Disabled.emplace_back(Control);
    }
  lbWorking->setText(QString::fromUtf8(Note));
  lbWorking->show();
  pbWorking->show();
  FBusy = true;
  // The store is not thread-safe: until the job is done nothing on this thread may touch it, which
  // the disabled controls and FBusy see to.
  TStoreJob Job(std::move(Work));
  Job.Wait();
  FBusy = false;
  pbWorking->hide();
  lbWorking->hide();
  for (const QPointer<QWidget>& Control : Disabled)
    if (Control) Control->setEnabled(true);
  if (Focus) Focus->setFocus();
  return Job.Result();
}

bool TForm1::WillAutoSave() const {
  return FStore->AutoSave() && !FStore->FileName().empty() && FHeld == THeld::None;
}

void TForm1::ShowValue(const std::string& Value) {
  mmValue->SetText(Value);
  FEdited = false;
}

void TForm1::ShowOptions() {
  for (auto [Box, On] :
       {std::pair{CheckBox1, FStore->Compress()}, std::pair{CheckBox2, FStore->AutoSave()},
        std::pair{CheckBox3, FStore->IgnoreCase()}}) {
    const QSignalBlocker Blocker(Box);
    Box->setChecked(On);
  }
}

void TForm1::FollowFile() {
  if (!FStore || FHeld != THeld::None || !FStore->FileChanged()) return;
  quorel::TQuorel* Store = FStore.get();
  if (!RunBusy(Texts::Loading, [Store] { return Store->Refresh(); })) {
    // Shown once: the file stays as it is until someone mends it, and every command would say so.
    if (FStore->LastError() != FFollowError) {
      FFollowError = FStore->LastError();
      ShowStoreError(Texts::CannotFollowFile);
    }
    return;
  }
  FFollowError.clear();
  QString Section, Key;
  const bool HadSection = ListBox1->SelectedText(Section);
  const bool HadKey = ListBox2->SelectedText(Key);
  RefreshSections();
  RefreshKeys();
  if (HadSection) Reselect(ListBox1, Section);
  if (HadKey) Reselect(ListBox2, Key);
  // An edit not yet written is the user's: it stays, and writing it makes it the value.
  if (!FEdited && !edKey->text().isEmpty())
    ShowValue(FStore->Section(Text(edSection)).ReadString(Text(edKey)));
}

TForm1::TResolved TForm1::ResolveFailedSave(bool AtClose, std::function<bool()> Retry) {
  for (;;) {
    if (FUnattended) return TResolved::NoOneToAsk;
    QMessageBox Box(
        QMessageBox::Warning, QString::fromUtf8(Texts::KeptFileTitle),
        QString::fromUtf8(Texts::AutoSaveFailed).arg(StoreFile()) + u'\n' +
            PersonReason(FStore->LastError()) + u'\n' +
            QString::fromUtf8(AtClose ? Texts::AutoSaveQuestionAtClose : Texts::AutoSaveQuestion),
        QMessageBox::NoButton, this);
    QPushButton* Save =
        Box.addButton(QString::fromUtf8(Texts::SaveElsewhere), QMessageBox::AcceptRole);
    QPushButton* Again = Box.addButton(QString::fromUtf8(Texts::Retry), QMessageBox::ActionRole);
    QPushButton* Drop =
        Box.addButton(QString::fromUtf8(Texts::Discard), QMessageBox::DestructiveRole);
    QPushButton* Back =
        AtClose ? Box.addButton(QString::fromUtf8(Texts::GoBack), QMessageBox::RejectRole)
                : nullptr;
    // At the close, Escape and the title bar go back to the window; elsewhere there is no escape.
    Box.setEscapeButton(Back);
    Box.setDefaultButton(Save);
    {
      const TUserTurn Asking;
      Box.exec();
    }
    if (FUnattended) return TResolved::NoOneToAsk;
    QAbstractButton* Clicked = Box.clickedButton();
    if (Clicked == Drop) return TResolved::Discarded;
    if (Back && Clicked == Back) return TResolved::GoBack;
    quorel::TQuorel* Store = FStore.get();
    if (Clicked == Save) {
      if (!SaveDialog1->Execute(this)) continue;
      const std::string Path = LocalPath(SaveDialog1->FileName());
      // Should this fail too, trying again means this save, to this file.
      Retry = [Store, Path] { return Store->SaveToFile(Path); };
      if (RunBusy(Texts::Saving, Retry)) return TResolved::Saved;
    } else if (Clicked == Again) {
      if (RunBusy(Texts::Saving, Retry)) return TResolved::Saved;
    }
  }
}

void TForm1::SaveRecovery(const std::string& Reason) {
  const QFileInfo Own(StoreFile());
  const QString Stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString Saved;
  for (const QString& Folder : {Own.absolutePath(), QDir::tempPath()}) {
    for (int N = 0; N < 100 && Saved.isEmpty(); ++N) {
      const QString Name = QDir(Folder).filePath(
          Own.completeBaseName() + QStringLiteral(".recovered-") + Stamp +
          (N ? QStringLiteral("-%1").arg(N) : QString()) + QStringLiteral(".quorel"));
      if (QFileInfo::exists(Name)) continue;
      if (FStore->SaveToFile(LocalPath(Name))) Saved = Name;
      break; // a folder that cannot take one file takes no other
    }
    if (!Saved.isEmpty()) break;
  }
  const QString Why = PersonReason(Reason).replace(u'\n', QStringLiteral(" "));
  const QString Message =
      Saved.isEmpty() ? QString::fromUtf8(Texts::NotRecovered).arg(Own.filePath(), Why)
                      : QString::fromUtf8(Texts::RecoveredTo).arg(Own.filePath(), Why, Saved);
  std::fputs((Message + u'\n').toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
}

TForm1::TResolved TForm1::AskAboutHeldWork() {
  const char* Question = FHeld == THeld::Text ? Texts::KeptTextQuestion : Texts::KeptFileQuestion;
  for (;;) {
    if (FUnattended) return TResolved::NoOneToAsk;
    QMessageBox Box(QMessageBox::Question, QString::fromUtf8(Texts::KeptFileTitle),
                    QString::fromUtf8(Question).arg(StoreFile()), QMessageBox::NoButton, this);
    QPushButton* Save =
        Box.addButton(QString::fromUtf8(Texts::SaveElsewhere), QMessageBox::AcceptRole);
    QPushButton* Drop =
        Box.addButton(QString::fromUtf8(Texts::Discard), QMessageBox::DestructiveRole);
    QPushButton* Back = Box.addButton(QString::fromUtf8(Texts::GoBack), QMessageBox::RejectRole);
    Box.setEscapeButton(Back);
    Box.setDefaultButton(Save);
    {
      const TUserTurn Asking;
      Box.exec();
    }
    if (FUnattended) return TResolved::NoOneToAsk;
    if (Box.clickedButton() == Drop) return TResolved::Discarded;
    if (Box.clickedButton() != Save) return TResolved::GoBack;
    if (!SaveDialog1->Execute(this)) continue;
    quorel::TQuorel* Store = FStore.get();
    const std::string Path = LocalPath(SaveDialog1->FileName());
    if (RunBusy(Texts::Saving, [Store, Path] { return Store->SaveToFile(Path); })) {
      FHeld = THeld::None;
      return TResolved::Saved;
    }
    ShowStoreError(Texts::CannotSaveFile);
  }
}

bool TForm1::FinishWork() {
  // As the close command would: with auto-save off nothing is written, and so nothing is asked.
  if (!FStore || !FStore->AutoSave() || FStore->FileName().empty()) return true;
  TResolved Answer = TResolved::Saved;
  std::string Reason;
  if (FHeld != THeld::None) {
    FStore->Pack();
    if (FStore->SectionCount() == 0) return true;
    Answer = AskAboutHeldWork();
    Reason = FHeldReason;
  } else {
    quorel::TQuorel* Store = FStore.get();
    const auto Save = [Store] { return Store->Sync(); };
    if (!RunBusy(Texts::Saving, Save)) {
      Reason = FStore->LastError();
      Answer = ResolveFailedSave(true, Save);
    }
  }
  if (Answer == TResolved::GoBack) return false;
  if (Answer == TResolved::NoOneToAsk) SaveRecovery(Reason);
  return true;
}

void TForm1::closeEvent(QCloseEvent* Event) {
  if (FClosed) {
    Event->accept();
    return;
  }
  Event->ignore();
  // Mid-command the close waits for the command's end; it then comes again.
  if (FBusy || FDepth > (FCloseCommand ? 1 : 0) || FClosing) {
    FCloseAsked = true;
    return;
  }
  FClosing = true;
  bool Done = false;
  // The window stays, under the busy cursor, until the save has ended.
  Guarded(this, Texts::CannotSaveFile, [&] { Done = FinishWork(); });
  FClosing = false;
  FCloseAsked = false;
  if (!Done && !FUnattended) return;
  FClosed = true;
  // Saved or discarded: the store's own save at its destruction would only repeat it.
  if (FStore) FStore->SetAutoSave(false);
  Event->accept();
}

void TForm1::CloseUnattended() {
  FUnattended = true;
  // Whatever asks the user now gets no answer: its box goes as if dismissed.
  for (QWidget* Top : QApplication::topLevelWidgets())
    if (auto* Box = qobject_cast<QDialog*>(Top); Box && Box->isVisible() && Box->isModal())
      Box->done(QDialog::Rejected);
  QTimer::singleShot(0, this, [this] { close(); });
}

bool TForm1::event(QEvent* Event) {
  if (Event->type() == QEvent::WindowActivate && FStore && !FBusy && FDepth == 0)
    Command(Texts::CannotFollowFile, [] {});
  return QWidget::event(Event);
}

void TForm1::showEvent(QShowEvent* Event) {
  QWidget::showEvent(Event);
  KeepOnScreen(this);
}

void TForm1::FormCreate(QObject*) {
  FStore = std::make_unique<quorel::TQuorel>("");
  CheckBox1->setChecked(FStore->Compress());
  CheckBox2->setChecked(FStore->AutoSave());
  CheckBox3->setChecked(FStore->IgnoreCase());
}

void TForm1::FormDestroy(QObject*) {
  FStore.reset();
}

void TForm1::Button3Click(QObject*) {
  // The close command is the one handler the close need not wait for.
  FCloseCommand = true;
  close();
  FCloseCommand = false;
}

void TForm1::Button1Click(QObject*) {
  if (!OpenDialog1->Execute(this)) return;
  const QString Path = OpenDialog1->FileName();
  quorel::TQuorel* Store = FStore.get();
  const bool Loaded = RunBusy(
      Texts::Loading, [Store, File = LocalPath(Path)] { return Store->LoadFromFile(File); });
  // A missing file is the start of a new store, not a failure.
  const bool Failed = !Loaded && QFileInfo::exists(Path);
  FHeld = Failed ? THeld::File : THeld::None;
  FHeldReason = Failed ? FStore->LastError() : std::string();
  FFollowError.clear();
  CheckBox1->setChecked(FStore->Compress());
  CheckBox2->setChecked(FStore->AutoSave());
  CheckBox3->setChecked(FStore->IgnoreCase());
  RefreshSections();
  if (Failed) ShowStoreError(Texts::CannotOpenFile);
}

void TForm1::Button2Click(QObject*) {
  if (!SaveDialog1->Execute(this)) return;
  const std::string Path = LocalPath(SaveDialog1->FileName());
  const QFileInfo Chosen(SaveDialog1->FileName());
  // Saved over its own file, the store keeps what other processes saved there meanwhile, as its
  // automatic saves do; a file that failed to load is replaced as asked.
  const bool Own = FHeld == THeld::None && !FStore->FileName().empty() && Chosen.exists() &&
                   Chosen.canonicalFilePath() == QFileInfo(StoreFile()).canonicalFilePath();
  quorel::TQuorel* Store = FStore.get();
  const bool Saved = RunBusy(
      Texts::Saving, [Store, Path, Own] { return Own ? Store->Sync() : Store->SaveToFile(Path); });
  if (Saved) {
    FHeld = THeld::None;
    if (Own) { // what it merged is in the lists now
      RefreshSections();
      RefreshKeys();
    }
  } else {
    ShowStoreError(Texts::CannotSaveFile);
  }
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
  ShowValue("");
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
  ShowValue(FStore->Section(Text(edSection)).ReadString(Text(edKey)));
}

void TForm1::Button5Click(QObject*) {
  FStore->Section(Text(edSection)).WriteString(Text(edKey), mmValue->Text());
  FEdited = false;
  RefreshSections();
  RefreshKeys();
}

// A failed save from a check box is shown with the choice of what to do; the box then shows the
// store's option as it really is.
void TForm1::CheckBox1Click(QObject*) {
  const bool Value = CheckBox1->isChecked();
  quorel::TQuorel* Store = FStore.get();
  const bool Saves = WillAutoSave() && Value != FStore->Compress();
  if (!Saves) {
    FStore->SetCompress(Value);
  } else if (!RunBusy(Texts::Saving, [Store, Value] { return Store->SetCompress(Value); })) {
    if (ResolveFailedSave(false, [Store] { return Store->Sync(); }) == TResolved::Discarded)
      // Back to the form the file still has; its save is one more try, and may fail as well.
      RunBusy(Texts::Saving, [Store, Value] { return Store->SetCompress(!Value); });
  }
  ShowOptions();
}

void TForm1::CheckBox2Click(QObject*) {
  const bool Value = CheckBox2->isChecked();
  quorel::TQuorel* Store = FStore.get();
  // Switched on, the store saves at once; switched off, it saves nothing.
  const bool Saves = Value && !FStore->FileName().empty() && FHeld == THeld::None;
  if (!Saves) {
    FStore->SetAutoSave(Value);
  } else if (!RunBusy(Texts::Saving, [Store, Value] { return Store->SetAutoSave(Value); })) {
    if (ResolveFailedSave(false, [Store] { return Store->Sync(); }) == TResolved::Discarded)
      FStore->SetAutoSave(false); // switching it off saves nothing
  }
  ShowOptions();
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
  TForm2& Box = Dialog();
  // The user is to paste or type: the editor has the focus, not OK.
  Box.mmValue->setFocus(Qt::OtherFocusReason);
  return Box.exec() == TForm2::OkResult;
}

bool TForm1::ConfirmEmptyText() {
  if (FUnattended) return false;
  QMessageBox Box(QMessageBox::Question, QString::fromUtf8(Texts::EmptyTextTitle),
                  QString::fromUtf8(Texts::EmptyTextQuestion), QMessageBox::NoButton, this);
  QPushButton* Empty =
      Box.addButton(QString::fromUtf8(Texts::EmptyStore), QMessageBox::DestructiveRole);
  QPushButton* Keep = Box.addButton(QString::fromUtf8(Texts::Cancel), QMessageBox::RejectRole);
  Box.setEscapeButton(Keep);
  Box.setDefaultButton(Keep);
  {
    const TUserTurn Asking;
    Box.exec();
  }
  return !FUnattended && Box.clickedButton() == Empty;
}

void TForm1::FinishTextLoad(bool Loaded, const char* Lead) {
  FHeld = Loaded ? THeld::None : THeld::Text;
  FHeldReason = Loaded ? std::string() : FStore->LastError();
  CheckBox1->setChecked(FStore->Compress());
  RefreshSections();
  RefreshKeys();
  if (!Loaded) ShowStoreError(Lead);
}

// The load commands load what the dialog holds when it is closed with OK; closed by its title bar
// or with Escape, it was cancelled, and the store stays as it was.
// Text that holds nothing would empty the store: that is asked first.
void TForm1::Button7Click(QObject*) {
  if (!AskForText()) return;
  std::string Text = Dialog().mmValue->Text();
  if (Blank(Text) && !ConfirmEmptyText()) return;
  quorel::TQuorel* Store = FStore.get();
  FinishTextLoad(
      RunBusy(Texts::Loading, [Store, &Text] { return Store->LoadFromString(std::move(Text)); }),
      Texts::CannotLoadString);
}

void TForm1::Button9Click(QObject*) {
  if (!AskForText()) return;
  std::string Text = Dialog().mmValue->Text();
  if (Blank(Text) && !ConfirmEmptyText()) return;
  quorel::TQuorel* Store = FStore.get();
  FinishTextLoad(
      RunBusy(Texts::Loading, [Store, &Text] { return Store->LoadFromBase64(std::move(Text)); }),
      Texts::CannotLoadBase64);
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
  ShowValue(Key.AsString());
}
