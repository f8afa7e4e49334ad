// The message loop core: a thread-safe queue of messages addressed to handlers, with
// immediate posts, delayed posts ordered by trigger time (a heap), cancelable delayed posts,
// a one-message peek slot, selective clearing and timed dispatch. It owns no thread: Get
// waits in its SocketServer, which also carries the wake-up. Thread builds the loop on it.
//
// Any thread may post, cancel, clear or query; Get, Peek and Dispatch belong to the thread
// that runs the queue. The queue lock is never held while waiting or while a handler runs.
// A message's data belongs to the queue while queued (deleted when discarded) and to the
// handler once dispatched.
#ifndef COMMON_RTCORE_RTC_BASE_MESSAGE_QUEUE_H_
#define COMMON_RTCORE_RTC_BASE_MESSAGE_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/sigslot.h"

namespace rtc {

class SocketServer;
struct Message;

// Any message id (Clear) and the id whose messages Get discards (deleting their data).
constexpr uint32_t kMQIdAll = 0xFFFFFFFF;
constexpr uint32_t kMQIdDispose = 0xFFFFFFFE;

// Results of CancelDelayed.
constexpr int kCancelOk = 0;
constexpr int kCancelQuitting = -1;
constexpr int kCancelUnknownId = -2;

// Time-sensitive messages are reported when dispatched later than this after posting.
constexpr int64_t kMaxMsgLatencyMs = 150;
// Handlers slower than this are reported.
constexpr int64_t kSlowDispatchLoggingThresholdMs = 50;

// Diagnostic flag printed in the slow-dispatch line; nothing sets it.
extern bool gCheckPerformance;

class MessageData {
 public:
  MessageData() = default;
  virtual ~MessageData() = default;
};

template <class T>
class TypedMessageData : public MessageData {
 public:
  explicit TypedMessageData(const T& data) : data_(data) {}
  const T& data() const { return data_; }
  T& data() { return data_; }

 private:
  T data_;
};

class RunnableData : public MessageData {
 public:
  virtual void Run() = 0;
};

template <class FunctorT>
class FunctorData : public RunnableData {
 public:
  explicit FunctorData(FunctorT functor) : functor_(std::move(functor)) {}
  void Run() override { functor_(); }

 private:
  FunctorT functor_;
};

class MessageHandler {
 public:
  // Removes every message still queued for this handler from every live queue.
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() = default;

 private:
  MessageHandler(const MessageHandler&) = delete;
  MessageHandler& operator=(const MessageHandler&) = delete;
};

struct Message {
  // Null handler or equal, and kMQIdAll or equal id.
  bool Match(MessageHandler* handler, uint32_t id) const {
    return (handler == nullptr || handler == phandler) && (id == kMQIdAll || id == message_id);
  }

  Location posted_from;
  MessageHandler* phandler = nullptr;
  uint32_t message_id = 0;
  MessageData* pdata = nullptr;
  int64_t ts_sensitive = 0;  // deadline for a time-sensitive post, else 0
  int32_t msg_ref = 0;       // ordering stamp against synchronous sends
  bool unordered = false;    // came through the delayed queue
};

using MessageList = std::list<Message>;

struct DelayedMessage {
  int64_t delay_ms;
  int64_t run_time_ms;
  uint32_t message_number;
  Message msg;
  bool cancelable;
};

class MessageQueue {
 public:
  static constexpr int kForever = -1;

  // Registers with the queue registry when `init_queue` is true (a subclass that finishes
  // its own construction first calls RegisterOnce itself).
  MessageQueue(SocketServer* ss, bool init_queue);
  MessageQueue(std::unique_ptr<SocketServer> ss, bool init_queue);
  virtual ~MessageQueue();

  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  SocketServer* socketserver() { return ss_; }
  void WakeUpSocketServer();

  virtual void Quit();
  virtual bool IsQuitting();
  virtual void Restart();
  virtual bool IsLive();

  // Next message to dispatch, waiting up to `cms_wait` ms (kForever: no limit). False on
  // time-out, when quitting with nothing due, or when the server's wait failed.
  virtual bool Get(Message* pmsg, int cms_wait = kForever, bool process_io = true);
  virtual bool Peek(Message* pmsg, int cms_wait = 0);
  virtual void Post(const Location& posted_from, MessageHandler* phandler, uint32_t id = 0,
                    MessageData* pdata = nullptr, bool time_sensitive = false);
  virtual void PostDelayed(const Location& posted_from, int cms_delay, MessageHandler* phandler,
                           uint32_t id = 0, MessageData* pdata = nullptr);
  // Returns the id for CancelDelayed, or -1 when quitting.
  virtual int64_t PostDelayedCancelable(const Location& posted_from, int cms_delay,
                                        MessageHandler* phandler, uint32_t id = 0,
                                        MessageData* pdata = nullptr);
  // kCancelOk (the data is handed back through `data`), kCancelQuitting or kCancelUnknownId.
  virtual int CancelDelayed(int64_t id, MessageData** data);
  virtual void PostAt(const Location& posted_from, int64_t tstamp, MessageHandler* phandler,
                      uint32_t id = 0, MessageData* pdata = nullptr);
  virtual void PostAt(const Location& posted_from, uint32_t tstamp, MessageHandler* phandler,
                      uint32_t id = 0, MessageData* pdata = nullptr);
  virtual int64_t PostAtCancelable(const Location& posted_from, int64_t tstamp,
                                   MessageHandler* phandler, uint32_t id = 0,
                                   MessageData* pdata = nullptr);
  virtual int64_t PostAtCancelable(const Location& posted_from, uint32_t tstamp,
                                   MessageHandler* phandler, uint32_t id = 0,
                                   MessageData* pdata = nullptr);
  // Removes matching messages (peeked, ready, delayed); they go to `removed` when given,
  // else their data is deleted.
  virtual void Clear(MessageHandler* phandler = nullptr, uint32_t id = kMQIdAll,
                     MessageList* removed = nullptr);
  virtual void Dispatch(Message* pmsg);
  virtual void ServeSends();
  // 0 when a message is ready, -1 when nothing is pending, else ms to the next delayed one.
  virtual int TimeToNextMessage();
  virtual bool FirstPendingSendRef(int32_t* ref);

  // Posts `data` with the shared functor handler: its Run runs on the queue's thread, then
  // the data is deleted.
  void PostRunnable(const Location& posted_from, RunnableData* data);
  template <class FunctorT>
  void PostFunctor(const Location& posted_from, FunctorT functor) {
    PostRunnable(posted_from,
                 std::make_unique<FunctorData<FunctorT>>(std::move(functor)).release());
  }

  // Ready messages waiting in the FIFO; for tests.
  size_t ReadyCountForTesting();

  // Fired once when the queue is torn down.
  sigslot::signal0<> SignalQueueDestroyed;

 protected:
  void RegisterOnce();
  // Runs once: fires the destroyed signal, unregisters, clears everything through the
  // virtual Clear and detaches the server. Subclass destructors call it first.
  void TeardownOnce();
  // Messages in `msgq_`, for subclasses that order sends against posts; under crit_.
  const std::list<Message>& ready_messages() const { return msgq_; }
  int32_t TakeMsgRef() { return next_msg_ref_++; }

  CriticalSection crit_;

 private:
  // Clear's work under crit_: every removed message goes to `removed`.
  void ClearLocked(MessageHandler* phandler, uint32_t id, MessageList* removed);
  int64_t DoDelayPost(const Location& posted_from, int64_t delay_ms, int64_t run_time_ms,
                      MessageHandler* phandler, uint32_t id, MessageData* pdata, bool cancelable);
  // Moves due delayed entries to msgq_; returns ms to the next one or -1. Under crit_.
  int64_t MoveDueDelayed(int64_t now);
  void PushDelayed(DelayedMessage entry);
  void PopDelayed();

  bool peek_keep_ = false;
  Message msg_peek_;
  std::list<Message> msgq_;
  std::vector<DelayedMessage> delayed_;  // binary heap, smallest trigger on top
  std::map<uint32_t, MessageData*> cancelable_;
  uint32_t next_delayed_number_ = 0;
  int32_t next_msg_ref_ = 0;
  bool fInitialized_ = false;
  bool fDestroyed_ = false;
  std::atomic<int32_t> stop_{0};
  SocketServer* ss_;
  std::unique_ptr<SocketServer> own_ss_;
};

// Every live queue, so that a handler going away can have its messages removed everywhere.
class MessageQueueRegistry {
 public:
  static void Add(MessageQueue* queue);
  static void Remove(MessageQueue* queue);
  static void Clear(MessageHandler* handler);
  // True while at least one queue is registered; for tests.
  static bool ExistsForTesting();
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_MESSAGE_QUEUE_H_
