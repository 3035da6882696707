// The text exchange dialog and the two commands that copy a key's bytes to and from a file.
#include "AppTest.h"

#include "Controls.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

using Transfer = AppTest;

namespace {
const TEntries Sample = {{"Window", "Width", "640"},
                         {"Window", "Title", "Quorel settings"},
                         {"Paths", "Home", "/home/user"},
                         {"Paths", "Temp", "C:\\Temp\r\nsecond line"}};

bool IsBase64(const std::string& Text) {
  static const QRegularExpression Pattern(QStringLiteral("^[A-Za-z0-9+/]+=*(\r\n)?$"));
  return Pattern.match(QString::fromStdString(Text)).hasMatch();
}
} // namespace

TEST_F(Transfer, SaveToStringThenLoadFromStringRoundTrips) {
  for (const bool ByTitleBar : {false, true}) {
    SCOPED_TRACE(ByTitleBar ? "closed by its title bar" : "closed with OK");
    MakeStore(Path("s.quorel"), Sample);
    CreateWindow();
    Open(Path("s.quorel"));
    WriteValue("Window", "Width", ""); // a purge before the text is made
    std::string Shown;
    ExpectDialog(&Shown);
    Click(W().Button6);
    EXPECT_TRUE(Shown.starts_with("<?xml")) << Shown;
    EXPECT_FALSE(Form2->isVisible());

    Click(W().Button8);
    ASSERT_EQ(W().ListBox1->count(), 0);
    ExpectDialog(nullptr, nullptr, ByTitleBar);
    Click(W().Button7);
    EXPECT_EQ(Items(W().ListBox1), QStringList({"Window", "Paths"}));
    EXPECT_FALSE(W().CheckBox1->isChecked());
    // The file name stays: auto-save writes what was loaded over it at the end.
    DestroyWindow();
    TEntries Expected(Sample.begin() + 1, Sample.end());
    EXPECT_EQ(ReadStore(Path("s.quorel")), Expected);
  }
}

TEST_F(Transfer, TheDialogHasNoCancelKeyAndKeepsItsText) {
  WriteValue("S", "k", "v");
  std::string Xml, Again;
  bool StayedOpen = false;
  OnModal([&](QWidget* Modal) {
    ASSERT_EQ(Modal, Form2);
    Xml = Form2->mmValue->Text();
    QTest::keyClick(Form2->mmValue, Qt::Key_Escape);
    StayedOpen = Form2->isVisible();
    QTest::mouseClick(Form2->Button1, Qt::LeftButton);
  });
  Click(W().Button6);
  EXPECT_TRUE(StayedOpen);
  ExpectDialog(&Again);
  Click(W().Button7);
  EXPECT_EQ(Again, Xml);
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
}

TEST_F(Transfer, WithCompressionTheTextIsBase64AndLoadingItChecksTheBox) {
  WriteValue("S", "k", "壓縮");
  Click(W().CheckBox1);
  std::string AsString, AsBase64;
  ExpectDialog(&AsString);
  Click(W().Button6);
  ExpectDialog(&AsBase64);
  Click(W().Button10);
  EXPECT_TRUE(IsBase64(AsString)) << AsString;
  EXPECT_EQ(AsString, AsBase64);

  Click(W().CheckBox1);
  Click(W().Button8);
  ASSERT_FALSE(W().CheckBox1->isChecked());
  ExpectDialog();
  Click(W().Button7);
  EXPECT_TRUE(W().CheckBox1->isChecked());
  EXPECT_EQ(Items(W().ListBox1), QStringList{"S"});
  EXPECT_EQ(Items(W().ListBox2), QStringList{"k"});
  W().edKey->clear();
  TypeInto(W().edKey, "k");
  EXPECT_EQ(W().mmValue->toPlainText(), "壓縮");
}

TEST_F(Transfer, EachLoadCommandTakesBothTextForms) {
  WriteValue("S", "k", "v");
  std::string Xml, Base64;
  ExpectDialog(&Xml);
  Click(W().Button6);
  ExpectDialog(&Base64);
  Click(W().Button10);
  ASSERT_TRUE(IsBase64(Base64)) << Base64;
  struct TCase {
    QPushButton* Command;
    const std::string* Text;
  };
  for (const TCase& Case : {TCase{W().Button7, &Base64}, TCase{W().Button9, &Xml},
                            TCase{W().Button9, &Base64}, TCase{W().Button7, &Xml}}) {
    Click(W().Button8);
    ExpectDialog(nullptr, Case.Text);
    Click(Case.Command);
    EXPECT_EQ(Items(W().ListBox1), QStringList{"S"}) << Case.Command->objectName().toStdString();
  }
}

TEST_F(Transfer, TextThatIsNoStoreLeavesTheStoreEmptyAndSaysWhy) {
  WriteValue("S", "k", "v");
  std::string Xml;
  ExpectDialog(&Xml);
  Click(W().Button6);
  for (const std::string& Text : {"\r\n\r\n" + Xml, std::string("<not a store/>")}) {
    WriteValue("S", "k", "v");
    QString Why;
    ExpectDialog(nullptr, &Text);
    ExpectError(Why);
    Click(W().Button7);
    EXPECT_FALSE(Why.isEmpty()) << Text;
    EXPECT_EQ(W().ListBox1->count(), 0) << Text;
  }
}

TEST_F(Transfer, ABinaryFileGoesIntoAKeyAndComesBackByteForByte) {
  QByteArray Binary;
  for (int I = 0; I < 256; ++I) Binary.append(static_cast<char>(I));
  Binary.append("\r\n\n\r\0\0", 6);
  for (int I = 0; I < 100000; ++I)
    Binary.append(static_cast<char>(QRandomGenerator::global()->bounded(256)));
  WriteBytes(Path("in.bin"), Binary);

  for (const bool Compress : {false, true}) {
    SCOPED_TRACE(Compress ? "compressed store" : "plain store");
    const QString Store = Path(Compress ? "packed.quorel" : "plain.quorel");
    const QString Out = Path(Compress ? "packed.bin" : "plain.bin");
    CreateWindow();
    if (Compress) Click(W().CheckBox1);
    TypeInto(W().edSection, "Files");
    TypeInto(W().edKey, "blob");
    Choose(Path("in.bin"));
    Click(W().Button12);
    EXPECT_TRUE(W().mmValue->toPlainText().startsWith("?BASE64?"));
    // The lists are left as they were.
    EXPECT_EQ(W().ListBox1->count(), 0);
    SaveAs(Store);
    DestroyWindow();

    CreateWindow();
    Open(Store);
    EXPECT_EQ(W().CheckBox1->isChecked(), Compress);
    ClickItem(W().ListBox1, 0);
    ClickItem(W().ListBox2, 0);
    ASSERT_EQ(W().edKey->text(), "blob");
    Choose(Out);
    Click(W().Button11);
    EXPECT_EQ(ReadBytes(Out), Binary);

    // Written back from the editor, the value is text again but still yields the same bytes.
    Click(W().Button5);
    Choose(Out + ".again");
    Click(W().Button11);
    EXPECT_EQ(ReadBytes(Out + ".again"), Binary);
  }
}

TEST_F(Transfer, FileIntoKeyFromAnEmptyFileShowsTheKeysText) {
  WriteBytes(Path("empty.bin"), {});
  WriteValue("S", "k", "text");
  Choose(Path("empty.bin"));
  Click(W().Button12);
  EXPECT_EQ(W().mmValue->Text(), "text\r\n");
  // A key holding text has no binary content: its file comes out empty.
  Choose(Path("out.bin"));
  Click(W().Button11);
  EXPECT_TRUE(QFileInfo::exists(Path("out.bin")));
  EXPECT_TRUE(ReadBytes(Path("out.bin")).isEmpty());
}

TEST_F(Transfer, FileCommandsDoNothingWithoutASectionAndAKey) {
  WriteBytes(Path("in.bin"), "data");
  struct TCase {
    const char* Section;
    const char* Key;
  };
  for (QPushButton* Command : {W().Button11, W().Button12})
    for (const TCase& Case : {TCase{"", "k"}, TCase{"S", ""}, TCase{"", ""}}) {
      TypeInto(W().edSection, Case.Section);
      TypeInto(W().edKey, Case.Key);
      TypeInto(W().mmValue, "unchanged");
      Click(Command);
      EXPECT_TRUE(FAsked.isEmpty()) << Command->objectName().toStdString();
      EXPECT_EQ(W().mmValue->toPlainText(), "unchanged");
    }
  EXPECT_EQ(W().ListBox1->count(), 0);
}

TEST_F(Transfer, AFailingFileCommandShowsTheErrorAndTheWindowGoesOn) {
  WriteValue("S", "k", "kept");
  QString Why;
  ExpectError(Why);
  Choose(Path("missing.bin"));
  Click(W().Button12);
  EXPECT_TRUE(Why.contains("missing.bin")) << Why.toStdString();
  EXPECT_EQ(W().mmValue->toPlainText(), "kept");
  Click(W().Button4);
  EXPECT_EQ(W().mmValue->toPlainText(), "kept");

  WriteBytes(Path("in.bin"), "bytes");
  Choose(Path("in.bin"));
  Click(W().Button12);
  ExpectError(Why);
  Choose(Path("no/folder/out.bin"));
  Click(W().Button11);
  EXPECT_TRUE(Why.contains("out.bin")) << Why.toStdString();
  EXPECT_FALSE(QFileInfo::exists(Path("no")));

  // The window carries on: the key still holds the bytes read before.
  Choose(Path("out.bin"));
  Click(W().Button11);
  EXPECT_EQ(ReadBytes(Path("out.bin")), "bytes");
  EXPECT_EQ(FAsked, QStringList({"OpenDialog2", "OpenDialog2", "SaveDialog2", "SaveDialog2"}));
}
