#include "common/rtcore/rtc_base/thread.h"

#include <errno.h>

#include <iterator>
#include <map>
#include <mutex>

#include "common/rtcore/rtc_base/checks.h"
#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/physical_socket_server.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "common/rtcore/rtc_base/trace_event.h"
#include "platform/system/thread_identity.h"

namespace rtc {
namespace {

// The calling OS thread's current Thread.
thread_local Thread* g_current_thread = nullptr;

// Running-thread registry: id -> name, for the log.
std::mutex& RunningMutex() {
  static std::mutex* const mutex = new std::mutex;  // never destroyed: threads outlive exit
  return *mutex;
}
std::map<int32_t, std::string>& RunningThreads() {
  static auto* const threads = new std::map<int32_t, std::string>;  // never destroyed
  return *threads;
}

// When the loop's waits keep failing, pause this long between attempts instead of spinning.
constexpr int64_t kFailedWaitBackoffMs = 10;

}  // namespace

ThreadDirectory* ThreadDirectory::Instance() {
  static ThreadDirectory* const instance = new ThreadDirectory;  // never destroyed
  return instance;
}

Thread* ThreadDirectory::CurrentThread() { return g_current_thread; }
void ThreadDirectory::SetCurrentThread(Thread* thread) { g_current_thread = thread; }

bool ThreadDirectory::IsMainThread() const {
  // The kernel gives the main thread the process id as its thread id, which stays right
  // even when the directory is first used on another thread.
  return platform::CurrentThreadId() == platform::CurrentProcessId();
}

void ThreadDirectory::AddRunningThread(int32_t id, const std::string& name) {
  RTC_LOG(kLogInfo) << "AddRunningThread:" << id;
  std::lock_guard<std::mutex> lock(RunningMutex());
  RunningThreads().emplace(id, name);
}

void ThreadDirectory::RemoveRunningThread(int32_t id) {
  RTC_LOG(kLogInfo) << "RemoveRunningThread:" << id;
  std::lock_guard<std::mutex> lock(RunningMutex());
  RunningThreads().erase(id);
}

std::string ThreadDirectory::RunningThreadName(int32_t id) {
  std::lock_guard<std::mutex> lock(RunningMutex());
  auto it = RunningThreads().find(id);
  return it == RunningThreads().end() ? std::string() : it->second;
}

Thread::Thread() : Thread(std::make_unique<PhysicalSocketServer>()) {}

Thread::Thread(std::unique_ptr<SocketServer> ss) : Thread(std::move(ss), true) {}

Thread::Thread(std::unique_ptr<SocketServer> ss, bool register_queue)
    : MessageQueue(std::move(ss), false), running_(true, false) {
  SetName("Thread", this);
  if (register_queue) RegisterOnce();
}

Thread::~Thread() {
  // Join skips the thread it runs on, so a loop destroying its own Thread would go on over the
  // freed object.
  RTC_DCHECK(!owned_ || !IsCurrent()) << "a thread is destroyed by its own loop";
  Quit();
  Join();
  TeardownOnce();
}

Thread* Thread::Current() {
  ThreadDirectory* directory = ThreadDirectory::Instance();
  Thread* thread = directory->CurrentThread();
  if (thread != nullptr || !directory->IsMainThread()) return thread;
  // The main thread is wrapped on demand, for the life of the process.
  static Thread* const main_thread = new Thread;  // never destroyed
  main_thread->WrapCurrent();
  return main_thread;
}

bool Thread::SetName(const std::string& name, const void* obj) {
  if (IsRunning()) return false;
  name_ = name;
  if (obj != nullptr) {
    char buf[16];
    FormatInto(buf, sizeof(buf), " 0x%p", obj);
    name_ += buf;
  }
  return true;
}

bool Thread::IsRunning() { return running_.Wait(0); }

bool Thread::Start() {
  if (!owned_ || IsRunning()) return false;
  Restart();
  ThreadDirectory::Instance();
  const int error = pthread_create(&thread_, nullptr, &Thread::PreRun, this);
  if (error != 0) {
    RTC_LOG(kLogError) << "Unable to create pthread, error " << error;
    return false;
  }
  running_.Set();
  return true;
}

void* Thread::PreRun(void* pv) {
  Thread* thread = static_cast<Thread*>(pv);
  ThreadDirectory* directory = ThreadDirectory::Instance();
  directory->SetCurrentThread(thread);
  const int32_t id = platform::CurrentThreadId();
  directory->AddRunningThread(id, thread->name_);
  platform::SetCurrentThreadName(thread->name_);
  thread->Run();
  directory->RemoveRunningThread(id);
  return nullptr;
}

void Thread::Run() { PumpMessages(kForever); }

void Thread::Stop() {
  Quit();
  Join();
}

void Thread::Join() {
  if (!IsRunning()) return;
  if (!owned_) return;  // a wrapped OS thread is not ours to join
  // Joining itself would never return; the loop ends once this handler is done.
  if (IsCurrent()) return;
  pthread_join(thread_, nullptr);
  running_.Reset();
}

bool Thread::WrapCurrent() {
  if (IsRunning()) return false;
  thread_ = pthread_self();
  owned_ = false;
  running_.Set();
  ThreadDirectory::Instance()->SetCurrentThread(this);
  return true;
}

void Thread::UnwrapCurrent() {
  ThreadDirectory* directory = ThreadDirectory::Instance();
  if (directory->CurrentThread() == this) directory->SetCurrentThread(nullptr);
  if (!owned_) running_.Reset();
}

bool Thread::PumpMessages(int cms) {
  const int64_t end = cms == kForever ? 0 : MillisFromNow(cms);
  int cms_next = cms;
  for (;;) {
    Message msg;
    if (Get(&msg, cms_next, true)) {
      Dispatch(&msg);
    } else {
      if (IsQuitting()) {
        // Sends queued before the stop flag was set would otherwise wait for a loop that
        // has ended.
        if (!HasPendingSends()) return false;
        ServeSends();
        continue;
      }
      // Nothing before the time ran out is normal; returning early means the server's wait
      // failed, and pausing keeps a broken server from spinning the loop.
      if (cms == kForever || end - MonotonicMillis() > 0) {
        Event pause(false, false);
        pause.Wait(static_cast<int32_t>(kFailedWaitBackoffMs));
      }
      // Without this a timed pump on an idle queue would never return.
      if (cms == kForever) continue;
    }
    if (cms != kForever) {
      const int64_t left = end - MonotonicMillis();
      if (left <= 0) return true;
      cms_next = static_cast<int>(left);
    }
  }
}

void Thread::Send(const Location& posted_from, MessageHandler* phandler, uint32_t id,
                  MessageData* pdata) {
  if (IsQuitting()) {
    delete pdata;  // the handler will not run to take it
    return;
  }
  Message msg;
  msg.posted_from = posted_from;
  msg.phandler = phandler;
  msg.message_id = id;
  msg.pdata = pdata;
  if (IsCurrent()) {
    phandler->OnMessage(&msg);
    return;
  }

  std::unique_ptr<AutoThread> auto_thread;
  Thread* current = Current();
  if (current == nullptr) {
    auto_thread = std::make_unique<AutoThread>();
    current = Current();
  }
  _SendState state;
  {
    std::unique_ptr<MessageData> refused;  // deleted after the unlock
    ScopedCriticalSection lock(&crit_);
    // Checked again under the lock: a loop that quits drains the sends queued before its
    // stop flag was set (see PumpMessages), and none may be queued after it.
    if (IsQuitting()) {
      refused.reset(pdata);
      return;
    }
    _SendMessage smsg;
    smsg.thread = current;
    smsg.msg = msg;
    smsg.state = &state;
    smsg.msg_ref = TakeMsgRef();
    sendlist_.push_back(smsg);
  }
  WakeUpSocketServer();

  bool waited = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.ready) break;
    }
    current->ServeSendsFrom(this);
    current->socketserver()->Wait(kForever, false);
    waited = true;
  }
  // The wait may have eaten a wake-up meant for a message posted to the caller.
  if (waited) current->socketserver()->WakeUp();
}

void Thread::Invoke(const Location& posted_from, MessageHandler* handler) {
  RTC_TRACE_EVENT2("rtcore", "Thread::Invoke", "src_file_and_line", posted_from.file_and_line(),
                   "src_func", posted_from.function_name());
  Send(posted_from, handler);
}

void _SendMessage::Release() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  state->ready = true;
  // Under the flag's lock: the sender cannot see it and leave before its server is woken.
  thread->socketserver()->WakeUp();
}

bool Thread::TakePendingSend(Thread* source, _SendMessage* out) {
  for (auto it = sendlist_.begin(); it != sendlist_.end(); ++it) {
    if (source != nullptr && it->thread != source) continue;
    // An older posted message goes first, except for the sends of a target the waiting
    // thread is blocked on: that message cannot run before the outer call returns.
    if (source == nullptr && !ready_messages().empty() &&
        static_cast<int32_t>(static_cast<uint32_t>(it->msg_ref) -
                             static_cast<uint32_t>(ready_messages().front().msg_ref)) > 0) {
      return false;
    }
    *out = *it;
    sendlist_.erase(it);
    return true;
  }
  return false;
}

void Thread::ServeSendsFrom(Thread* source) {
  crit_.Enter();
  _SendMessage smsg;
  while (TakePendingSend(source, &smsg)) {
    crit_.Leave();
    smsg.msg.phandler->OnMessage(&smsg.msg);
    crit_.Enter();
    smsg.Release();
  }
  crit_.Leave();
}

void Thread::ServeSends() { ServeSendsFrom(nullptr); }

bool Thread::FirstPendingSendRef(int32_t* ref) {
  ScopedCriticalSection lock(&crit_);
  if (sendlist_.empty()) return false;
  *ref = sendlist_.front().msg_ref;
  return true;
}

void Thread::Clear(MessageHandler* phandler, uint32_t id, MessageList* removed) {
  // Data is deleted, and senders released, once the lock is released (see MessageQueue::Clear).
  std::list<_SendMessage> released;
  MessageList doomed;
  {
    ScopedCriticalSection lock(&crit_);
    for (auto it = sendlist_.begin(); it != sendlist_.end();) {
      const auto next = std::next(it);
      if (it->msg.Match(phandler, id)) {
        if (removed != nullptr) removed->push_back(it->msg);
        released.splice(released.end(), sendlist_, it);
      }
      it = next;
    }
    MessageQueue::Clear(phandler, id, removed != nullptr ? removed : &doomed);
  }
  for (_SendMessage& smsg : released) {
    // Before the release: the data may refer to the waiting sender's stack.
    if (removed == nullptr) delete smsg.msg.pdata;
    smsg.Release();
  }
  for (Message& msg : doomed) delete msg.pdata;
}

bool Thread::HasPendingSends() {
  ScopedCriticalSection lock(&crit_);
  return !sendlist_.empty();
}

size_t Thread::PendingSendCountForTesting() {
  ScopedCriticalSection lock(&crit_);
  return sendlist_.size();
}

// Registered only once whole, and unregistered before the destructors below change its type:
// another thread's handler teardown calls every registered queue's virtual Clear.
AutoThread::AutoThread() : Thread(std::make_unique<PhysicalSocketServer>(), false) {
  RegisterOnce();
  if (ThreadDirectory::Instance()->CurrentThread() == nullptr) WrapCurrent();
}

AutoThread::~AutoThread() {
  Quit();
  Join();
  UnwrapCurrent();
  TeardownOnce();
}

}  // namespace rtc
