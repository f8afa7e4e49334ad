/*
 * Turns descriptor readiness into dispatcher calls. A wait gets ready records from the kqueue
 * module, or polls just the wake-up pipe, and ProcessEvents maps them to DE_ bits and calls
 * PrepareEvent, then HandleEvent. Wake-ups and POSIX signals take the same path, as bytes in pipes
 * whose read ends belong to dispatchers. The I/O wait holds crit_ while it delivers, so a handler
 * calling Add, Remove or Update takes that lock again on the same thread. A wait goes on until its
 * time runs out, it fails, or the Signaler's event clears waiting_.
 */
#include "common/rtcore/rtc_base/physical_socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/physical_socket.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace rtc {

// Signals 0..127 can be routed into the loop.
constexpr int kNumPosixSignals = 128;

// One pipe per process that the signal routine writes to, and one received flag per signal.
class SignalPipe {
 public:
  static SignalPipe* Instance() {
    static SignalPipe* const instance = new SignalPipe;  // never destroyed: signal context
    return instance;
  }

  int read_fd() const { return afd_[0]; }
  // Reads and clears in one step, so a signal arriving just afterwards keeps its flag for the next
  // pass. Repeats of one signal before this call collapse into a single true.
  bool TakeReceived(int signum) { return received_[signum].exchange(false); }

  // Runs in signal context, so it does no more than set an atomic flag and write one byte; the
  // handler itself runs later, from PosixSignalDispatcher::HandleEvent.
  static void OnPosixSignalReceived(int signum) {
    if (signum < 0 || signum >= kNumPosixSignals) return;
    // A failed write to a full pipe would otherwise change errno under the interrupted code.
    const int saved_errno = errno;
    SignalPipe* pipe_ = Instance();
    // The flag goes first: the waiting thread may wake as soon as the byte is written, and must
    // then find the flag set.
    pipe_->received_[signum].store(true);
    const uint8_t b = 0;
    const ssize_t ret = write(pipe_->afd_[1], &b, sizeof(b));
    (void)ret;  // a full pipe already guarantees a wake-up
    errno = saved_errno;
  }

 private:
  SignalPipe() {
    for (auto& flag : received_) flag.store(false);
    if (pipe(afd_) < 0) {
      RTC_LOG_ERRNO(kLogError) << "pipe failed";
      return;
    }
    // Neither end may block: a blocking write on a full pipe would hang the thread that the signal
    // interrupted.
    if (fcntl(afd_[0], F_SETFL, O_NONBLOCK) < 0) {
      RTC_LOG_ERRNO(kLogWarning) << "fcntl #1 failed";
    }
    if (fcntl(afd_[1], F_SETFL, O_NONBLOCK) < 0) {
      RTC_LOG_ERRNO(kLogWarning) << "fcntl #2 failed";
    }
  }

  int afd_[2] = {-1, -1};
  std::atomic<bool> received_[kNumPosixSignals];
};

class PosixSignalDispatcher : public Dispatcher {
 public:
  explicit PosixSignalDispatcher(PhysicalSocketServer* owner) : owner_(owner) { owner_->Add(this); }
  ~PosixSignalDispatcher() override { owner_->Remove(this); }

  uint32_t RequestedEvents() override { return DE_READ; }

  // Reads before HandleEvent scans the flags, so a signal that comes in between leaves its byte
  // for another pass. With 40 bytes queued it takes three reads (16, 16 and 8); the later passes
  // may well find no flag set.
  void PrepareEvent(uint32_t) override {
    char b[16];
    const ssize_t ret = read(Descriptor(), b, sizeof(b));
    if (ret < 0) {
      RTC_LOG_ERRNO(kLogWarning) << "Error in read()";
    } else if (ret == 0) {
      RTC_LOG(kLogWarning) << "Should have read at least one byte";
    }
  }

  void HandleEvent(uint32_t, int) override {
    // The bytes carry no signal number, so each flag has to be checked. Handlers run in order of
    // signal number, not of arrival.
    for (int signum = 0; signum < kNumPosixSignals; ++signum) {
      if (!SignalPipe::Instance()->TakeReceived(signum)) continue;
      auto it = handlers_.find(signum);
      if (it == handlers_.end()) {
        RTC_LOG(kLogInfo) << "Received signal with no handler: " << signum;
      } else {
        (*it->second)(signum);
      }
    }
  }

  int Descriptor() override { return SignalPipe::Instance()->read_fd(); }
  bool PeerClosed() override { return false; }

  void SetHandler(int signum, SignalHandler handler) { handlers_[signum] = handler; }
  void ClearHandler(int signum) { handlers_.erase(signum); }
  bool HasHandlers() const { return !handlers_.empty(); }

 private:
  PhysicalSocketServer* const owner_;
  std::map<int, SignalHandler> handlers_;
};

std::unique_ptr<SocketServer> CreateSocketsServer() { return nullptr; }

// DE_CLOSE has no mask bit, since a close is found out from readiness rather than asked for. For
// example DE_READ | DE_CONNECT (0x0005) gives both mask bits, and 0 gives an empty mask.
int KqueueMaskOf(uint32_t events) {
  int mask = 0;
  if (events & (DE_READ | DE_ACCEPT)) mask |= kKqueueRead;
  if (events & (DE_WRITE | DE_CONNECT)) mask |= kKqueueWrite;
  return mask;
}

void kQueueEventImpl::OnReadEvent(KqueueHandle* handle) {
  // The cast relies on Add and Update having passed a Dispatcher pointer. A SocketDispatcher has
  // two bases, so a pointer to its other base stored there would come back wrong.
  PhysicalSocketServer::ProcessEvents(static_cast<Dispatcher*>(handle->user), true, false,
                                      handle->error_pending);
}

void kQueueEventImpl::OnWriteEvent(KqueueHandle* handle) {
  PhysicalSocketServer::ProcessEvents(static_cast<Dispatcher*>(handle->user), false, true,
                                      handle->error_pending);
}

void kQueueEventImpl::OnErrorEvent(KqueueHandle* handle) {
  // Consumes the pending error; the module drops the descriptor after this.
  int error = 0;
  socklen_t len = sizeof(error);
  getsockopt(handle->fd, SOL_SOCKET, SO_ERROR, &error, &len);
}

EventDispatcher::EventDispatcher(PhysicalSocketServer* ss) : ss_(ss) {
  if (pipe2(afd_, O_CLOEXEC) < 0) RTC_LOG(kLogError) << "pipe failed";
  // Comes after the pipe is made, because Add asks for Descriptor() at once and registers nothing
  // when it is -1.
  ss_->Add(this);
}

EventDispatcher::~EventDispatcher() {
  // Must precede the closes: the module has to drop the descriptor while its number still means
  // this pipe and can't have been reused.
  ss_->Remove(this);
  if (afd_[0] >= 0) close(afd_[0]);
  if (afd_[1] >= 0) close(afd_[1]);
}

// The flag and the byte change together under the lock, so the pipe holds at most one byte and
// this write does not block. If the write fails the flag stays false and the next call tries
// again.
void EventDispatcher::Signal() {
  ScopedCriticalSection lock(&crit_);
  if (fSignaled_) return;
  const uint8_t b = 0;
  if (write(afd_[1], &b, sizeof(b)) == 1) fSignaled_ = true;
}

uint32_t EventDispatcher::RequestedEvents() { return DE_READ; }

void EventDispatcher::PrepareEvent(uint32_t) {
  ScopedCriticalSection lock(&crit_);
  // The pipe is a blocking one, so reading without a pending byte would hang the loop.
  if (!fSignaled_) return;
  uint8_t b[4];
  const ssize_t ret = read(afd_[0], b, sizeof(b));
  (void)ret;
  // From here on a new Signal writes a fresh byte, so a wake-up that comes after this one was
  // taken still ends a later wait.
  fSignaled_ = false;
}

void EventDispatcher::HandleEvent(uint32_t, int) {}
int EventDispatcher::Descriptor() { return afd_[0]; }
bool EventDispatcher::PeerClosed() { return false; }

void Signaler::HandleEvent(uint32_t, int) { *pf_ = false; }

PhysicalSocketServer::PhysicalSocketServer() {
  // The module must exist before the Signaler, whose base constructor already registers its pipe
  // through Add.
  kqueue_.Create(&kqueue_event_, kKqueueCapacity);
  signal_wakeup_ = std::make_unique<Signaler>(this, &waiting_);
}

PhysicalSocketServer::~PhysicalSocketServer() {
  // Both dispatchers call Remove as they are destroyed, which needs the module and crit_. Left to
  // member destruction, crit_ would go first, as it is declared after them.
  signal_dispatcher_.reset();
  signal_wakeup_.reset();
  kqueue_.Destroy();
}

std::unique_ptr<Socket> PhysicalSocketServer::CreateSocket(int type) {
  return CreateSocket(AF_INET, type);
}

std::unique_ptr<Socket> PhysicalSocketServer::CreateSocket(int family, int type) {
  auto socket = std::make_unique<PhysicalSocket>(this);
  if (!socket->Create(family, type)) return nullptr;
  return socket;
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateNonBlockingSocket(int type) {
  return CreateNonBlockingSocket(AF_INET, type);
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::CreateNonBlockingSocket(int family, int type) {
  auto dispatcher = std::make_unique<SocketDispatcher>(this);
  if (!dispatcher->Create(family, type)) return nullptr;
  return dispatcher;
}

std::unique_ptr<AsyncSocket> PhysicalSocketServer::AdoptSocket(int fd) {
  auto dispatcher = std::make_unique<SocketDispatcher>(fd, this);
  if (!dispatcher->Initialize()) return nullptr;
  return dispatcher;
}

void PhysicalSocketServer::WakeUp() { signal_wakeup_->Notify(); }

void PhysicalSocketServer::Add(Dispatcher* dispatcher) {
  ScopedCriticalSection lock(&crit_);
  // A dispatcher whose descriptor is -1 still enters the set, but gets no module record; Update
  // and Remove skip the module for it as well.
  dispatchers_.insert(dispatcher);
  const int fd = dispatcher->Descriptor();
  if (fd == -1) return;
  const int rc = kqueue_.Add(fd, KqueueMaskOf(dispatcher->RequestedEvents()), dispatcher);
  if (rc != 0) {
    RTC_LOG(kLogError) << "Failed to kQueue Add fd:" << fd << " error code:" << rc
                       << " errno:" << errno;
  }
}

void PhysicalSocketServer::Remove(Dispatcher* dispatcher) {
  ScopedCriticalSection lock(&crit_);
  if (dispatchers_.erase(dispatcher) == 0) {
    RTC_LOG(kLogWarning) << "PhysicalSocketServer asked to remove a unknown dispatcher, "
                            "potentially from a duplicate call to Add.";
    return;
  }
  // Descriptor() must still return the registered number here, so an owner removes itself before
  // it closes or resets its descriptor.
  const int fd = dispatcher->Descriptor();
  if (fd != -1) kqueue_.Remove(fd);
}

void PhysicalSocketServer::Update(Dispatcher* dispatcher) {
  ScopedCriticalSection lock(&crit_);
  // An update for a dispatcher that is not in the set is ignored without a log line, unlike a
  // second Remove.
  if (dispatchers_.count(dispatcher) == 0) return;
  const int fd = dispatcher->Descriptor();
  if (fd == -1) return;
  if (kqueue_.Update(fd, KqueueMaskOf(dispatcher->RequestedEvents()), dispatcher) ==
      kKqueueErrInvalid) {
    RTC_LOG_ERRNO(kLogError) << "Failed to update kQueue event!";
  }
}

// Without process_io just the wake-up pipe is polled: ready sockets and routed signals stay
// pending until a wait that processes I/O.
bool PhysicalSocketServer::Wait(int cms, bool process_io) {
  if (process_io) return WaitKqueue(cms);
  return WaitPoll(cms, signal_wakeup_.get());
}

void PhysicalSocketServer::ProcessEvents(Dispatcher* dispatcher, bool readable, bool writable,
                                         bool check_error) {
  int error = 0;
  if (check_error) {
    socklen_t len = sizeof(error);
    // Reading SO_ERROR also clears it, so it is fetched once and handed on to HandleEvent. On a
    // descriptor that is not a socket, such as a pipe, the call fails and the error counts as 0.
    if (getsockopt(dispatcher->Descriptor(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
      error = 0;
    }
  }
  const uint32_t requested = dispatcher->RequestedEvents();
  uint32_t ff = 0;
  if (readable) {
    // Tested first so that a listening socket is not asked PeerClosed. For the others, end of
    // stream also shows up as readable, and PeerClosed tells it from data.
    if (requested & DE_ACCEPT) {
      ff |= DE_ACCEPT;
    } else if (error != 0 || dispatcher->PeerClosed()) {
      ff |= DE_CLOSE;
    } else {
      ff |= DE_READ;
    }
  }
  if (writable) {
    // A non-blocking connect reports its end as writable, whether it worked or not. With
    // ECONNREFUSED pending the result is DE_CLOSE with that error; with 0 it is DE_CONNECT.
    if (requested & DE_CONNECT) {
      ff |= error == 0 ? DE_CONNECT : DE_CLOSE;
    } else {
      ff |= DE_WRITE;
    }
  }
  if (ff != 0) {
    dispatcher->PrepareEvent(ff);
    dispatcher->HandleEvent(ff, error);
  }
}

bool PhysicalSocketServer::WaitKqueue(int cms) {
  int64_t stop = 0;
  if (cms != kForever) stop = MillisFromNow(cms);
  // A WakeUp made before this line is not lost: its byte is still in the pipe and clears the flag
  // in the first pass.
  waiting_ = true;
  do {
    const int n = kqueue_.Wait(static_cast<uint32_t>(cms));
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      RTC_LOG_ERRNO(kLogError) << " kqueue wait";
      return false;
    }
    {
      // Held for the whole batch, so a Remove from another thread waits until the delivery is over
      // and its dispatcher is not destroyed in the middle of it.
      ScopedCriticalSection lock(&crit_);
      kqueue_.ProcessEvents(n);
    }
    if (cms != kForever) {
      // The time left is taken from the fixed deadline, so events don't stretch the wait: with 100
      // ms asked and 30 ms used, the next pass waits 70.
      const int64_t left = stop - MonotonicMillis();
      if (left < 0) return true;
      cms = static_cast<int>(left);
    }
  } while (waiting_);
  return true;
}

bool PhysicalSocketServer::WaitPoll(int cms, Dispatcher* dispatcher) {
  int64_t stop = 0;
  if (cms != kForever) stop = MillisFromNow(cms);
  waiting_ = true;
  pollfd fds{};
  fds.fd = dispatcher->Descriptor();
  while (waiting_) {
    const uint32_t requested = dispatcher->RequestedEvents();
    fds.events = 0;
    if (requested & (DE_READ | DE_ACCEPT)) fds.events |= POLLIN;
    if (requested & (DE_WRITE | DE_CONNECT)) fds.events |= POLLOUT;
    fds.revents = 0;
    const int n = poll(&fds, 1, cms);
    if (n < 0) {
      // An interrupted poll is no failure; it falls through to the deadline check and goes round
      // with the time that is left.
      if (errno != EINTR) {
        RTC_LOG_ERRNO(kLogError) << "poll";
        return false;
      }
    } else if (n == 0) {
      return true;
    } else {
      ProcessEvents(dispatcher, (fds.revents & (POLLIN | POLLPRI)) != 0,
                    (fds.revents & POLLOUT) != 0, (fds.revents & (POLLERR | POLLHUP)) != 0);
    }
    if (cms != kForever) {
      const int64_t left = stop - MonotonicMillis();
      if (left < 0) return true;
      cms = static_cast<int>(left);
    }
  }
  return true;
}

bool PhysicalSocketServer::SetSignalHandler(int signum, SignalHandler handler) {
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  // Restarts many interrupted system calls, but on Linux poll and epoll_wait still return EINTR,
  // which both wait loops allow for.
  act.sa_flags = SA_RESTART;
  if (handler == SIG_DFL || handler == SIG_IGN) {
    act.sa_handler = handler;
    if (sigaction(signum, &act, nullptr) != 0) {
      RTC_LOG_ERRNO(kLogError) << "Couldn't set sigaction";
      return false;
    }
    if (signal_dispatcher_) {
      // Done after the action has changed, so the signal is no longer routed when its handler
      // goes. Removing the last handler also drops the dispatcher.
      signal_dispatcher_->ClearHandler(signum);
      if (!signal_dispatcher_->HasHandlers()) signal_dispatcher_.reset();
    }
    return true;
  }
  // Creating the dispatcher also builds the SignalPipe, through Add and Descriptor. That must
  // happen before sigaction, since the allocation and pipe setup don't belong in signal context;
  // the handler is stored first too, so an immediate signal finds it.
  if (!signal_dispatcher_) signal_dispatcher_ = std::make_unique<PosixSignalDispatcher>(this);
  signal_dispatcher_->SetHandler(signum, handler);
  act.sa_handler = &SignalPipe::OnPosixSignalReceived;
  if (sigaction(signum, &act, nullptr) != 0) {
    RTC_LOG_ERRNO(kLogError) << "Couldn't set sigaction";
    return false;
  }
  return true;
}

bool PhysicalSocketServer::HasSignalDispatcherForTesting() { return signal_dispatcher_ != nullptr; }

}  // namespace rtc

namespace rtc {

int PhysicalSocketServer::PendingWakeupBytesForTesting() {
  int bytes = 0;
  if (ioctl(signal_wakeup_->Descriptor(), FIONREAD, &bytes) != 0) return -1;
  return bytes;
}

}  // namespace rtc
