// Readiness registration for the socket server, with the interface of a kqueue wrapper but
// built on epoll: descriptors are registered for read and/or write readiness (level-
// triggered, so an event repeats while the condition holds), each with a record carrying the
// caller's object; Wait blocks with a millisecond time-out and ProcessEvents turns what the
// kernel returned into calls on the event handler.
//
// An error or hang-up condition counts as readiness of the requested directions; the record
// then has `error_pending` set so that the handler checks the descriptor's pending error (a
// refused connect or an end of file surfaces that way). A descriptor whose requested mask is
// empty is taken off epoll, which would otherwise report hang-ups on it forever.
//
// No lock of its own: the socket server calls it under its lock; events are processed on
// the waiting thread.
#ifndef COMMON_RTCORE_RTC_BASE_KQUEUE_MODULE_H_
#define COMMON_RTCORE_RTC_BASE_KQUEUE_MODULE_H_

#include <sys/epoll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace rtc {

// Requested-mask bits.
constexpr int kKqueueRead = 1;
constexpr int kKqueueWrite = 2;

// Results.
constexpr int kKqueueOk = 0;
constexpr int kKqueueErrInvalid = -1;  // bad descriptor, no epoll, not registered
constexpr int kKqueueErrCreate = -2;   // epoll creation failed, or the registration limit
constexpr int kKqueueErrKernel = -3;   // epoll_ctl failed on add or remove
constexpr int kKqueueErrUpdate = -4;   // epoll_ctl failed on update

// Most registered descriptors (and events returned by one wait).
constexpr int kKqueueMaxHandles = 8192;

struct KqueueHandle {
  int32_t fd = -1;
  int32_t requested = 0;   // what the caller asked for last
  int32_t registered = 0;  // every bit ever requested
  int32_t data = 0;        // kept for the handler: 0 (epoll reports no byte counts)
  bool in_epoll = false;
  bool error_pending = false;  // the delivered readiness came with EPOLLERR or EPOLLHUP
  uint32_t generation = 0;     // bumped by every registration of the record
  void* user = nullptr;
};

class kQueueModuleEvent {
 public:
  virtual ~kQueueModuleEvent() = default;
  virtual void OnReadEvent(KqueueHandle* handle) = 0;
  virtual void OnWriteEvent(KqueueHandle* handle) = 0;
  // A descriptor the kernel reported as failed; it is removed after this call.
  virtual void OnErrorEvent(KqueueHandle* handle) = 0;
};

class kQueueModule {
 public:
  kQueueModule();
  virtual ~kQueueModule();

  kQueueModule(const kQueueModule&) = delete;
  kQueueModule& operator=(const kQueueModule&) = delete;

  int Create(kQueueModuleEvent* handler, int capacity);
  int Add(int fd, int mask, void* user);
  int Update(int fd, int mask, void* user);
  int Remove(int fd);
  // epoll_wait result: events ready, 0 on time-out, -1 with errno on failure. A time of
  // 0xFFFFFFFF (or anything beyond INT_MAX) waits without limit.
  int Wait(uint32_t timeout_ms);
  void ProcessEvents(int count);
  void Destroy();

  int RegisteredCountForTesting() const { return static_cast<int>(handles_.size()); }
  int SpareCountForTesting() const { return static_cast<int>(spare_.size()); }
  uint32_t WaitCountForTesting() const { return wait_count_; }

 private:
  int InternalAdd(int fd, int mask, void* user);
  int InternalRemove(KqueueHandle* handle);
  int Control(int op, KqueueHandle* handle, int mask);

  bool closed_ = true;
  int epoll_fd_ = -1;
  int capacity_ = 0;
  std::map<int, std::unique_ptr<KqueueHandle>> handles_;
  std::vector<std::unique_ptr<KqueueHandle>> spare_;
  std::vector<epoll_event> events_;
  kQueueModuleEvent* handler_ = nullptr;
  uint32_t wait_count_ = 0;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_KQUEUE_MODULE_H_
