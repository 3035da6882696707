#include "TextJob.h"

#include "Memo.h"

#include <QEventLoop>
#include <QMetaObject>
#include <stdexcept>

TTextJob::TTextJob(std::function<std::string()> Make)
    : FThread([this, Make = std::move(Make)] { Run(Make); }) {}

TTextJob::~TTextJob() {
  if (FThread.joinable()) FThread.join();
}

void TTextJob::Run(const std::function<std::string()>& Make) {
  try {
    std::string Text = Make();
    FLines = TMemo::EditorLines(Text);
  } catch (...) {
    FError = std::current_exception();
  }
  FDone.store(true, std::memory_order_release);
  // Queued: delivered on the GUI thread, and dropped if this object is gone by then.
  QMetaObject::invokeMethod(
      this, [this] { emit Finished(); }, Qt::QueuedConnection);
}

void TTextJob::Wait() {
  if (!Done()) {
    QEventLoop Loop;
    connect(this, &TTextJob::Finished, &Loop, &QEventLoop::quit);
    // Finished is posted after Done() is set, so it cannot slip by between the test and exec.
    if (!Done()) Loop.exec();
  }
  // The loop also ends when the program quits; the thread is waited for in any case.
  if (FThread.joinable()) FThread.join();
}

bool TTextJob::Failed() const {
  if (!Done()) throw std::logic_error("The text is still being made.");
  return FError != nullptr;
}

QString TTextJob::TakeLines() {
  if (Failed()) std::rethrow_exception(FError);
  return std::move(FLines);
}
