/*
 * Maps descriptors to epoll registrations and turns fetched readiness into read and write
 * callbacks. Records move between a map of registered descriptors and a stack of spares, so
 * removing one descriptor and adding another can hand out the same record again. A generation
 * number, raised on every registration and packed into the kernel's event data, tells such
 * successors apart. Create must come before any registration; then Wait fills the event buffer and
 * ProcessEvents, given its result, walks that same buffer.
 */
#include "common/rtcore/rtc_base/kqueue_module.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "common/rtcore/rtc_base/logging.h"

namespace rtc {
namespace {

// Descriptors above this are reported (registration still proceeds).
constexpr int kHighDescriptorWarning = 1024;
// The wait line is logged on the first wait and every this many after it.
constexpr uint32_t kWaitLogPeriod = 4096;

// Error and hang-up bits are not set here because epoll reports them unasked; a zero mask yields
// no events.
uint32_t EpollEventsFor(int mask) {
  uint32_t events = 0;
  if (mask & kKqueueRead) events |= EPOLLIN;
  if (mask & kKqueueWrite) events |= EPOLLOUT;
  return events;
}

}  // namespace

kQueueModule::kQueueModule() { RTC_LOG(kLogVerbose) << "kQueueModule create..."; }

kQueueModule::~kQueueModule() {
  Destroy();
  RTC_LOG(kLogVerbose) << "kQueueModule destroy...";
}

int kQueueModule::Create(kQueueModuleEvent* handler, int capacity) {
  if (epoll_fd_ >= 0) return kKqueueErrInvalid;
  const int fd = epoll_create1(EPOLL_CLOEXEC);
  // Descriptor 0 counts as invalid throughout this class, so an epoll instance that lands on it is
  // closed and refused.
  if (fd <= 0) {
    if (fd == 0) close(fd);
    return kKqueueErrCreate;
  }
  epoll_fd_ = fd;
  handler_ = handler;
  // The lower bound of 2 keeps capacity_ / 2 at 1 or more, so a refill in InternalAdd yields at
  // least one record while below the limit.
  capacity_ = std::max(2, std::min(capacity, kKqueueMaxHandles));
  for (int i = 0; i < capacity_; ++i) spare_.push_back(std::make_unique<KqueueHandle>());
  closed_ = false;
  return kKqueueOk;
}

// Packs generation and descriptor into the event data: generation 3 with descriptor 7 gives
// 0x0000000300000007. ProcessEvents splits it again. Returns epoll_ctl's result, leaving errno for
// the caller.
int kQueueModule::Control(int op, KqueueHandle* handle, int mask) {
  epoll_event event{};
  event.events = EpollEventsFor(mask);
  // The registration's generation rides along, so that an event fetched for a descriptor
  // that a handler then closed and registered anew is not taken for the new one.
  event.data.u64 =
      (static_cast<uint64_t>(handle->generation) << 32) | static_cast<uint32_t>(handle->fd);
  return epoll_ctl(epoll_fd_, op, handle->fd, &event);
}

int kQueueModule::Add(int fd, int mask, void* user) {
  if (fd <= 0 || epoll_fd_ < 0) {
    RTC_LOG_ERRNO(kLogWarning) << "Failed to add kqueue handle:" << fd << " type:" << mask;
    return kKqueueErrInvalid;
  }
  return InternalAdd(fd, mask, user);
}

int kQueueModule::InternalAdd(int fd, int mask, void* user) {
  const int registered = static_cast<int>(handles_.size());
  if (spare_.empty()) {
    if (registered >= kKqueueMaxHandles) return kKqueueErrCreate;
    // With capacity 4 and 4 registered, the batch is min(8188, 2) = 2. The first term keeps growth
    // from passing the handle limit.
    const int batch = std::min(kKqueueMaxHandles - registered, capacity_ / 2);
    for (int i = 0; i < batch; ++i) spare_.push_back(std::make_unique<KqueueHandle>());
  }
  if (fd > kHighDescriptorWarning) {
    RTC_LOG(kLogWarning) << "kqueue alloc handle over 1024:" << fd
                         << "  event_count:" << registered;
  }
  // The record stays owned by the spare stack until the kernel has accepted it, so the early
  // return on failure has nothing to give back.
  KqueueHandle* handle = spare_.back().get();
  handle->fd = fd;
  handle->in_epoll = false;
  ++handle->generation;
  // An empty mask creates a record without touching epoll; a later Update with a non-empty mask
  // then issues the kernel add.
  if (mask != 0) {
    if (Control(EPOLL_CTL_ADD, handle, mask) != 0) {
      RTC_LOG(kLogWarning) << "kqueue Failed to kevent InternalAdd handle:" << fd
                           << " errcode:" << errno;
      handle->fd = -1;
      return kKqueueErrKernel;
    }
    handle->in_epoll = true;
  }
  handle->requested = mask;
  handle->registered = mask;
  handle->data = 0;
  handle->error_pending = false;
  handle->user = user;
  std::unique_ptr<KqueueHandle> owned = std::move(spare_.back());
  spare_.pop_back();
  // An existing record for the descriptor is kept, as a second add of a kqueue filter would.
  handles_.emplace(fd, std::move(owned));
  return kKqueueOk;
}

int kQueueModule::Update(int fd, int mask, void* user) {
  if (fd <= 0 || epoll_fd_ < 0) {
    RTC_LOG_ERRNO(kLogWarning) << "Failed to update kqueue handle:" << fd << " type:" << mask;
    return kKqueueErrInvalid;
  }
  auto it = handles_.find(fd);
  if (it == handles_.end()) return InternalAdd(fd, mask, user);
  KqueueHandle* handle = it->second.get();
  // An unchanged mask costs no system call. Otherwise the kernel operation follows from the old
  // and new state: delete for an empty mask, modify if already in epoll, add if not.
  if (mask != handle->requested) {
    int rc = 0;
    if (mask == 0) {
      rc = epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      if (rc == 0) handle->in_epoll = false;
    } else if (handle->in_epoll) {
      rc = Control(EPOLL_CTL_MOD, handle, mask);
    } else {
      rc = Control(EPOLL_CTL_ADD, handle, mask);
      if (rc == 0) handle->in_epoll = true;
    }
    // Leaves the record's masks as they were, so a repeated call with the same mask tries the
    // kernel again.
    if (rc != 0) return kKqueueErrUpdate;
    handle->requested = mask;
    handle->registered |= mask;
  }
  if (user != nullptr) handle->user = user;
  return kKqueueOk;
}

int kQueueModule::Remove(int fd) {
  auto it = handles_.find(fd);
  if (it == handles_.end()) return kKqueueErrInvalid;
  // Ownership leaves the map first, yet fd is cleared only after InternalRemove has used it. The
  // record then goes to the top of the spare stack instead of being freed, so a handler that
  // removes its own descriptor still holds a valid pointer.
  std::unique_ptr<KqueueHandle> handle = std::move(it->second);
  handles_.erase(it);
  const int rc = InternalRemove(handle.get());
  handle->fd = -1;
  handle->user = nullptr;
  spare_.push_back(std::move(handle));
  return rc;
}

int kQueueModule::InternalRemove(KqueueHandle* handle) {
  if (!handle->in_epoll) return kKqueueOk;
  handle->in_epoll = false;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, handle->fd, nullptr) == 0) return kKqueueOk;
  // Closing a descriptor takes it off epoll by itself.
  if (errno == ENOENT || errno == EBADF) return kKqueueOk;
  RTC_LOG(kLogWarning) << "Failed to InternalRemove kqueue handle:" << handle->fd
                       << " rc:" << errno;
  return kKqueueErrKernel;
}

int kQueueModule::Wait(uint32_t timeout_ms) {
  // Kept at 1 or more because epoll_wait rejects a non-positive event count, even when nothing is
  // registered.
  const int max_events =
      std::max(1, std::min(static_cast<int>(handles_.size()), kKqueueMaxHandles));
  if (events_.size() < static_cast<size_t>(max_events)) events_.resize(max_events);
  const int timeout =
      timeout_ms > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(timeout_ms);
  const int rc = epoll_wait(epoll_fd_, events_.data(), max_events, timeout);
  if (wait_count_++ % kWaitLogPeriod == 0) {
    // Logging may overwrite errno, which the caller needs when the wait returned -1.
    const int saved_errno = errno;
    const uint32_t flags = rc > 0 ? events_[0].events : 0;
    const int filter = rc > 0 ? ((flags & EPOLLIN)    ? kKqueueRead
                                 : (flags & EPOLLOUT) ? kKqueueWrite
                                                      : 0)
                              : 0;
    RTC_LOG(kLogInfo) << "kqueue handle obj:" << static_cast<const void*>(this)
                      << " count:" << handles_.size() << " rc:" << rc << " flag:" << flags
                      << " filter:" << filter << " handle:" << epoll_fd_;
    errno = saved_errno;
  }
  return rc;
}

void kQueueModule::ProcessEvents(int count) {
  for (int i = 0; i < count && i < static_cast<int>(events_.size()); ++i) {
    const int fd = static_cast<int>(static_cast<uint32_t>(events_[i].data.u64));
    const uint32_t event_generation = static_cast<uint32_t>(events_[i].data.u64 >> 32);
    const uint32_t events = events_[i].events;
    // Looked up afresh for every event, since callbacks earlier in the batch can change the map.
    auto it = handles_.find(fd);
    if (it == handles_.end()) continue;  // removed by an earlier event of this batch
    KqueueHandle* handle = it->second.get();
    if (handle->generation != event_generation) continue;  // closed and registered anew
    // For a read-only registration, a bare EPOLLHUP becomes readable but not writable: errors are
    // delivered only in the directions asked for.
    const bool error = (events & (EPOLLERR | EPOLLHUP)) != 0;
    const bool readable =
        (events & (EPOLLIN | EPOLLPRI)) != 0 || (error && (handle->requested & kKqueueRead));
    const bool writable = (events & EPOLLOUT) != 0 || (error && (handle->requested & kKqueueWrite));
    if (!readable && !writable) continue;
    handle->error_pending = error;
    handle->data = 0;
    // Saved before the callback, because a remove and add inside it may reuse this very record
    // with a higher generation.
    const uint32_t generation = handle->generation;
    if (readable) handler_->OnReadEvent(handle);
    if (!writable) continue;
    // The read handler may have closed the descriptor, or registered a new one under the
    // same number (which may even reuse this record): that one's readiness is unknown.
    it = handles_.find(fd);
    // The pointer is compared before the generation is read, so only a record still in the map is
    // examined.
    if (it == handles_.end() || it->second.get() != handle || handle->generation != generation) {
      continue;
    }
    // The read handler may also have dropped write interest through Update, in which case the
    // fetched writability is no longer wanted.
    if (!(handle->requested & kKqueueWrite)) continue;
    handle->error_pending = error;
    handler_->OnWriteEvent(handle);
  }
}

void kQueueModule::Destroy() {
  // closed_ starts out true, so destroying a module that was never created, or destroying twice,
  // does nothing.
  if (closed_) return;
  closed_ = true;
  if (!handles_.empty()) {
    RTC_LOG(kLogWarning) << "kqueue free event count:" << handles_.size();
  }
  // Records are taken off epoll before the epoll descriptor closes, as InternalRemove still needs
  // it.
  for (auto& entry : handles_) InternalRemove(entry.second.get());
  handles_.clear();
  spare_.clear();
  close(epoll_fd_);
  epoll_fd_ = -1;
}

}  // namespace rtc
