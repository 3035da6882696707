// The value editor of both windows: plain text, every line followed by CR LF when read whole.
#pragma once

#include <QPlainTextEdit>
#include <string>
#include <string_view>

class QTextBlock;
class QTextCursor;

// A plain-text editor whose text, read as a whole, is every line followed by CR LF.
//
// A long line is held as pieces of at most PieceLength characters, one text block each, so that
// a keystroke, a cursor blink or a repaint lays out one piece instead of the whole line (a value
// of a binary file is one line of tens of millions of characters). The break between two pieces
// of one line is soft: it is never part of the text read back, copied or dragged, Backspace and
// Delete step over it to the character beside it, and Enter or a paste put in real breaks only.
class TMemo : public QPlainTextEdit {
  Q_OBJECT
public:
  // Long enough that pieces stay few, short enough to lay out one in well under a millisecond.
  static constexpr qsizetype PieceLength = 4096;

  explicit TMemo(QWidget* Parent = nullptr);

  // Each line followed by CR LF, the last one included; "" for an empty editor.
  std::string Text() const;
  // Splits at CR LF, CR or LF; a break at the very end adds no empty line.
  void SetText(std::string_view Text);

  // True when Block continues the line of the block before it.
  static bool ContinuesLine(const QTextBlock& Block);

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void insertFromMimeData(const QMimeData* Source) override;
  QMimeData* createMimeDataFromSelection() const override;

private:
  // Inserts Lines (separated by LF) at Cursor, each long line as soft-broken pieces.
  static void InsertLines(QTextCursor& Cursor, QStringView Lines);
};
