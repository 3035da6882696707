#include "Busy.h"

#include <QCursor>
#include <QGuiApplication>

namespace {
int Shown = 0; // busy cursors on Qt's override stack
}

TBusyCursor::TBusyCursor() {
  QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
  ++Shown;
}

TBusyCursor::~TBusyCursor() {
  if (Shown == 0) return; // taken away by a TUserTurn still running
  --Shown;
  QGuiApplication::restoreOverrideCursor();
}

TUserTurn::TUserTurn() : FPaused(Shown) {
  for (; Shown > 0; --Shown) QGuiApplication::restoreOverrideCursor();
}

TUserTurn::~TUserTurn() {
  for (; FPaused > 0; --FPaused) {
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    ++Shown;
  }
}
