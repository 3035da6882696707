// What the user sees: where the focus is, no leftovers of a note, emoji drawn.
#include "AppTest.h"

#include "Controls.h"
#include "EventWatch.h"
#include "Memo.h"
#include "Texts.h"

#include <QGlyphRun>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

using Look = AppTest;

namespace {

// How far apart two colours are: the largest difference of one channel.
int Distance(QRgb A, QRgb B) {
  return std::max({std::abs(qRed(A) - qRed(B)), std::abs(qGreen(A) - qGreen(B)),
                   std::abs(qBlue(A) - qBlue(B))});
}

// The largest distance between the pixels of two images of the same size.
int Difference(const QImage& A, const QImage& B) {
  int Most = 0;
  for (int Y = 0; Y < A.height(); ++Y)
    for (int X = 0; X < A.width(); ++X)
      Most = std::max(Most, Distance(A.pixel(X, Y), B.pixel(X, Y)));
  return Most;
}

QImage Shot(QWidget* W) {
  return W->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// The selected item of the list with the focus stands out from the one of a list without it.
TEST_F(Look, TheListWithTheFocusShowsIt) {
  MakeStore(Path("s.quorel"), {{"S", "k", "v"}, {"T", "k", "v"}});
  Open(Path("s.quorel"));
  ClickItem(W().ListBox1, 0);
  ClickItem(W().ListBox2, 0);
  for (TListBox* List : {W().ListBox1, W().ListBox2}) {
    SCOPED_TRACE(List->objectName().toStdString());
    const QPoint Middle = List->visualItemRect(List->item(0)).center();
    List->setFocus(Qt::TabFocusReason);
    const QRgb Focused = List->viewport()->grab().toImage().pixel(Middle);
    W().edSection->setFocus(Qt::TabFocusReason);
    const QRgb Unfocused = List->viewport()->grab().toImage().pixel(Middle);
    EXPECT_GE(Distance(Focused, Unfocused), 48);
  }
}

// OK of the dialog draws a focus frame when it has the focus, before any Tab was pressed.
TEST_F(Look, TheDialogsButtonShowsTheFocus) {
  Form2->show();
  Form2->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form2));
  Form2->Button1->setFocus(Qt::OtherFocusReason);
  const QImage Focused = Shot(Form2->Button1);
  Form2->mmValue->setFocus(Qt::OtherFocusReason);
  const QImage Unfocused = Shot(Form2->Button1);
  EXPECT_GE(Difference(Focused, Unfocused), 48);
  Form2->hide();
}

// The note shown while the text is made is drawn by the dialog and may reach below its own box
// (with the fallback faces of some systems it does); once the text is in, the dialog repaints all
// of it away, not only the box.
TEST_F(Look, TheNoteIsPaintedAwayWhenTheTextArrives) {
  // A face taller than the note's box, as those fallback faces are.
  QFont Tall = Form2->lbWorking->font();
  Tall.setPixelSize(20);
  Form2->lbWorking->setFont(Tall);
  Form2->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Form2));
  QSignalSpy Shown(Form2, &TForm2::TextShown);
  Form2->BeginWaiting();
  QTest::qWait(50);
  const QRect Box = Form2->lbWorking->geometry();
  const QRect Below(Box.left(), Box.bottom() + 1,
                    QFontMetrics(Tall).horizontalAdvance(Form2->lbWorking->text()), 6);
  QRegion Repainted;
  TEventWatch Paints(Form2, {QEvent::Paint}, [&](QEvent* Event) {
    Repainted += static_cast<QPaintEvent*>(Event)->region();
  });
  Form2->ShowText(QStringLiteral("text"));
  ASSERT_TRUE(Shown.wait(5000));
  QTest::qWait(50);
  EXPECT_TRUE(Form2->lbWorking->isHidden());
  EXPECT_TRUE(Repainted.contains(Below & Form2->rect()))
      << "repainted " << Repainted.boundingRect().y() << "+" << Repainted.boundingRect().height();
  Form2->hide();
}

// Emoji in names and values are drawn, not shown as boxes.
TEST_F(Look, EmojiHaveGlyphs) {
  for (QWidget* Control : {static_cast<QWidget*>(W().mmValue), static_cast<QWidget*>(W().ListBox1),
                           static_cast<QWidget*>(W().edKey)}) {
    QTextLayout Layout(QStringLiteral("🎉 設定"), Control->font());
    Layout.beginLayout();
    Layout.createLine();
    Layout.endLayout();
    for (const QGlyphRun& Run : Layout.glyphRuns())
      for (const quint32 Glyph : Run.glyphIndexes())
        EXPECT_NE(Glyph, 0u) << Control->objectName().toStdString() << " in "
                             << Run.rawFont().familyName().toStdString();
  }
}
