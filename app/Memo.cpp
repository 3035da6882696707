#include "Memo.h"

#include "Controls.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

namespace {
// Block format property: the break before this block is soft.
constexpr int ContinuesProperty = QTextFormat::UserProperty + 1;

QTextBlockFormat BreakFormat(bool Soft) {
  QTextBlockFormat Format;
  if (Soft) Format.setProperty(ContinuesProperty, true);
  return Format;
}

// The end of the piece of Line that starts at Start: never between the halves of a surrogate
// pair, so that every piece is valid text on its own.
qsizetype PieceEnd(QStringView Line, qsizetype Start) {
  qsizetype End = std::min(Line.size(), Start + TMemo::PieceLength);
  if (End < Line.size() && Line[End - 1].isHighSurrogate()) --End;
  return End;
}

void AppendUtf8(std::string& Out, QStringView Text) {
  const QByteArray Bytes = Text.toUtf8();
  Out.append(Bytes.constData(), static_cast<std::size_t>(Bytes.size()));
}
} // namespace

TMemo::TMemo(QWidget* Parent) : QPlainTextEdit(Parent) {
  setFont(FormFont());
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Tab moves on to the next control as everywhere else in the window; Ctrl+Tab types a tab.
  setTabChangesFocus(true);
}

bool TMemo::ContinuesLine(const QTextBlock& Block) {
  return Block.blockFormat().boolProperty(ContinuesProperty);
}

std::string TMemo::Text() const {
  const QTextDocument* Doc = document();
  if (Doc->isEmpty()) return {};
  std::string Out;
  Out.reserve(static_cast<std::size_t>(Doc->characterCount()) + 16);
  for (QTextBlock Block = Doc->begin(); Block.isValid();) {
    AppendUtf8(Out, Block.text());
    Block = Block.next();
    if (!Block.isValid() || !ContinuesLine(Block)) Out += "\r\n";
  }
  return Out;
}

void TMemo::SetText(std::string_view Text) {
  QString Lines = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
  Lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Lines.replace(u'\r', u'\n');
  if (Lines.endsWith(u'\n')) Lines.chop(1);
  QTextDocument* Doc = document();
  // A new text is no edit to undo; building it without the undo stack also keeps it cheap.
  Doc->setUndoRedoEnabled(false);
  Doc->clear();
  QTextCursor Cursor(Doc);
  Cursor.beginEditBlock();
  InsertLines(Cursor, Lines);
  Cursor.endEditBlock();
  Doc->setUndoRedoEnabled(true);
  Cursor.movePosition(QTextCursor::Start);
  setTextCursor(Cursor);
}

void TMemo::InsertLines(QTextCursor& Cursor, QStringView Lines) {
  qsizetype LineStart = 0;
  for (bool First = true;; First = false) {
    qsizetype LineEnd = Lines.indexOf(u'\n', LineStart);
    if (LineEnd < 0) LineEnd = Lines.size();
    const QStringView Line = Lines.sliced(LineStart, LineEnd - LineStart);
    if (!First) Cursor.insertBlock(BreakFormat(false));
    for (qsizetype Start = 0; Start < Line.size();) {
      const qsizetype End = PieceEnd(Line, Start);
      if (Start > 0) Cursor.insertBlock(BreakFormat(true));
      Cursor.insertText(Line.sliced(Start, End - Start).toString());
      Start = End;
    }
    if (LineEnd == Lines.size()) break;
    LineStart = LineEnd + 1;
  }
}

void TMemo::keyPressEvent(QKeyEvent* Event) {
  const Qt::KeyboardModifiers Mods = Event->modifiers() & ~Qt::KeypadModifier;
  const bool Editable = !isReadOnly();
  if (Editable && Event->key() == Qt::Key_Tab && Mods == Qt::ControlModifier) {
    insertPlainText(QStringLiteral("\t"));
    return;
  }
  QTextCursor Cursor = textCursor();
  if (Editable && (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) &&
      (Mods == Qt::NoModifier || Mods == Qt::ShiftModifier)) {
    // A typed break is a real one, also inside a piece of a long line. Shift+Enter too: a line
    // separator inside a block would be a character of the value, not a break.
    Cursor.insertBlock(BreakFormat(false));
    setTextCursor(Cursor);
    ensureCursorVisible();
    return;
  }
  if (Editable && !Cursor.hasSelection() && Event->key() == Qt::Key_Backspace &&
      (Mods & ~Qt::ShiftModifier) == Qt::NoModifier) {
    // Step back over soft breaks: Backspace takes the character before, as the user sees it.
    while (Cursor.atBlockStart() && !Cursor.atStart() && ContinuesLine(Cursor.block()))
      Cursor.movePosition(QTextCursor::PreviousCharacter);
    Cursor.deletePreviousChar();
    setTextCursor(Cursor);
    ensureCursorVisible();
    return;
  }
  if (Editable && !Cursor.hasSelection() && Event->key() == Qt::Key_Delete &&
      Mods == Qt::NoModifier) {
    while (Cursor.atBlockEnd() && !Cursor.atEnd() && ContinuesLine(Cursor.block().next()))
      Cursor.movePosition(QTextCursor::NextCharacter);
    Cursor.deleteChar();
    setTextCursor(Cursor);
    ensureCursorVisible();
    return;
  }
  QPlainTextEdit::keyPressEvent(Event);
}

void TMemo::insertFromMimeData(const QMimeData* Source) {
  if (!Source || !Source->hasText()) return;
  QString Lines = Source->text();
  Lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Lines.replace(u'\r', u'\n');
  QTextCursor Cursor = textCursor();
  Cursor.beginEditBlock();
  Cursor.removeSelectedText();
  InsertLines(Cursor, Lines);
  Cursor.endEditBlock();
  setTextCursor(Cursor);
  ensureCursorVisible();
}

QMimeData* TMemo::createMimeDataFromSelection() const {
  const QTextCursor Cursor = textCursor();
  const int From = Cursor.selectionStart(), To = Cursor.selectionEnd();
  QString Out;
  for (QTextBlock Block = document()->findBlock(From); Block.isValid() && Block.position() <= To;
       Block = Block.next()) {
    if (Block.position() > From && !ContinuesLine(Block)) Out += u'\n';
    const int Start = std::max(From - Block.position(), 0);
    const int End = std::min(To - Block.position(), Block.length() - 1);
    if (End > Start) Out += Block.text().mid(Start, End - Start);
  }
  Out.replace(QChar::LineSeparator, u'\n');
  auto* Data = new QMimeData;
  Data->setText(Out);
  return Data;
}
