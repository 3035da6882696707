// The value editor of both windows: plain text, every line followed by CR LF when read whole.
#pragma once

#include <QPlainTextEdit>
#include <QTimer>
#include <exception>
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

  // Text as the editor takes it: LF between lines (CR LF and a lone CR become LF), no break at
  // the very end. Touches no widget, so it can run on any thread.
  static QString EditorLines(std::string_view Text);
  // Replaces the text with Lines (as EditorLines gives them) at once.
  void SetLines(const QString& Lines);
  // Replaces the text with Lines a slice of pieces at a time, returning to the event loop between
  // slices so that the window goes on answering; Filled() follows the last slice. SetText,
  // SetLines and StopFill end it early, leaving what was put in so far.
  void FillLines(QString Lines);
  bool Filling() const { return FFillTimer.isActive(); }
  void StopFill();

  // Each slice of FillLines stops after this long, having put in at least one piece.
  static constexpr int FillSliceMs = 10;

  // True when Block continues the line of the block before it.
  static bool ContinuesLine(const QTextBlock& Block);

signals:
  // FillLines put in its last piece.
  void Filled();
  // FillLines could not go on (memory ran out); the editor was emptied.
  void FillFailed(std::exception_ptr Failure);

protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void insertFromMimeData(const QMimeData* Source) override;
  QMimeData* createMimeDataFromSelection() const override;

private:
  // Inserts Lines (separated by LF) from From on at Cursor, each long line as soft-broken
  // pieces, until the end or, when More says no after a piece, earlier; returns where it stopped.
  template <class TMore>
  static qsizetype InsertLines(QTextCursor& Cursor, const QString& Lines, qsizetype From,
                               TMore&& More);
  static void InsertLines(QTextCursor& Cursor, const QString& Lines);
  // Empties the document for a new text, without the undo stack.
  void StartText();
  void FillSlice();

  QString FFill; // the text FillLines puts in
  qsizetype FFillAt = 0;
  QTimer FFillTimer;
};
