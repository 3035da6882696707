// The pieces both windows share: their font, the error box, the labels and the list box.
#pragma once

#include "Busy.h"
#include "Texts.h"

#include <QLabel>
#include <QListWidget>
#include <QString>
#include <exception>
#include <new>
#include <string>
#include <string_view>

class QWidget;
class QMouseEvent;

// "MS Sans Serif" at 11 pixels where it exists, else the platform's default family at 11 pixels;
// a Traditional Chinese face, when installed, draws the characters the first family lacks.
QFont FormFont();

// Moves a top-level window that lies partly off its screen (a large scale factor, a small
// screen) so that as much of it as fits is on the screen, its title bar first.
void KeepOnScreen(QWidget* Window);

// Makes the controls of Window draw their focus frame whatever moved the focus there (Qt draws
// it only after the focus was moved with the keyboard).
void ShowFocusFrames(QWidget* Window);

// The modal error box: an error icon, Lead (what could not be done) with the reason on a line of
// its own, and an OK button.
void ShowError(QWidget* Parent, const char* Lead, const QString& Reason);

// Runs an event handler under the busy cursor. An exception that escapes it is shown in the error
// box under Lead and goes no further, so the program carries on with the next event.
template <class THandler>
void Guarded(QWidget* Parent, const char* Lead, THandler&& Handler) noexcept {
  try {
    try {
      const TBusyCursor Busy;
      Handler();
    } catch (const std::bad_alloc&) {
      ShowError(Parent, Lead, QString::fromUtf8(Texts::OutOfMemory));
    } catch (const std::exception& E) {
      ShowError(Parent, Lead, QString::fromUtf8(E.what()));
    } catch (...) {
      ShowError(Parent, Lead, QString::fromUtf8(Texts::UnknownError));
    }
  } catch (...) {
    // Not even the box could be shown; the event ends here.
  }
}

// A caption drawn by its parent, so that text a little larger than the label's box is not cut
// off (the box keeps its place and size, as given).
class TLabel : public QLabel {
  Q_OBJECT
public:
  TLabel(const QString& Caption, QWidget* Parent);

protected:
  void paintEvent(QPaintEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // The parent draws the text, which may reach past the label's box: shown, hidden or changed,
  // the parent repaints all of it.
  bool event(QEvent* Event) override;

private:
  // Where the parent draws the text, in the parent's coordinates.
  QRect DrawnRect() const;
  QRect FDrawn; // as last drawn, so that a changed text also clears the old one
};

// A list of names, one selected at a time, kept in the order added, 13 pixels per item.
class TListBox : public QListWidget {
  Q_OBJECT
public:
  explicit TListBox(QWidget* Parent = nullptr);

  // Replaces the items without emitting Click.
  void SetItems(const QStringList& Items);
  // The selected item's text, or nothing when no item is selected.
  bool SelectedText(QString& Text) const;

signals:
  // The user selected an item with the mouse or the keyboard, or clicked one.
  void Click();

protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;

private:
  // The selection in the highlight colour while the list has the focus, in grey otherwise, so
  // that the list with the focus stands out.
  void ShowFocus(bool Focused);
  QColor FHighlight, FHighlightedText;
  bool FSelectionChanged = false; // since the last mouse press
};
