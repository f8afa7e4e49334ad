// The socket server every Thread owns by default. Its main job is the wait of the message
// loop: Wait blocks until a registered descriptor is ready, the time runs out, or WakeUp is
// called from another thread (through a self-pipe; any number of wake-ups before a wait cost
// one byte and end one wait). It keeps the dispatchers (objects with a descriptor and the
// events they want), registers their descriptors with the epoll-based module, and turns
// readiness into dispatcher events. It also makes physical sockets and can route POSIX
// signals into the loop.
//
// Wait runs on the owning thread; WakeUp, Add, Remove and Update may come from any thread.
#ifndef COMMON_RTCORE_RTC_BASE_PHYSICAL_SOCKET_SERVER_H_
#define COMMON_RTCORE_RTC_BASE_PHYSICAL_SOCKET_SERVER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/kqueue_module.h"
#include "common/rtcore/rtc_base/socket_server.h"

namespace rtc {

// Dispatcher event bits.
enum DispatcherEvent : uint32_t {
  DE_READ = 0x0001,
  DE_WRITE = 0x0002,
  DE_CONNECT = 0x0004,
  DE_CLOSE = 0x0008,
  DE_ACCEPT = 0x0010,
};

// Module mask of a set of event bits: read for read or accept, write for write or connect.
int KqueueMaskOf(uint32_t events);

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual uint32_t RequestedEvents() = 0;
  virtual void PrepareEvent(uint32_t ff) = 0;
  virtual void HandleEvent(uint32_t ff, int err) = 0;
  virtual int Descriptor() = 0;
  virtual bool PeerClosed() = 0;
};

class PhysicalSocketServer;
class PosixSignalDispatcher;
class Signaler;

// Routes the module's events to the dispatchers of its server.
// The records carry the dispatchers, so it needs nothing of the server itself.
class kQueueEventImpl : public kQueueModuleEvent {
 public:
  void OnReadEvent(KqueueHandle* handle) override;
  void OnWriteEvent(KqueueHandle* handle) override;
  void OnErrorEvent(KqueueHandle* handle) override;
};

using SignalHandler = void (*)(int signal_number);

class PhysicalSocketServer : public SocketServer {
 public:
  // Module capacity: records made up front (more are made in batches of half).
  static constexpr int kKqueueCapacity = 128;

  PhysicalSocketServer();
  ~PhysicalSocketServer() override;

  std::unique_ptr<Socket> CreateSocket(int type) override;
  std::unique_ptr<Socket> CreateSocket(int family, int type) override;
  std::unique_ptr<AsyncSocket> CreateNonBlockingSocket(int type) override;
  std::unique_ptr<AsyncSocket> CreateNonBlockingSocket(int family, int type) override;
  // A non-blocking socket over an existing descriptor (taken over).
  std::unique_ptr<AsyncSocket> AdoptSocket(int fd);

  void AttachQueue(MessageQueue*) override {}
  bool Wait(int cms, bool process_io) override;
  void WakeUp() override;

  void Add(Dispatcher* dispatcher);
  void Remove(Dispatcher* dispatcher);
  void Update(Dispatcher* dispatcher);

  // SIG_DFL or SIG_IGN restore the action; any other handler runs on the thread that
  // waits on this server, after the signal arrived.
  bool SetSignalHandler(int signum, SignalHandler handler);

  // Readiness handling shared by both wait paths.
  static void ProcessEvents(Dispatcher* dispatcher, bool readable, bool writable, bool check_error);

  bool HasSignalDispatcherForTesting();
  // Bytes waiting in the wake-up pipe.
  int PendingWakeupBytesForTesting();
  kQueueModule* ModuleForTesting() { return &kqueue_; }

 private:
  friend class Signaler;

  bool WaitKqueue(int cms);
  bool WaitPoll(int cms, Dispatcher* dispatcher);

  kQueueEventImpl kqueue_event_;
  kQueueModule kqueue_;
  std::set<Dispatcher*> dispatchers_;
  std::unique_ptr<PosixSignalDispatcher> signal_dispatcher_;
  std::unique_ptr<Signaler> signal_wakeup_;
  CriticalSection crit_;
  bool waiting_ = false;
};

// The platform factory through which the network transport may ask for a socket server of
// its own; there is none on this platform, and the caller goes on without one.
std::unique_ptr<SocketServer> CreateSocketsServer();

// A self-pipe that a dispatcher watches for reading: Signal writes one byte unless one is
// already pending; the next readiness reads it back.
class EventDispatcher : public Dispatcher {
 public:
  explicit EventDispatcher(PhysicalSocketServer* ss);
  ~EventDispatcher() override;

  virtual void Signal();

  uint32_t RequestedEvents() override;
  void PrepareEvent(uint32_t ff) override;
  void HandleEvent(uint32_t ff, int err) override;
  int Descriptor() override;
  bool PeerClosed() override;

 private:
  PhysicalSocketServer* const ss_;
  int afd_[2] = {-1, -1};
  bool fSignaled_ = false;
  CriticalSection crit_;
};

// The server's wake-up: its event clears the server's wait flag.
class Signaler : public EventDispatcher {
 public:
  Signaler(PhysicalSocketServer* ss, bool* pf) : EventDispatcher(ss), pf_(pf) {}
  void Notify() { Signal(); }
  void HandleEvent(uint32_t ff, int err) override;

 private:
  bool* const pf_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_PHYSICAL_SOCKET_SERVER_H_
