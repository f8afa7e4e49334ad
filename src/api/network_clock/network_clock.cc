/*
 * Keeps a pool of time-server associations running on one worker thread and picks the offset that
 * corrects the local clock. Server names pass from the create calls through the task queue to
 * ResolveAndCreate, which fills the pool and enables it; Run then alternates between tasks, due
 * queries and replies. A caller whose change needs prompt attention updates the state under mutex_
 * and then writes to the eventfd, which ends the worker's poll. The worker gives up the lock while
 * it runs a task or waits in poll. Reading the offset is not passive: Select reorders the pool and
 * can drop associations from it.
 */
#include "api/network_clock/network_clock.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "logging/log_printf.h"
#include "platform/system/application_state.h"
#include "platform/system/paths.h"

namespace {

constexpr char kTag[] = "NetworkClock";
constexpr char kLogFile[] = "NetworkClock";
constexpr char kHostsFile[] = "ntp.hosts";
constexpr size_t kMaxTrusted = 8;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The server list of the "ntp.hosts" file, or nothing when there is no such file. Only a
// regular file counts: a pipe would block the worker, and with it the clock's destruction.
bool ReadHostsFile(std::vector<std::string>* servers) {
  FILE* file = platform::OpenRegularFile(platform::ApplicationDirectory() + "/" + kHostsFile);
  // The caller's list is cleared only once the file is open: a missing file leaves it as it was,
  // while an empty file leaves no servers at all.
  if (!file) return false;
  servers->clear();
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) >= 0) {
    // getline keeps the newline, so "abc\n" has length 4 and three characters are stored; a last
    // line without a newline is stored whole.
    servers->emplace_back(line, length > 0 && line[length - 1] == '\n' ? length - 1 : length);
  }
  free(line);
  fclose(file);
  return true;
}

// Every address of a host name as numeric text.
void ResolveAll(const std::string& name, std::set<std::string>* addresses) {
  addrinfo hints{};
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // A name that does not resolve adds nothing, and the remaining names are still tried.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0) return;
  for (addrinfo* entry = result; entry; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      addresses->insert(text);
    }
  }
  freeaddrinfo(result);
}

}  // namespace

NetworkClock& NetworkClock::sharedNetworkClock() {
  // The initializer of a function-local static runs once even when several threads arrive
  // together, so the servers are queued a single time.
  static NetworkClock* const clock = [] {
    static NetworkClock shared;
    shared.createAssociations();
    return &shared;
  }();
  return *clock;
}

double NetworkClock::getNowTime() { return getCurrentNowTime() * 1000.0; }

std::vector<std::string> NetworkClock::ConfiguredServers() {
  std::vector<std::string> servers;
  const char* setting = getenv("MORVO_NTP_HOSTS");
  if (!setting) return servers;
  std::string text = setting;
  // With commas turned into spaces, the stream extraction splits on both and yields no empty
  // names: "a,,b" gives "a" and "b".
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream names(text);
  std::string name;
  while (names >> name) servers.push_back(name);
  return servers;
}

// The eventfd comes before the observers because their callbacks may write to it, and the worker
// starts last, when the state it reads is set up.
NetworkClock::NetworkClock(uint16_t port) : port_(port) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  resign_observer_ = platform::AddApplicationObserver(platform::ApplicationEvent::kWillResignActive,
                                                      [this] { snoozeAssociations(); });
  active_observer_ = platform::AddApplicationObserver(platform::ApplicationEvent::kDidBecomeActive,
                                                      [this] { enableAssociations(); });
  worker_ = std::thread([this] { Run(); });
}

// The observers go first since their callbacks hold `this`. A task already running is finished
// before the join returns, so a slow name lookup delays destruction; tasks still queued are not
// run.
NetworkClock::~NetworkClock() {
  platform::RemoveApplicationObserver(resign_observer_);
  platform::RemoveApplicationObserver(active_observer_);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  Wake();
  worker_.join();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void NetworkClock::Wake() {
  // The eventfd adds this up in a counter that stays readable until read, so a wake sent before
  // the worker reaches poll is not lost.
  const uint64_t one = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof(one)) < 0) {
    // The counter is saturated: the worker is being woken anyway.
  }
}

void NetworkClock::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    tasks_.push_back(std::move(task));
  }
  Wake();
}

void NetworkClock::createAssociations() { createAssociationsWithServers(ConfiguredServers()); }

void NetworkClock::createAssociationsWithServers(const std::vector<std::string>& servers) {
  Post([this, servers] { ResolveAndCreate(servers); });
}

// Runs as a worker task without the lock, because name lookup can block. The set merges names that
// lead to the same address; a later call adds to the pool and does not replace it.
void NetworkClock::ResolveAndCreate(std::vector<std::string> servers) {
  ReadHostsFile(&servers);
  std::set<std::string> addresses;
  for (const std::string& name : servers) {
    // The first character decides, so an indented name is skipped like a comment.
    if (name.empty() || name[0] == ' ' || name[0] == '#') continue;
    ResolveAll(name, &addresses);
  }
  std::vector<std::unique_ptr<NetAssociation>> created;
  for (const std::string& address : addresses) {
    created.push_back(std::make_unique<NetAssociation>(address, port_));
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (auto& association : created) pool_.push_back(std::move(association));
  }
  // This takes mutex_ itself, which is not recursive, so the block above must have released it.
  enableAssociations();
}

void NetworkClock::enableAssociations() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const int64_t now = NowUs();
    // Finished associations stay quiet: nothing reads them any more.
    for (auto& association : pool_) {
      if (!association->finished()) association->enable(now);
    }
  }
  // The worker may be in a poll without timeout, entered when nothing was scheduled; waking it
  // makes it see the new times.
  Wake();
}

void NetworkClock::snoozeAssociations() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& association : pool_) association->snooze();
}

void NetworkClock::finishAssociations() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (auto& association : pool_) association->finish();
}

size_t NetworkClock::AssociationCount() {
  std::lock_guard<std::mutex> hold(mutex_);
  return pool_.size();
}

// `visit` must not call a method of this clock that takes the lock, as that would deadlock.
void NetworkClock::ForEachAssociation(const std::function<void(const NetAssociation&)>& visit) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& association : pool_) visit(*association);
}

void NetworkClock::QueryNowForTesting() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const int64_t now = NowUs();
    for (auto& association : pool_) {
      if (association->next_query_us() != kNeverUs) association->queryTimeServer(now);
    }
  }
  Wake();
}

void NetworkClock::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stop_) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task takes the lock itself, so it must be free here; `continue` then checks stop_ and
      // the queue again before any waiting.
      hold.unlock();
      task();
      hold.lock();
      continue;
    }
    const int64_t now = NowUs();
    int64_t next = kNeverUs;
    // Slot 0 is the wake descriptor, so sockets start at index 1 in the loop below.
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
    for (auto& association : pool_) {
      // The query comes first because it reschedules the association, and `next` must count the
      // new time.
      if (association->next_query_us() <= now) association->queryTimeServer(now);
      next = std::min(next, association->next_query_us());
      if (association->fd() >= 0) fds.push_back({association->fd(), POLLIN, 0});
    }
    // Rounded up so that poll does not end just before the due time: 2500400 us gives 2501 ms. The
    // cap of one minute keeps the value within int; waking early only repeats the loop.
    const int timeout_ms =
        next == kNeverUs ? -1 : static_cast<int>(std::min<int64_t>((next - now) / 1000 + 1, 60000));
    hold.unlock();
    poll(fds.data(), fds.size(), timeout_ms);
    hold.lock();
    uint64_t count = 0;
    // One read resets the counter, so several wakes cost one pass.
    if ((fds[0].revents & POLLIN) && read(wake_fd_, &count, sizeof(count)) < 0) {
      // Nothing to drain.
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      // An error (an unreachable server's ICMP answer) is read off too, or poll would report
      // it again at once and the loop would spin.
      if (fds[i].revents & (POLLIN | POLLERR)) ReadReplies(fds[i].fd);
    }
  }
}

// Called with the lock held. The owner is looked up by descriptor because the pool may have been
// reordered or shortened during poll.
void NetworkClock::ReadReplies(int fd) {
  auto owner = std::find_if(pool_.begin(), pool_.end(),
                            [fd](const auto& association) { return association->fd() == fd; });
  uint8_t datagram[512];
  for (;;) {
    const ssize_t size = recv(fd, datagram, sizeof(datagram), MSG_DONTWAIT);
    if (size < 0) return;  // drained, or an error reported by the network: nothing to read
    // Datagrams of an association dropped meanwhile are read and discarded.
    if (owner != pool_.end()) (*owner)->didReceiveData(datagram, static_cast<size_t>(size));
  }
}

// Needs the lock. Leaves both results at 0 when no active association is trusted; otherwise the
// smallest max_diff among the first eight trusted ones wins.
void NetworkClock::Select(double* offset, double* max_diff) {
  *offset = 0.0;
  *max_diff = 0.0;
  // Lowest dispersion first, so the strict comparison below settles equal max_diff values in
  // favour of the lower dispersion.
  std::stable_sort(pool_.begin(), pool_.end(),
                   [](const auto& a, const auto& b) { return a->dispersion() < b->dispersion(); });
  double best = 9223372036854775808.0;  // 2^63
  size_t trusted = 0;
  for (size_t i = 0; i < pool_.size() && trusted < kMaxTrusted;) {
    NetAssociation& association = *pool_[i];
    if (!association.active()) {
      ++i;
    } else if (association.trusty()) {
      ++trusted;
      if (association.max_diff() < best) {
        best = association.max_diff();
        *offset = association.offset();
        *max_diff = best;
      }
      ++i;
    } else if (pool_.size() > kMaxTrusted) {
      LogPrintf(rtc::kLogDebug, kTag, kLogFile, __LINE__, "drop untrusted %s",
                association.description().c_str());
      association.finish();
      dropped_.push_back(std::move(pool_[i]));
      // `i` stays put since the next element moves into this slot. The size is tested each time:
      // of ten associations with three active but untrusted, two are dropped and the third stays.
      pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

double NetworkClock::networkOffset() {
  std::lock_guard<std::mutex> hold(mutex_);
  double offset, max_diff;
  Select(&offset, &max_diff);
  return offset;
}

double NetworkClock::networkMaxDiff() {
  std::lock_guard<std::mutex> hold(mutex_);
  double offset, max_diff;
  Select(&offset, &max_diff);
  return max_diff;
}

double NetworkClock::networkTime() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // The offset is local minus network: local 1000.0 with offset -2.0 gives 1002.0.
  return now.tv_sec + now.tv_usec / 1e6 - networkOffset();
}

double NetworkDate() { return NetworkClock::sharedNetworkClock().networkTime(); }

// The clock locks every access, so the plain form is already safe across threads.
double ThreadsafeNetworkDate() { return NetworkDate(); }

// The local time less the corrected one is about the offset itself, so it is negative when the
// local clock is behind.
double TimeIntervalSinceNetworkDate() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return TimeIntervalSinceNetworkDate(now.tv_sec + now.tv_usec / 1e6);
}

// Positive for a date later than the network time.
double TimeIntervalSinceNetworkDate(double date) { return date - NetworkDate(); }
