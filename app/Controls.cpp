#include "Controls.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <algorithm>

QFont FormFont() {
  QFont Font = QApplication::font();
  QStringList Families;
  Families << (QFontDatabase::hasFamily(QStringLiteral("MS Sans Serif"))
                   ? QStringLiteral("MS Sans Serif")
                   : Font.family());
  for (const char* Chinese : {"Noto Sans CJK TC", "Noto Sans TC", "AR PL UMing TW"})
    if (QFontDatabase::hasFamily(QString::fromLatin1(Chinese))) {
      Families << QString::fromLatin1(Chinese);
      break;
    }
  // Names and values may hold emoji, which neither face has.
  if (QFontDatabase::hasFamily(QStringLiteral("Noto Color Emoji")))
    Families << QStringLiteral("Noto Color Emoji");
  Font.setFamilies(Families);
  Font.setPixelSize(11);
  Font.setWeight(QFont::Normal);
  Font.setItalic(false);
  return Font;
}

void KeepOnScreen(QWidget* Window) {
  QScreen* Screen = Window->screen();
  if (!Screen) return;
  const QRect Room = Screen->availableGeometry();
  const QRect Frame = Window->frameGeometry();
  QPoint To = Frame.topLeft();
  if (Frame.right() > Room.right()) To.setX(Room.right() + 1 - Frame.width());
  if (Frame.bottom() > Room.bottom()) To.setY(Room.bottom() + 1 - Frame.height());
  // Larger than the screen: the top left corner, with the title bar, stays on it.
  To.setX(std::max(To.x(), Room.left()));
  To.setY(std::max(To.y(), Room.top()));
  if (To != Frame.topLeft()) Window->move(To);
}

void ShowFocusFrames(QWidget* Window) {
  Window->setAttribute(Qt::WA_KeyboardFocusChange);
  QObject::connect(qApp, &QApplication::focusChanged, Window, [Window](QWidget*, QWidget* Now) {
    if (!Now || Now->window() != Window || Window->testAttribute(Qt::WA_KeyboardFocusChange))
      return;
    Window->setAttribute(Qt::WA_KeyboardFocusChange);
    Now->update();
  });
}

void ShowError(QWidget* Parent, const char* Lead, const QString& Reason) {
  const TUserTurn Asking;
  QMessageBox::critical(Parent, QString::fromUtf8(Texts::ErrorTitle),
                        QString::fromUtf8(Lead) + u'\n' + Reason);
}

TLabel::TLabel(const QString& Caption, QWidget* Parent) : QLabel(Caption, Parent) {
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Parent->installEventFilter(this);
}

void TLabel::paintEvent(QPaintEvent*) {}

bool TLabel::eventFilter(QObject* Watched, QEvent* Event) {
  // The parent paints nothing of its own over its background, so drawing ahead of it is safe.
  if (Watched == parentWidget() && Event->type() == QEvent::Paint && isVisible()) {
    QPainter Painter(parentWidget());
    Painter.setFont(font());
    Painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    Painter.drawText(x(), y() + QFontMetrics(font()).ascent(), text());
    FDrawn = DrawnRect();
  }
  return QLabel::eventFilter(Watched, Event);
}

QRect TLabel::DrawnRect() const {
  const QFontMetrics Metrics(font());
  // The faces that stand in for missing characters may reach further than the label's own.
  const QRect Text = Metrics.boundingRect(text()).translated(x(), y() + Metrics.ascent());
  return Text.united(geometry()).adjusted(-2, -2, 2, Metrics.height() / 2 + 2);
}

bool TLabel::event(QEvent* Event) {
  const QEvent::Type Type = Event->type();
  if (QWidget* Parent = parentWidget();
      Parent && (Type == QEvent::Show || Type == QEvent::Hide || Type == QEvent::Move ||
                 Type == QEvent::FontChange)) {
    Parent->update(FDrawn.united(DrawnRect()));
  }
  return QLabel::event(Event);
}

namespace {
class TItemHeight : public QStyledItemDelegate {
public:
  TItemHeight(int Height, QObject* Parent) : QStyledItemDelegate(Parent), FHeight(Height) {}
  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override {
    return {QStyledItemDelegate::sizeHint(Option, Index).width(), FHeight};
  }

private:
  int FHeight;
};
} // namespace

TListBox::TListBox(QWidget* Parent) : QListWidget(Parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSortingEnabled(false);
  setUniformItemSizes(true);
  setItemDelegate(new TItemHeight(13, this));
  FHighlight = palette().color(QPalette::Active, QPalette::Highlight);
  FHighlightedText = palette().color(QPalette::Active, QPalette::HighlightedText);
  ShowFocus(false);
  // A selection the user makes counts at once; a click on the item already selected counts too,
  // but a press that changed the selection is not counted a second time on release.
  connect(this, &QListWidget::itemSelectionChanged, this, [this] {
    FSelectionChanged = true;
    emit Click();
  });
  connect(this, &QListWidget::itemClicked, this, [this] {
    if (!FSelectionChanged) emit Click();
  });
}

void TListBox::mousePressEvent(QMouseEvent* Event) {
  FSelectionChanged = false;
  QListWidget::mousePressEvent(Event);
}

void TListBox::ShowFocus(bool Focused) {
  QPalette Colours = palette();
  for (const QPalette::ColorGroup Group : {QPalette::Active, QPalette::Inactive}) {
    Colours.setColor(Group, QPalette::Highlight,
                     Focused ? FHighlight : Colours.color(QPalette::Active, QPalette::Mid));
    Colours.setColor(Group, QPalette::HighlightedText,
                     Focused ? FHighlightedText : Colours.color(QPalette::Active, QPalette::Text));
  }
  setPalette(Colours);
}

void TListBox::focusOutEvent(QFocusEvent* Event) {
  ShowFocus(false);
  QListWidget::focusOutEvent(Event);
}

void TListBox::focusInEvent(QFocusEvent* Event) {
  ShowFocus(true);
  // Qt puts the cursor on the first item when a list without one gains focus; then the arrow keys
  // could never select a list's only item. Without a cursor, Down or Home selects the first.
  const bool HadCurrent = currentIndex().isValid();
  QListWidget::focusInEvent(Event);
  if (!HadCurrent && currentIndex().isValid() && selectedItems().isEmpty()) {
    const QSignalBlocker Blocker(this);
    selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  }
}

void TListBox::SetItems(const QStringList& Items) {
  const QSignalBlocker Blocker(this);
  clear();
  addItems(Items);
}

bool TListBox::SelectedText(QString& Text) const {
  const QList<QListWidgetItem*> Selected = selectedItems();
  if (Selected.isEmpty()) return false;
  Text = Selected.first()->text();
  return true;
}
