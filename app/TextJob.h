// A text made on a thread of its own, handed to the GUI thread ready for the editor.
#pragma once

#include <QObject>
#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <thread>

// Runs Make on a thread of its own from construction on, and turns its text into the editor's
// lines there too (TMemo::EditorLines), so that the GUI thread only puts them in. Whatever Make
// reads must not be touched elsewhere until Done(). Finished() is emitted on the GUI thread.
class TTextJob : public QObject {
  Q_OBJECT
public:
  explicit TTextJob(std::function<std::string()> Make);
  // Waits for the thread: Make may still be reading what it was given.
  ~TTextJob() override;
  TTextJob(const TTextJob&) = delete;
  TTextJob& operator=(const TTextJob&) = delete;

  // Make has returned or thrown.
  bool Done() const { return FDone.load(std::memory_order_acquire); }
  // Waits until Done(), running the event loop meanwhile so that the windows still repaint; the
  // caller keeps the user's input away from what Make reads (a disabled window drops it).
  void Wait();
  // After Done(): whether Make threw.
  bool Failed() const;
  // After Done(): the lines, which are moved out; rethrows what Make threw.
  QString TakeLines();

signals:
  void Finished();

private:
  void Run(const std::function<std::string()>& Make);

  QString FLines;
  std::exception_ptr FError;
  std::atomic<bool> FDone{false};
  std::thread FThread; // last: started once the rest is there
};
