// Keeps controls at fixed distances from the edges of their parent they are anchored to.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <vector>

enum TAnchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = unsigned;

// Watches one parent widget. Each control added keeps its geometry as placed at the parent's
// size when this helper was created (the design size): anchored to both opposite edges it
// stretches, anchored to the right or bottom edge only it moves, anchored to neither of two
// opposite edges it stays centred between them.
class TAnchorLayout : public QObject {
public:
  explicit TAnchorLayout(QWidget* Parent);

  // Control must already have its design geometry.
  void Add(QWidget* Control, TAnchors Anchors);
  // Places every control for the parent's current size.
  void Apply();

  // Control's geometry for a parent of the given size.
  static QRect Place(QRect Design, QSize DesignParent, QSize Parent, TAnchors Anchors);

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  struct TEntry {
    QPointer<QWidget> Control;
    TAnchors Anchors;
    QRect Design;
  };
  QWidget* FParent;
  QSize FDesignSize;
  std::vector<TEntry> FEntries;
};
