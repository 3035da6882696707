// Watching the events a widget receives, for tests that check what reaches it and when.
#pragma once

#include <QEvent>
#include <QObject>

#include <algorithm>
#include <functional>
#include <vector>

// Calls Watch with each event of the given types that reaches Target, before Target sees it.
class TEventWatch : public QObject {
public:
  TEventWatch(QObject* Target, std::vector<QEvent::Type> Types, std::function<void(QEvent*)> Watch)
      : FTarget(Target), FTypes(std::move(Types)), FWatch(std::move(Watch)) {
    FTarget->installEventFilter(this);
  }
  ~TEventWatch() override { FTarget->removeEventFilter(this); }

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override {
    if (Watched == FTarget &&
        std::find(FTypes.begin(), FTypes.end(), Event->type()) != FTypes.end())
      FWatch(Event);
    return false;
  }

private:
  QObject* FTarget;
  std::vector<QEvent::Type> FTypes;
  std::function<void(QEvent*)> FWatch;
};
