// Both windows against their layout tables: every control's kind, caption, place, anchors and
// tab order, on screen at the design size and after a resize.
#include "AppTest.h"

#include "Anchors.h"
#include "Controls.h"
#include "Memo.h"

#include <QCheckBox>
#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QTest>
#include <QTextLayout>

using Layout = AppTest;

namespace {
// One row of a layout table. Name finds the control, Kind must equal its class name exactly, and
// Design with Anchors gives the place expected at a given window size.
struct TControl {
  const char* Name;
  const char* Kind;
  const char* Caption;
  QRect Design;
  TAnchors Anchors;
};

// An anchored edge keeps its distance to the same edge of the window, so opposite anchors stretch
// a control and a lone right or bottom anchor moves it.
const TAnchors LT = akLeft | akTop;
const TAnchors LTR = akLeft | akTop | akRight;
const TAnchors LTB = akLeft | akTop | akBottom;
const TAnchors All = akLeft | akTop | akRight | akBottom;

// In tab order; labels last, as they take no focus.
const TControl Form1Controls[] = {
    {"edSection", "QLineEdit", "", {312, 56, 365, 21}, LTR},
    {"Button1", "QPushButton", "開啟Quorel", {8, 2, 89, 25}, LT},
    {"ListBox1", "TListBox", "", {8, 56, 121, 305}, LTB},
    {"Button2", "QPushButton", "儲存Quorel", {100, 2, 89, 25}, LT},
    {"ListBox2", "TListBox", "", {136, 56, 121, 305}, LTB},
    {"edKey", "QLineEdit", "", {312, 80, 365, 21}, LTR},
    {"Button3", "QPushButton", "關閉", {604, 2, 75, 25}, akTop | akRight},
    {"Button4", "QPushButton", "讀取鍵值", {520, 344, 75, 25}, akRight | akBottom},
    {"Button5", "QPushButton", "寫入鍵值", {600, 344, 75, 25}, akRight | akBottom},
    {"CheckBox1", "QCheckBox", "儲存時使用壓縮", {468, 4, 113, 17}, LT},
    {"CheckBox2", "QCheckBox", "自動儲存", {468, 20, 113, 17}, LT},
    {"CheckBox3", "QCheckBox", "忽略大小寫", {468, 36, 113, 17}, LT},
    {"Button6", "QPushButton", "儲存至字串", {292, 2, 95, 25}, LT},
    {"Button7", "QPushButton", "載入自字串", {192, 2, 95, 25}, LT},
    {"Button8", "QPushButton", "清除", {400, 2, 59, 25}, LT},
    {"Button9", "QPushButton", "載入自BASE64", {192, 30, 95, 25}, LT},
    {"Button10", "QPushButton", "儲存至BASE64", {292, 30, 95, 25}, LT},
    // Below the growing editor: they move down with the bottom edge.
    {"Button11", "QPushButton", "鍵值存入檔案", {312, 304, 121, 25}, akLeft | akBottom},
    {"Button12", "QPushButton", "檔案存入鍵值", {436, 304, 121, 25}, akLeft | akBottom},
    {"mmValue", "TMemo", "", {312, 104, 365, 197}, All},
    {"Label1", "TLabel", "Sections", {8, 40, 41, 13}, LT},
    {"Label2", "TLabel", "Keys", {136, 40, 23, 13}, LT},
    {"Label3", "TLabel", "Section", {272, 60, 36, 13}, LT},
    {"Label4", "TLabel", "Key", {288, 84, 18, 13}, LT},
    {"Label5", "TLabel", "鍵值", {284, 108, 24, 13}, LT},
};

const TControl Form2Controls[] = {
    {"Button1", "QPushButton", "確定", {512, 268, 109, 25}, akRight | akBottom},
    {"mmValue", "TMemo", "", {2, 1, 627, 264}, All},
};

// Where a control belongs when its window's client area grew by Grow.
QRect Expected(const TControl& C, QSize Grow) {
  // With Grow 112x80, edKey (left, top, right) widens from 365 to 477 and stays at y 80. Button4
  // (right, bottom) keeps its 75x25 and moves from 520,344 to 632,424.
  QRect R = C.Design;
  if ((C.Anchors & akLeft) && (C.Anchors & akRight))
    R.setWidth(R.width() + Grow.width());
  else if (C.Anchors & akRight)
    R.moveLeft(R.left() + Grow.width());
  // The vertical rule is independent of the horizontal one: for the same growth ListBox1 goes from
  // 305 to 385 high, while Button11 keeps its height and moves from 304 to 384.
  if ((C.Anchors & akTop) && (C.Anchors & akBottom))
    R.setHeight(R.height() + Grow.height());
  else if (C.Anchors & akBottom)
    R.moveTop(R.top() + Grow.height());
  return R;
}

QString Caption(const QWidget* W) {
  if (auto* B = qobject_cast<const QAbstractButton*>(W)) return B->text();
  if (auto* L = qobject_cast<const QLabel*>(W)) return L->text();
  if (auto* E = qobject_cast<const QLineEdit*>(W)) return E->text();
  // Lists and memos have no caption. The null string returned here compares equal to the empty
  // Caption in their table rows.
  return {};
}

// Every character of Text has a glyph in Font (or in the face Qt falls back to).
bool Drawable(const QString& Text, const QFont& Font) {
  // A QTextLayout has no glyph runs until a line has been created between beginLayout and
  // endLayout.
  QTextLayout Layout(Text, Font);
  Layout.beginLayout();
  Layout.createLine();
  Layout.endLayout();
  for (const QGlyphRun& Run : Layout.glyphRuns())
    for (const quint32 Glyph : Run.glyphIndexes())
      if (Glyph == 0) return false;
  return true;
}

// The room a control leaves for its caption. A label's caption may run past its box up to the
// next control on its right or the window's edge.
int CaptionRoom(const QWidget* W) {
  if (qobject_cast<const QLabel*>(W)) {
    // Starts from the window's right edge and comes in to the nearest neighbour that shares some
    // height with the label. Label1 at x 8 has Label2 at x 136 in its row, so its room is 128
    // although its box is 41 wide.
    int Right = W->parentWidget()->width();
    for (const QWidget* Other :
         W->parentWidget()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      const QRect G = Other->geometry();
      if (Other != W && G.left() > W->x() && G.top() < W->geometry().bottom() &&
          G.bottom() > W->y())
        Right = std::min(Right, G.left());
    }
    return Right - W->x();
  }
  // The indicator and the gap after it take their share of a check box. Both come from the style,
  // so the room differs between styles.
  if (qobject_cast<const QCheckBox*>(W))
    return W->width() - W->style()->pixelMetric(QStyle::PM_IndicatorWidth) -
           W->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing);
  if (qobject_cast<const QPushButton*>(W)) return W->width() - 4;
  return W->width();
}

// The window must already be shown, because a child of a hidden window is not visible. A failed
// ASSERT leaves only this function; the calling test goes on.
void CheckControls(QWidget& Window, const TControl* Begin, const TControl* End, QSize Grow) {
  for (const TControl* C = Begin; C != End; ++C) {
    auto* Control = Window.findChild<QWidget*>(C->Name);
    ASSERT_NE(Control, nullptr) << C->Name;
    // findChild also searches deeper levels, while geometry is relative to the direct parent. Only
    // for a direct child can it be compared with the table's window coordinates.
    EXPECT_EQ(Control->parentWidget(), &Window) << C->Name;
    EXPECT_STREQ(Control->metaObject()->className(), C->Kind) << C->Name;
    EXPECT_EQ(Caption(Control), QString::fromUtf8(C->Caption)) << C->Name;
    EXPECT_EQ(Control->geometry(), Expected(*C, Grow))
        << C->Name << " grown by " << Grow.width() << "x" << Grow.height();
    EXPECT_TRUE(Control->isVisible()) << C->Name;
    EXPECT_EQ(Control->font().pixelSize(), 11) << C->Name;
    const QString Text = Caption(Control);
    if (Text.isEmpty()) continue;
    EXPECT_TRUE(Drawable(Text, Control->font())) << C->Name << " has characters without glyphs";
    // Measured in the control's real font, so a wider fallback face fails here even when the
    // geometry is right.
    EXPECT_LE(QFontMetrics(Control->font()).horizontalAdvance(Text), CaptionRoom(Control))
        << C->Name << " caption does not fit";
  }
}

// The focus chain is a ring that also holds widgets outside the table, such as inner parts of
// lists and memos, hence the filter by name. A listed control that does not accept Tab is left out
// and so shows up as a difference.
QStringList TabChain(QWidget* First, const QStringList& Among) {
  QStringList Chain;
  QWidget* W = First;
  do {
    if (Among.contains(W->objectName()) && (W->focusPolicy() & Qt::TabFocus))
      Chain << W->objectName();
    W = W->nextInFocusChain();
  } while (W != First);
  return Chain;
}

void SaveShot(QWidget& Window, const char* Name) {
  const QPixmap Shot = Window.grab();
  // On a scaled screen the pixmap has more pixels than the window has units, so the size is
  // compared after dividing by the device pixel ratio.
  EXPECT_EQ(Shot.deviceIndependentSize().toSize(), Window.size());
  // Not a blank picture: the controls drew something.
  const QImage Image = Shot.toImage();
  // Every third pixel in both directions is enough to tell a drawn window from a blank one.
  QSet<QRgb> Colours;
  for (int Y = 0; Y < Image.height(); Y += 3)
    for (int X = 0; X < Image.width(); X += 3) Colours.insert(Image.pixel(X, Y));
  EXPECT_GT(Colours.size(), 3);
  // Pictures are written only when QUOREL_SHOTS names a folder, for example as Form1.png in it.
  // The result of the save is not checked, so it cannot fail the test.
  if (const QByteArray Dir = qgetenv("QUOREL_SHOTS"); !Dir.isEmpty())
    Shot.save(QString::fromLocal8Bit(Dir) + u'/' + QString::fromLatin1(Name) + ".png");
}
} // namespace

TEST_F(Layout, MainWindowMatchesItsLayoutBeforeAndAfterAResize) {
  EXPECT_EQ(W().size(), QSize(688, 370));
  EXPECT_EQ(W().pos(), QPoint(192, 107));
  EXPECT_EQ(W().font().pixelSize(), 11);
  CheckControls(W(), std::begin(Form1Controls), std::end(Form1Controls), {0, 0});
  SaveShot(W(), "Form1");

  // The table's own order is the expectation, so moving a row above the labels changes the tab
  // order demanded here.
  QStringList TabOrder;
  for (const TControl& C : Form1Controls)
    if (std::string_view(C.Kind) != "TLabel") TabOrder << C.Name;
  EXPECT_EQ(TabChain(W().edSection, TabOrder), TabOrder);
  for (QPushButton* Button : W().findChildren<QPushButton*>()) {
    EXPECT_FALSE(Button->isDefault()) << Button->objectName().toStdString();
    EXPECT_FALSE(Button->autoDefault()) << Button->objectName().toStdString();
  }

  // Each Grow counts from the design size, not from the step before. The last step returns to
  // 688x370 and shows that resizing leaves no drift behind.
  for (const QSize Grow : {QSize(112, 80), QSize(312, 230), QSize(0, 0)}) {
    W().resize(QSize(688, 370) + Grow);
    CheckControls(W(), std::begin(Form1Controls), std::end(Form1Controls), Grow);
  }
  W().resize(800, 450);
  SaveShot(W(), "Form1-resized");
}

// The design size is the smallest: below it controls anchored to opposite edges would overlap.
TEST_F(Layout, NeitherWindowShrinksBelowItsDesignSize) {
  Form2->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Form2));
  struct TCase {
    QWidget* Window;
    QSize Design;
  };
  for (const TCase& Case : {TCase{&W(), {688, 370}}, TCase{Form2, {631, 294}}})
    for (const QSize Asked : {QSize(520, 300), QSize(200, 100), QSize(700, 200)}) {
      Case.Window->resize(Asked);
      // The larger value wins in each direction separately: 700x200 gives 700x370 for the main
      // window and 700x294 for the dialog.
      EXPECT_EQ(Case.Window->size(), Asked.expandedTo(Case.Design))
          << Case.Window->objectName().toStdString() << " asked " << Asked.width() << "x"
          << Asked.height();
    }
  Form2->hide();
}

// Enlarged, every control can still be seen and clicked: no other control lies over its middle.
TEST_F(Layout, EveryControlStaysUncoveredWhenTheWindowGrows) {
  // Growth in both directions, in height alone and in width alone, since controls with different
  // anchors move apart or together differently in each.
  for (const QSize Size : {QSize(1000, 600), QSize(688, 900), QSize(1600, 370)}) {
    W().resize(Size);
    for (const TControl& C : Form1Controls) {
      auto* Control = W().findChild<QWidget*>(C.Name);
      ASSERT_NE(Control, nullptr);
      // childAt returns the innermost widget, for a list its viewport, so the loop climbs to the
      // direct child of the window before comparing.
      QWidget* Hit = W().childAt(Control->geometry().center());
      while (Hit && Hit->parentWidget() != &W()) Hit = Hit->parentWidget();
      // A label is drawn by the window itself, so the window answers for its middle.
      if (std::string_view(C.Kind) == "TLabel") continue;
      EXPECT_EQ(Hit, Control) << C.Name << " is covered by "
                              << (Hit ? Hit->objectName().toStdString() : "nothing") << " at "
                              << Size.width() << "x" << Size.height();
    }
  }
  // The file buttons answer a click where they are shown.
  W().resize(1000, 600);
  TypeInto(W().edSection, "S");
  TypeInto(W().edKey, "k");
  for (QPushButton* Button : {W().Button12, W().Button11}) {
    // An empty name cancels the file dialog, so the test only learns which dialog was asked for.
    Choose("");
    // The click goes to whatever lies at the button's middle, not to the button itself. A control
    // covering it would take the click, and FAsked would differ.
    QWidget* Hit = W().childAt(Button->geometry().center());
    ASSERT_NE(Hit, nullptr);
    Click(Hit);
  }
  EXPECT_EQ(FAsked, QStringList({"OpenDialog2", "SaveDialog2"}));
}

TEST_F(Layout, DialogMatchesItsLayoutBeforeAndAfterAResize) {
  EXPECT_EQ(Form2->size(), QSize(631, 294));
  EXPECT_EQ(Form2->pos(), QPoint(219, 305));
  EXPECT_EQ(Form2->font().pixelSize(), 11);
  Form2->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Form2));
  CheckControls(*Form2, std::begin(Form2Controls), std::end(Form2Controls), {0, 0});
  EXPECT_EQ(TabChain(Form2->Button1, {"Button1", "mmValue"}), QStringList({"Button1", "mmValue"}));
  // In a Qt dialog a default or auto-default button can be pressed by Enter while another control
  // has the focus.
  EXPECT_FALSE(Form2->Button1->isDefault());
  EXPECT_FALSE(Form2->Button1->autoDefault());
  SaveShot(*Form2, "Form2");
  for (const QSize Grow : {QSize(100, 60), QSize(300, 20)}) {
    // At the first step the window is 731x354: the memo becomes 727x324 and Button1 moves to
    // 612,328.
    Form2->resize(QSize(631, 294) + Grow);
    CheckControls(*Form2, std::begin(Form2Controls), std::end(Form2Controls), Grow);
  }
  Form2->hide();
}
