// A store operation run on a thread of its own while the window waits for it, answering.
#pragma once

#include <QObject>
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

// Runs Work on a thread of its own from construction on. Whatever Work touches must be left alone
// elsewhere until Done(). Finished() is emitted on the GUI thread.
class TStoreJob : public QObject {
  Q_OBJECT
public:
  explicit TStoreJob(std::function<bool()> Work);
  // Waits for the thread: Work may still be using what it was given.
  ~TStoreJob() override;
  TStoreJob(const TStoreJob&) = delete;
  TStoreJob& operator=(const TStoreJob&) = delete;

  bool Done() const { return FDone.load(std::memory_order_acquire); }
  // Waits until Done(), running the event loop meanwhile so that the windows repaint; the caller
  // keeps the user's input away from what Work touches.
  void Wait();
  // After Wait(): what Work returned; rethrows what it threw.
  bool Result() const;

signals:
  void Finished();

private:
  bool FResult = false;
  std::exception_ptr FError;
  std::atomic<bool> FDone{false};
  std::thread FThread; // last: started once the rest is there
};
