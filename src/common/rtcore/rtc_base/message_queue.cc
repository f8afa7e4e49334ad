/*
 * Implements the message loop's queue and the registry that strips a dying handler's messages from
 * live queues. Posts append to a FIFO, while delayed posts enter a heap and move to the FIFO once
 * Get finds them due; the thread running the queue takes messages from Get and passes them to
 * Dispatch. A cancelable post also has an entry in a side map, and that entry, not the heap
 * element, tells whether the queue still owns the data. crit_ guards these containers, and message
 * data is deleted only after crit_ is released.
 */
#include "common/rtcore/rtc_base/message_queue.h"

#include <algorithm>
#include <mutex>

#include "common/rtcore/rtc_base/socket_server.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/trace_event.h"

namespace rtc {

bool gCheckPerformance = false;

namespace {

// Queue sizes above this, at every multiple of 100, are reported.
constexpr size_t kSizeWarningThreshold = 1000;
constexpr size_t kSizeWarningStep = 100;
// Longest single wait; a far-away trigger is reached in several.
constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;

// Ordering of the delayed heap: true when `a` leaves after `b`.
bool LeavesAfter(const DelayedMessage& a, const DelayedMessage& b) {
  // The standard heap functions keep the greatest element in front, so this reversed comparison
  // puts the earliest trigger there. Equal times fall back to the posting number: of #3 and #4,
  // both due at 1500, #3 leaves first.
  if (a.run_time_ms != b.run_time_ms) return a.run_time_ms > b.run_time_ms;
  return a.message_number > b.message_number;
}

void DeleteData(Message* msg) {
  delete msg->pdata;
  msg->pdata = nullptr;
}

// The registry's vector lives while at least one queue is registered. The process-wide lock
// (never destroyed) guards it and is taken before any queue lock. It is recursive because
// clearing a handler deletes message data, whose destructors may end other handlers.
std::recursive_mutex& RegistryMutex() {
  static auto* const mutex = new std::recursive_mutex;  // leaked on purpose: used at exit
  return *mutex;
}
std::unique_ptr<std::vector<MessageQueue*>>& RegistryQueues() {
  static std::unique_ptr<std::vector<MessageQueue*>>* const queues =
      new std::unique_ptr<std::vector<MessageQueue*>>;  // leaked on purpose: used at exit
  return *queues;
}

// Runs the RunnableData of functor posts, then deletes it.
class FunctorPostMessageHandler : public MessageHandler {
 public:
  // The cast relies on PostRunnable being the way messages reach this handler, with non-null data.
  // Taking ownership before Run frees the data even if Run throws, and clearing pdata keeps a
  // stale pointer out of the message.
  void OnMessage(Message* msg) override {
    std::unique_ptr<RunnableData> data(static_cast<RunnableData*>(msg->pdata));
    msg->pdata = nullptr;
    data->Run();
  }
};

// At exit this static's base destructor still calls the registry, which is why the registry's
// mutex and vector holder are leaked.
FunctorPostMessageHandler* SharedFunctorHandler() {
  static FunctorPostMessageHandler handler;
  return &handler;
}

}  // namespace

MessageHandler::~MessageHandler() { MessageQueueRegistry::Clear(this); }

void MessageQueueRegistry::Add(MessageQueue* queue) {
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  auto& queues = RegistryQueues();
  if (!queues) {
    queues = std::make_unique<std::vector<MessageQueue*>>();
    gCheckPerformance = false;
  }
  queues->push_back(queue);
}

// A queue that was not registered is ignored. Dropping the vector with its last queue is what
// makes ExistsForTesting return false again.
void MessageQueueRegistry::Remove(MessageQueue* queue) {
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  auto& queues = RegistryQueues();
  if (!queues) return;
  auto it = std::find(queues->begin(), queues->end(), queue);
  if (it != queues->end()) queues->erase(it);
  if (queues->empty()) queues.reset();
}

void MessageQueueRegistry::Clear(MessageHandler* handler) {
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  // By index, re-reading the registry each time: a nested teardown may change it.
  for (size_t i = 0;; ++i) {
    // The holder may have become null or shorter during the previous Clear, so both are checked
    // before indexing.
    auto& queues = RegistryQueues();
    if (!queues || i >= queues->size()) return;
    (*queues)[i]->Clear(handler, kMQIdAll, nullptr);
  }
}

bool MessageQueueRegistry::ExistsForTesting() {
  std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
  return RegistryQueues() != nullptr;
}

// `ss` must not be null. Once registered, the queue can receive virtual Clear calls from other
// threads, so a subclass passes false and registers when its own members are ready.
MessageQueue::MessageQueue(SocketServer* ss, bool init_queue) : ss_(ss) {
  ss_->AttachQueue(this);
  if (init_queue) RegisterOnce();
}

MessageQueue::MessageQueue(std::unique_ptr<SocketServer> ss, bool init_queue)
    : MessageQueue(ss.get(), init_queue) {
  // The delegated constructor has already stored the raw pointer; moving the owner does not move
  // the server, so ss_ stays valid.
  own_ss_ = std::move(ss);
}

// Does nothing if a subclass destructor already tore the queue down. Otherwise the virtual Clear
// resolves to this class's version, as the subclass part is gone.
MessageQueue::~MessageQueue() { TeardownOnce(); }

void MessageQueue::RegisterOnce() {
  if (fInitialized_) return;
  fInitialized_ = true;
  MessageQueueRegistry::Add(this);
}

void MessageQueue::TeardownOnce() {
  if (fDestroyed_) return;
  fDestroyed_ = true;
  // Listeners run while the queue is still registered and attached. Unregistering then waits for
  // the registry lock, so a handler cleanup in progress on another thread ends before the queue
  // goes further. The server is detached last and, if owned, is destroyed only after the
  // destructor body.
  SignalQueueDestroyed();
  MessageQueueRegistry::Remove(this);
  Clear(nullptr, kMQIdAll, nullptr);
  if (ss_ != nullptr) ss_->AttachQueue(nullptr);
}

void MessageQueue::WakeUpSocketServer() { ss_->WakeUp(); }

void MessageQueue::Quit() {
  // The flag is set before the wake-up so that a Get returning from its wait sees it. Get tests it
  // only after looking for messages, so ready ones are still delivered.
  stop_.store(1);
  WakeUpSocketServer();
}

bool MessageQueue::IsQuitting() { return stop_.load() != 0; }
void MessageQueue::Restart() { stop_.store(0); }
bool MessageQueue::IsLive() { return !IsQuitting(); }

// Takes a message through Get and parks a copy in the peek slot, which the next Get or Peek
// returns first. Both copies hold the same pdata pointer, and Clear can still remove the parked
// one, so the caller must not delete the data.
bool MessageQueue::Peek(Message* pmsg, int cms_wait) {
  {
    ScopedCriticalSection lock(&crit_);
    if (peek_keep_) {
      *pmsg = msg_peek_;
      return true;
    }
  }
  if (!Get(pmsg, cms_wait, true)) return false;
  ScopedCriticalSection lock(&crit_);
  msg_peek_ = *pmsg;
  peek_keep_ = true;
  return true;
}

// Entries are due when `now` reaches their trigger. With the top at 1500 and `now` at 1200 nothing
// moves and 300 is returned.
int64_t MessageQueue::MoveDueDelayed(int64_t now) {
  while (!delayed_.empty()) {
    const DelayedMessage& top = delayed_.front();
    if (now < top.run_time_ms) return top.run_time_ms - now;
    if (!top.cancelable) {
      msgq_.push_back(top.msg);
    } else {
      auto it = cancelable_.find(top.message_number);
      if (it != cancelable_.end()) {
        cancelable_.erase(it);
        msgq_.push_back(top.msg);
      }
      // Otherwise it was cancelled: the canceller owns the data now.
    }
    // A delayed message presents the current stamp: sends made before it was found due go
    // first, later ones after it.
    if (!msgq_.empty() && msgq_.back().unordered) msgq_.back().msg_ref = next_msg_ref_;
    // `top` refers into the heap, so the pop has to follow its last use.
    PopDelayed();
  }
  return -1;
}

bool MessageQueue::Get(Message* pmsg, int cms_wait, bool process_io) {
  {
    ScopedCriticalSection lock(&crit_);
    if (peek_keep_) {
      *pmsg = msg_peek_;
      peek_keep_ = false;
      return true;
    }
  }

  // Each pass serves sends, moves due delayed messages, tries the FIFO, and otherwise waits and
  // reads the clock again. With a wait of 0 the server is still polled once before the time-out is
  // reported.
  const int64_t start = MonotonicMillis();
  int64_t now = start;
  int64_t elapsed = 0;
  for (;;) {
    ServeSends();
    int64_t next_delay = -1;
    bool first_pass = true;
    bool have_message = false;
    for (;;) {
      std::unique_ptr<MessageData> disposed;  // declared first: deleted after the unlock
      ScopedCriticalSection lock(&crit_);
      // `now` does not change within a pass, so the heap is examined once, even when discarded
      // messages make this inner loop repeat.
      if (first_pass) {
        first_pass = false;
        next_delay = MoveDueDelayed(now);
      }
      if (msgq_.empty()) break;
      *pmsg = msgq_.front();
      // A posted message stamped 7 against a send stamped 5 gives 2, so the send goes first; 5
      // against 7 gives -2 and the message is delivered. Delayed messages skip this test. The
      // message is still in the FIFO at this point, so breaking out loses nothing.
      int32_t send_ref = 0;
      if (!pmsg->unordered && FirstPendingSendRef(&send_ref) &&
          static_cast<int32_t>(static_cast<uint32_t>(pmsg->msg_ref) -
                               static_cast<uint32_t>(send_ref)) > 0) {
        break;  // an older synchronous send is pending; it is served first
      }
      msgq_.pop_front();
      // ts_sensitive is the posting time plus the allowed latency. Posted at 1000, the deadline is
      // 1150; taken at 1180, it is 30 late and the logged delay is 30 + 150 = 180 ms.
      if (pmsg->ts_sensitive != 0 && now - pmsg->ts_sensitive > 0) {
        RTC_LOG(kLogWarning) << "Get: id: " << pmsg->message_id
                             << "  delay: " << (now - pmsg->ts_sensitive + kMaxMsgLatencyMs)
                             << "ms";
      }
      if (pmsg->message_id == kMQIdDispose) {
        // Ownership moves to `disposed`, and resetting *pmsg keeps the caller from seeing the
        // pointer if Get later returns false.
        disposed.reset(pmsg->pdata);
        *pmsg = Message();
        continue;
      }
      have_message = true;
      break;
    }
    if (have_message) return true;

    if (IsQuitting()) return false;
    int64_t cms_next;
    if (cms_wait == kForever) {
      cms_next = next_delay;
    } else {
      // The wait is the shorter of the remaining time and the next trigger. With cms_wait 100, 30
      // ms elapsed and a message due in 50, it is min(70, 50) = 50.
      cms_next = std::max<int64_t>(0, cms_wait - elapsed);
      if (next_delay != -1 && next_delay < cms_next) cms_next = next_delay;
    }
    if (cms_next > kMaxWaitMs) cms_next = kMaxWaitMs;
    if (!ss_->Wait(static_cast<int>(cms_next), process_io)) return false;
    now = MonotonicMillis();
    elapsed = now - start;
    if (cms_wait != kForever && elapsed >= cms_wait) return false;
  }
}

// Takes over `pdata` in both outcomes, so the caller must not use it afterwards. The wake-up
// follows the insertion, so the woken Get can find the message.
void MessageQueue::Post(const Location& posted_from, MessageHandler* phandler, uint32_t id,
                        MessageData* pdata, bool time_sensitive) {
  if (IsQuitting()) {
    // The queue does not keep it; deleting avoids a leak the caller cannot see.
    delete pdata;
    return;
  }
  {
    ScopedCriticalSection lock(&crit_);
    Message msg;
    msg.posted_from = posted_from;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    if (time_sensitive) msg.ts_sensitive = MonotonicMillis() + kMaxMsgLatencyMs;
    msg.msg_ref = next_msg_ref_++;
    msgq_.push_back(msg);
    const size_t size = msgq_.size();
    // The first report comes at 1100, since 1000 itself is not above the threshold; the next comes
    // at 1200.
    if (size > kSizeWarningThreshold && size % kSizeWarningStep == 0) {
      RTC_LOG(kLogWarning) << "MessageQueue msgq_ size seems too large " << size
                           << ", posted_from: " << posted_from.ToString()
                           << " msg_ref: " << next_msg_ref_;
    }
  }
  WakeUpSocketServer();
}

void MessageQueue::PostRunnable(const Location& posted_from, RunnableData* data) {
  Post(posted_from, SharedFunctorHandler(), 0, data, false);
}

void MessageQueue::PostDelayed(const Location& posted_from, int cms_delay, MessageHandler* phandler,
                               uint32_t id, MessageData* pdata) {
  DoDelayPost(posted_from, cms_delay, MillisFromNow(cms_delay), phandler, id, pdata, false);
}

int64_t MessageQueue::PostDelayedCancelable(const Location& posted_from, int cms_delay,
                                            MessageHandler* phandler, uint32_t id,
                                            MessageData* pdata) {
  return DoDelayPost(posted_from, cms_delay, MillisFromNow(cms_delay), phandler, id, pdata, true);
}

void MessageQueue::PostAt(const Location& posted_from, int64_t tstamp, MessageHandler* phandler,
                          uint32_t id, MessageData* pdata) {
  DoDelayPost(posted_from, tstamp - MonotonicMillis(), tstamp, phandler, id, pdata, false);
}

void MessageQueue::PostAt(const Location& posted_from, uint32_t tstamp, MessageHandler* phandler,
                          uint32_t id, MessageData* pdata) {
  const int64_t delay = static_cast<uint32_t>(MonotonicMillis()) - tstamp;
  DoDelayPost(posted_from, delay, static_cast<int64_t>(tstamp), phandler, id, pdata, false);
}

int64_t MessageQueue::PostAtCancelable(const Location& posted_from, int64_t tstamp,
                                       MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  return DoDelayPost(posted_from, tstamp - MonotonicMillis(), tstamp, phandler, id, pdata, true);
}

int64_t MessageQueue::PostAtCancelable(const Location& posted_from, uint32_t tstamp,
                                       MessageHandler* phandler, uint32_t id, MessageData* pdata) {
  const int64_t delay = static_cast<uint32_t>(MonotonicMillis()) - tstamp;
  return DoDelayPost(posted_from, delay, static_cast<int64_t>(tstamp), phandler, id, pdata, true);
}

// Shared tail of the delayed posts. It takes over `pdata`, deleting it when the queue is quitting.
// The returned number is a usable cancel id only for cancelable posts.
int64_t MessageQueue::DoDelayPost(const Location& posted_from, int64_t delay_ms,
                                  int64_t run_time_ms, MessageHandler* phandler, uint32_t id,
                                  MessageData* pdata, bool cancelable) {
  if (IsQuitting()) {
    delete pdata;
    return cancelable ? -1 : 0;
  }
  int64_t result;
  {
    ScopedCriticalSection lock(&crit_);
    Message msg;
    msg.posted_from = posted_from;
    msg.phandler = phandler;
    msg.message_id = id;
    msg.pdata = pdata;
    msg.unordered = true;
    const uint32_t number = next_delayed_number_++;
    // Added under the same lock as the heap entry: without the map entry, MoveDueDelayed would
    // take the message for a cancelled one and drop it.
    if (cancelable) cancelable_[number] = pdata;
    // The heap is ordered by run_time_ms; delay_ms is only stored alongside.
    PushDelayed(DelayedMessage{delay_ms, run_time_ms, number, msg, cancelable});
    result = number;
  }
  WakeUpSocketServer();
  return result;
}

void MessageQueue::PushDelayed(DelayedMessage entry) {
  delayed_.push_back(std::move(entry));
  std::push_heap(delayed_.begin(), delayed_.end(), LeavesAfter);
}

void MessageQueue::PopDelayed() {
  std::pop_heap(delayed_.begin(), delayed_.end(), LeavesAfter);
  delayed_.pop_back();
}

// Only the map entry is removed. The heap element stays until it comes due or a Clear matches it,
// so it can still shorten a wait. Once a message has moved to the FIFO its id is gone, and
// cancelling gives kCancelUnknownId.
int MessageQueue::CancelDelayed(int64_t id, MessageData** data) {
  if (IsQuitting() || id < 0) return kCancelQuitting;
  std::unique_ptr<MessageData> unwanted;  // nobody to hand it to; deleted after the unlock
  ScopedCriticalSection lock(&crit_);
  auto it = cancelable_.find(static_cast<uint32_t>(id));
  if (it == cancelable_.end()) return kCancelUnknownId;
  if (data != nullptr) {
    *data = it->second;
  } else {
    unwanted.reset(it->second);
  }
  cancelable_.erase(it);
  return kCancelOk;
}

void MessageQueue::Clear(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  // Without a list the data is deleted once the lock is released: a destructor may end a
  // handler, which takes the registry lock that is otherwise taken before queue locks.
  MessageList doomed;
  {
    ScopedCriticalSection lock(&crit_);
    ClearLocked(phandler, id, removed != nullptr ? removed : &doomed);
  }
  for (Message& msg : doomed) DeleteData(&msg);
}

void MessageQueue::ClearLocked(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  auto take = [removed](Message* msg) { removed->push_back(*msg); };
  if (peek_keep_ && msg_peek_.Match(phandler, id)) {
    take(&msg_peek_);
    peek_keep_ = false;
  }
  for (auto it = msgq_.begin(); it != msgq_.end();) {
    if (it->Match(phandler, id)) {
      take(&*it);
      it = msgq_.erase(it);
    } else {
      ++it;
    }
  }
  // Compacts the heap's vector in place. For A, B, C with B matching, keep_end stays at slot 1, C
  // moves into it and the tail from slot 2 is erased. Cancelled entries that match are dropped
  // without being reported.
  auto keep_end = delayed_.begin();
  for (auto it = delayed_.begin(); it != delayed_.end(); ++it) {
    if (it->msg.Match(phandler, id)) {
      if (it->cancelable) {
        auto entry = cancelable_.find(it->message_number);
        if (entry == cancelable_.end()) continue;  // cancelled: the data is not ours
        cancelable_.erase(entry);
      }
      take(&it->msg);
    } else {
      if (keep_end != it) *keep_end = std::move(*it);
      ++keep_end;
    }
  }
  delayed_.erase(keep_end, delayed_.end());
  // Removing elements from the middle can break the heap order that PushDelayed and PopDelayed
  // depend on, so it is rebuilt.
  std::make_heap(delayed_.begin(), delayed_.end(), LeavesAfter);
}

void MessageQueue::Dispatch(Message* pmsg) {
  RTC_TRACE_EVENT2("rtcore", "MessageQueue::Dispatch", "src_file_and_line",
                   pmsg->posted_from.file_and_line(), "src_func",
                   pmsg->posted_from.function_name());
  const int64_t start = MonotonicMillis();
  // Runs without the queue lock, so the handler may post or clear. *pmsg must outlive the call,
  // because the slow-dispatch line reads it afterwards.
  pmsg->phandler->OnMessage(pmsg);
  const int64_t elapsed = MonotonicMillis() - start;
  if (elapsed >= kSlowDispatchLoggingThresholdMs) {
    RTC_LOG(kLogInfo) << "Message took " << elapsed
                      << "ms to dispatch. Posted from: " << pmsg->posted_from.ToString()
                      << " msg_id " << pmsg->message_id << " gCheckPerformance "
                      << (gCheckPerformance ? 1 : 0);
  }
}

// Hook for subclasses with synchronous sends; Get calls it at the start of each pass, before
// looking at the FIFO.
void MessageQueue::ServeSends() {}

// Returning false leaves the output untouched and makes Get skip the stamp comparison.
bool MessageQueue::FirstPendingSendRef(int32_t*) { return false; }

// An overdue top entry counts as 0. The peek slot is not considered, and a cancelled entry still
// in the heap counts like a live one.
int MessageQueue::TimeToNextMessage() {
  ScopedCriticalSection lock(&crit_);
  if (!msgq_.empty()) return 0;
  if (delayed_.empty()) return -1;
  const int32_t delay = static_cast<int32_t>(static_cast<uint32_t>(delayed_.front().run_time_ms) -
                                             static_cast<uint32_t>(MonotonicMillis()));
  return delay < 0 ? 0 : delay;
}

// Leaves out the peeked message and delayed ones not yet moved to the FIFO.
size_t MessageQueue::ReadyCountForTesting() {
  ScopedCriticalSection lock(&crit_);
  return msgq_.size();
}

}  // namespace rtc
