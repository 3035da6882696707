/*
 * Recomputes children's rectangles when their parent is resized. Each result starts from the
 * recorded design geometry, not the current one, so halving and clamping never add up over
 * repeated resizes.
 */
#include "Anchors.h"

#include <QEvent>
#include <algorithm>

TAnchorLayout::TAnchorLayout(QWidget* Parent)
    : QObject(Parent), FParent(Parent), FDesignSize(Parent->size()) {
  Parent->installEventFilter(this);
}

void TAnchorLayout::Add(QWidget* Control, TAnchors Anchors) {
  FEntries.push_back({Control, Anchors, Control->geometry()});
  // The parent may already differ from its design size, so the control is placed at once.
  Control->setGeometry(Place(Control->geometry(), FDesignSize, FParent->size(), Anchors));
}

void TAnchorLayout::Apply() {
  for (const TEntry& E : FEntries)
    if (E.Control) E.Control->setGeometry(Place(E.Design, FDesignSize, FParent->size(), E.Anchors));
}

namespace {
// One axis: start and length of the control for a parent grown by Delta.
void PlaceAxis(int& Start, int& Length, int Delta, bool Near, bool Far) {
  // With Start 10, Length 100 and Delta 30: both edges give length 130, far only start 40, neither
  // start 25; near only changes nothing.
  if (Near && Far)
    Length = std::max(0, Length + Delta);
  else if (Far)
    Start += Delta;
  else if (!Near)
    Start += Delta / 2;
}
} // namespace

QRect TAnchorLayout::Place(QRect Design, QSize DesignParent, QSize Parent, TAnchors Anchors) {
  int X = Design.x(), Y = Design.y(), W = Design.width(), H = Design.height();
  PlaceAxis(X, W, Parent.width() - DesignParent.width(), Anchors & akLeft, Anchors & akRight);
  PlaceAxis(Y, H, Parent.height() - DesignParent.height(), Anchors & akTop, Anchors & akBottom);
  return {X, Y, W, H};
}

bool TAnchorLayout::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == FParent && Event->type() == QEvent::Resize) Apply();
  // Passed on unconsumed, so the parent still handles its own resize.
  return QObject::eventFilter(Watched, Event);
}
