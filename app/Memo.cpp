#include "Memo.h"

#include "Controls.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThreadPool>
#include <algorithm>
#include <cstring>

namespace {
// Block format property: the break before this block is soft.
constexpr int ContinuesProperty = QTextFormat::UserProperty + 1;

QTextBlockFormat BreakFormat(bool Soft) {
  QTextBlockFormat Format;
  if (Soft) Format.setProperty(ContinuesProperty, true);
  return Format;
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
  FFillTimer.setInterval(0);
  connect(&FFillTimer, &QTimer::timeout, this, &TMemo::FillSlice);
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

QString TMemo::EditorLines(std::string_view Text) {
  QString Lines = QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
  // One pass, in place, and none at all for text without CR (Base64 text, most values).
  if (std::memchr(Text.data(), '\r', Text.size())) {
    QChar* const Begin = Lines.data();
    const QChar* const End = Begin + Lines.size();
    QChar* Out = Begin;
    for (const QChar* In = Begin; In != End; ++In) {
      if (*In != u'\r') {
        *Out++ = *In;
        continue;
      }
      *Out++ = u'\n';
      if (In + 1 != End && In[1] == u'\n') ++In;
    }
    Lines.truncate(Out - Begin);
  }
  if (Lines.endsWith(u'\n')) Lines.chop(1);
  return Lines;
}

void TMemo::SetText(std::string_view Text) {
  SetLines(EditorLines(Text));
}

void TMemo::StartText() {
  StopFill();
  QTextDocument* Doc = document();
  // A new text is no edit to undo; building it without the undo stack also keeps it cheap.
  Doc->setUndoRedoEnabled(false);
  Doc->clear();
}

void TMemo::SetLines(const QString& Lines) {
  StartText();
  QTextCursor Cursor(document());
  Cursor.beginEditBlock();
  InsertLines(Cursor, Lines);
  Cursor.endEditBlock();
  document()->setUndoRedoEnabled(true);
  Cursor.movePosition(QTextCursor::Start);
  setTextCursor(Cursor);
}

void TMemo::FillLines(QString Lines) {
  StartText();
  FFill = std::move(Lines);
  FFillAt = 0;
  FFillTimer.start();
}

void TMemo::StopFill() {
  if (!FFillTimer.isActive()) return;
  FFillTimer.stop();
  // Handing back hundreds of megabytes takes tens of milliseconds: done off this thread.
  QThreadPool::globalInstance()->start([Done = std::move(FFill)] {});
  FFill = QString();
  FFillAt = 0;
  document()->setUndoRedoEnabled(true);
}

void TMemo::FillSlice() {
  // Called by the event loop, which must see no exception.
  try {
    QElapsedTimer Slice;
    Slice.start();
    QTextCursor Cursor(document());
    Cursor.movePosition(QTextCursor::End);
    Cursor.beginEditBlock();
    FFillAt = InsertLines(Cursor, FFill, FFillAt, [&] { return Slice.elapsed() < FillSliceMs; });
    Cursor.endEditBlock();
    // Stopped by a handler of the change just made, or more to come.
    if (!Filling() || FFillAt < FFill.size()) return;
    StopFill();
    Cursor.movePosition(QTextCursor::Start);
    setTextCursor(Cursor);
  } catch (...) {
    StopFill();
    document()->clear(); // no part of a text is left
    emit FillFailed(std::current_exception());
    return;
  }
  emit Filled();
}

void TMemo::InsertLines(QTextCursor& Cursor, const QString& Lines) {
  InsertLines(Cursor, Lines, 0, [] { return true; });
}

template <class TMore>
qsizetype TMemo::InsertLines(QTextCursor& Cursor, const QString& Lines, qsizetype From,
                             TMore&& More) {
  const qsizetype Size = Lines.size();
  qsizetype At = From;
  while (At < Size) {
    if (Lines[At] == u'\n') {
      Cursor.insertBlock(BreakFormat(false));
      ++At;
    } else {
      // Within a line, a piece ends at the line's end or after PieceLength characters, never
      // between the halves of a surrogate pair, so that every piece is valid text on its own.
      // Only that far is searched: a line may be the whole text.
      const qsizetype Limit = std::min(Size, At + PieceLength);
      qsizetype End = QStringView(Lines).sliced(At, Limit - At).indexOf(u'\n');
      if (End >= 0) {
        End += At;
      } else {
        End = Limit;
        if (End < Size && Lines[End] != u'\n' && Lines[End - 1].isHighSurrogate()) --End;
      }
      if (At > 0 && Lines[At - 1] != u'\n') Cursor.insertBlock(BreakFormat(true));
      // The document copies the characters; the piece needs no string of its own.
      Cursor.insertText(QString::fromRawData(Lines.constData() + At, End - At));
      At = End;
    }
    if (!More()) break;
  }
  return At;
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
