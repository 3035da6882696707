#include "StoreJob.h"

#include <QEventLoop>
#include <QMetaObject>

TStoreJob::TStoreJob(std::function<bool()> Work)
    : FThread([this, Work = std::move(Work)] {
        try {
          FResult = Work();
        } catch (...) {
          FError = std::current_exception();
        }
        FDone.store(true, std::memory_order_release);
        // Queued: delivered on the GUI thread, and dropped if this object is gone by then.
        QMetaObject::invokeMethod(
            this, [this] { emit Finished(); }, Qt::QueuedConnection);
      }) {}

TStoreJob::~TStoreJob() {
  if (FThread.joinable()) FThread.join();
}

void TStoreJob::Wait() {
  if (!Done()) {
    QEventLoop Loop;
    connect(this, &TStoreJob::Finished, &Loop, &QEventLoop::quit);
    // Finished is posted after Done() is set, so it cannot slip by between the test and exec.
    if (!Done()) Loop.exec();
  }
  // The loop also ends when the program quits; the thread is waited for in any case.
  if (FThread.joinable()) FThread.join();
}

bool TStoreJob::Result() const {
  if (FError) std::rethrow_exception(FError);
  return FResult;
}
