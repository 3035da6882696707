#include "Controls.h"

#include <QApplication>
#include <QFontDatabase>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>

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
  Font.setFamilies(Families);
  Font.setPixelSize(11);
  Font.setWeight(QFont::Normal);
  Font.setItalic(false);
  return Font;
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
  }
  return QLabel::eventFilter(Watched, Event);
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

void TListBox::focusInEvent(QFocusEvent* Event) {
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
