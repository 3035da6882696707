// The pieces both windows share: their font, the error box, the value editor and the list box.
#pragma once

#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QString>
#include <exception>
#include <string>
#include <string_view>

class QWidget;
class QMouseEvent;

// "MS Sans Serif" at 11 pixels where it exists, else the platform's default family at 11 pixels;
// a Traditional Chinese face, when installed, draws the characters the first family lacks.
QFont FormFont();

// The modal error box: an error icon, the message and an OK button.
void ShowError(QWidget* Parent, const QString& Message);

// Runs an event handler. An exception that escapes it is shown in the error box and goes no
// further, so the program carries on with the next event.
template <class THandler> void Guarded(QWidget* Parent, THandler&& Handler) noexcept {
  try {
    try {
      Handler();
    } catch (const std::exception& E) {
      ShowError(Parent, QString::fromUtf8(E.what()));
    } catch (...) {
      ShowError(Parent, QStringLiteral("Unknown error"));
    }
  } catch (...) {
    // Not even the box could be shown; the event ends here.
  }
}

// A plain-text editor whose text, read as a whole, is every line followed by CR LF.
class TMemo : public QPlainTextEdit {
  Q_OBJECT
public:
  explicit TMemo(QWidget* Parent = nullptr);

  // Each line followed by CR LF, the last one included; "" for an empty editor.
  std::string Text() const;
  // Splits at CR LF, CR or LF; a break at the very end adds no empty line.
  void SetText(std::string_view Text);
};

// A caption drawn by its parent, so that text a little larger than the label's box is not cut
// off (the box keeps its place and size, as given).
class TLabel : public QLabel {
  Q_OBJECT
public:
  TLabel(const QString& Caption, QWidget* Parent);

protected:
  void paintEvent(QPaintEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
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

private:
  bool FSelectionChanged = false; // since the last mouse press
};
