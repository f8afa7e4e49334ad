// A message queue that owns a POSIX thread running its loop, with synchronous cross-thread
// calls: Send (and Invoke, which returns the functor's result) runs a handler on the target
// thread while the caller blocks; on the target itself it runs inline. While a caller waits
// it serves the calls that its target makes back to it (even ahead of older messages posted
// to the caller, which cannot run until the outer call returns), so two threads sending to
// each other never dead-lock. Calls from any other thread wait for the caller's own loop.
//
// Thread::Current is the calling OS thread's Thread: set by Start on the new thread, by an
// AutoThread, or made on demand for the main thread. A Thread is destroyed by the thread
// that owns it, never by its own loop; destruction quits, joins and releases every pending
// sender.
#ifndef COMMON_RTCORE_RTC_BASE_THREAD_H_
#define COMMON_RTCORE_RTC_BASE_THREAD_H_

#include <pthread.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/message_queue.h"

namespace rtc {

class Thread;

// The done flag of one synchronous send, on the sender's stack. It has a lock of its own so
// that the sender never touches the target after it was released (the target may be gone by
// then) and sees the flag only once the target has finished waking it.
struct _SendState {
  std::mutex mutex;
  bool ready = false;
};

struct _SendMessage {
  Thread* thread = nullptr;  // the sender's current thread
  Message msg;
  _SendState* state = nullptr;
  int32_t msg_ref = 0;

  // Sets the done flag and wakes the sender.
  void Release() const;
};

// Runs a functor for Invoke and keeps its result.
template <class ReturnT, class FunctorT>
class FunctorMessageHandler : public MessageHandler {
 public:
  explicit FunctorMessageHandler(FunctorT&& functor) : functor_(std::forward<FunctorT>(functor)) {}
  void OnMessage(Message*) override { result_ = functor_(); }
  ReturnT MoveResult() { return std::move(result_); }

 private:
  FunctorT functor_;
  ReturnT result_{};
};

template <class FunctorT>
class FunctorMessageHandler<void, FunctorT> : public MessageHandler {
 public:
  explicit FunctorMessageHandler(FunctorT&& functor) : functor_(std::forward<FunctorT>(functor)) {}
  void OnMessage(Message*) override { functor_(); }
  void MoveResult() {}

 private:
  FunctorT functor_;
};

class Thread : public MessageQueue {
 public:
  // With a new PhysicalSocketServer of its own.
  Thread();
  explicit Thread(std::unique_ptr<SocketServer> ss);
  ~Thread() override;

  static Thread* Current();

  // Only while not running; a non-null `obj` appends " 0x<address>".
  bool SetName(const std::string& name, const void* obj);
  const std::string& name() const { return name_; }

  // False when wrapped or already running.
  bool Start();
  virtual void Stop();
  virtual void Run();
  void Join();
  bool IsRunning();
  bool IsOwned() const { return owned_; }
  bool IsCurrent() { return Current() == this; }

  // Runs the loop for `cms` ms (kForever: until Quit). True when the time ran out.
  bool ProcessMessages(int cms) { return PumpMessages(cms); }
  bool PumpMessages(int cms);

  virtual void Send(const Location& posted_from, MessageHandler* phandler, uint32_t id = 0,
                    MessageData* pdata = nullptr);
  void Invoke(const Location& posted_from, MessageHandler* handler);
  template <class ReturnT, class FunctorT>
  ReturnT Invoke(const Location& posted_from, FunctorT&& functor) {
    FunctorMessageHandler<ReturnT, FunctorT> handler(std::forward<FunctorT>(functor));
    Invoke(posted_from, &handler);
    return handler.MoveResult();
  }

  void Clear(MessageHandler* phandler = nullptr, uint32_t id = kMQIdAll,
             MessageList* removed = nullptr) override;
  void ServeSends() override;
  bool FirstPendingSendRef(int32_t* ref) override;

  // Makes the calling OS thread run as this (not owned) thread; false when running.
  bool WrapCurrent();
  void UnwrapCurrent();

  size_t PendingSendCountForTesting();

 protected:
  friend class ThreadDirectory;
  // For a subclass that registers the queue itself once its own construction is done.
  Thread(std::unique_ptr<SocketServer> ss, bool register_queue);

 private:
  static void* PreRun(void* pv);
  // Serves pending sends from `source` (any sender when null).
  void ServeSendsFrom(Thread* source);
  bool TakePendingSend(Thread* source, _SendMessage* out);
  bool HasPendingSends();

  std::list<_SendMessage> sendlist_;
  std::string name_;
  Event running_;
  pthread_t thread_{};
  bool owned_ = true;
};

// Gives the calling OS thread a temporary Thread identity when it has none.
class AutoThread : public Thread {
 public:
  AutoThread();
  ~AutoThread() override;
};

// The calling OS thread's current Thread, which thread is the main one, and the registry of
// running threads (id -> name) for the log.
class ThreadDirectory {
 public:
  static ThreadDirectory* Instance();

  Thread* CurrentThread();
  void SetCurrentThread(Thread* thread);
  bool IsMainThread() const;

  void AddRunningThread(int32_t id, const std::string& name);
  void RemoveRunningThread(int32_t id);
  // Name of a running thread, empty when unknown; for tests.
  std::string RunningThreadName(int32_t id);

 private:
  ThreadDirectory() = default;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_THREAD_H_
