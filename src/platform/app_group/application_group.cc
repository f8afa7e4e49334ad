/*
 * Shares values and notifications between processes through files in a group directory. Both
 * SetValue and Post end in WriteFileAtomically, whose rename wakes the inotify thread of each
 * GroupDirectoryWatcher on that directory. The thread turns the file name back into a key or
 * notification name and runs the matching observers. A watcher and its thread share one State,
 * whose dispatch_mu is taken before mu wherever both are needed.
 */
#include "platform/app_group/application_group.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/paths.h"

namespace platform {

namespace {

constexpr char kGroupsDir[] = "/groups/";
constexpr char kDefaultsDir[] = "/defaults";
constexpr char kNotificationsDir[] = "/notifications";
// A defaults value is a small property list; a larger file is not one of ours.
constexpr size_t kMaxDefaultsValueBytes = 64 << 20;

// Together with the process id this keeps temporary names apart, so two threads writing the same
// key do not share a temporary file.
std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

bool IsValidGroupName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A std::string can hold a NUL, but the system calls stop at it, so a name such as "a\0b" would
  // reach the file "a".
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string ApplicationGroupContainer(const std::string& group) {
  // The identifier names a directory: anything but one path component could reach outside.
  if (!IsValidGroupName(group)) return std::string();
  const std::string path = ApplicationDirectory() + kGroupsDir + group;
  return MakeDirectories(path, kPrivateDirMode) ? path : std::string();
}

// The temporary file sits in the target's directory because rename cannot cross file systems. For
// "/x" the directory part is empty and the temporary name starts with "/.tmp". Empty contents
// still create the file, which Post relies on.
bool WriteFileAtomically(const std::string& path, const std::string& contents) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // Names starting with '.' are never delivered to observers.
  const std::string temp =
      dir + "/.tmp" + std::to_string(getpid()) + "_" + std::to_string(g_temp_counter.fetch_add(1));
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The result of close counts too, since a write error may surface only there.
  const bool ok = close(fd) == 0 && done == contents.size();
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* contents) {
  contents->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) ok = false;
    if (n <= 0) break;
    // Checked before appending, so contents never grows past max_bytes: with a limit of 10, a file
    // of 10 bytes is read and one of 11 fails.
    if (contents->size() + static_cast<size_t>(n) > max_bytes) {
      ok = false;
      break;
    }
    contents->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // A failed read leaves nothing behind, so callers that ignore the result see an empty string and
  // not a part of the file.
  if (!ok) contents->clear();
  return ok;
}

// Watches one directory and calls the observers of each file name written or renamed into it.
class GroupDirectoryWatcher {
 public:
  // The directory is made first because inotify can only watch an existing one. On failure State's
  // destructor closes whatever was opened. IN_MOVED_TO reports the renames of WriteFileAtomically,
  // IN_CLOSE_WRITE files written in place.
  static std::unique_ptr<GroupDirectoryWatcher> Start(const std::string& dir) {
    if (!MakeDirectories(dir, kPrivateDirMode)) return nullptr;
    auto state = std::make_shared<State>();
    state->inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    state->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->inotify_fd < 0 || state->event_fd < 0 ||
        inotify_add_watch(state->inotify_fd, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      return nullptr;
    }
    std::unique_ptr<GroupDirectoryWatcher> watcher(new GroupDirectoryWatcher(state));
    // The thread holds its own reference to the state, which keeps it alive if the destructor has
    // to detach the thread.
    watcher->thread_ = std::thread([state] { Run(*state); });
    return watcher;
  }

  ~GroupDirectoryWatcher() {
    // Observers still queued in a dispatch under way may point at the owner being destroyed.
    RemoveAll();
    const uint64_t one = 1;
    // Makes event_fd readable, which wakes the thread from its endless poll.
    if (write(state_->event_fd, &one, sizeof(one)) < 0) {
      // The counter cannot overflow with one write; nothing else can fail here.
    }
    // Destroyed from one of its own observers: the thread ends after that observer returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. The observers are already gone, so the rest of the dispatch
      // finds none, and Run then sees the event and returns.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  // Takes mu alone, so an observer may add another without waiting for the dispatch to end. Ids
  // start at 1.
  GroupObserverId Add(const std::string& name, std::function<void()> observer) {
    std::lock_guard<std::mutex> lock(state_->mu);
    const GroupObserverId id = ++state_->next_id;
    state_->observers[id] = {name, std::move(observer)};
    return id;
  }

  // Taking dispatch_mu waits for a dispatch on the watcher's thread to finish, so the caller must
  // not hold a lock that an observer needs. The mutex is recursive, which lets an observer remove
  // itself. An unknown id has no effect.
  void Remove(GroupObserverId id) {
    std::lock_guard<std::recursive_mutex> dispatch(state_->dispatch_mu);
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->observers.erase(id);
  }

  void RemoveAll() {
    std::lock_guard<std::recursive_mutex> dispatch(state_->dispatch_mu);
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->observers.clear();
  }

 private:
  struct State {
    ~State() {
      if (inotify_fd >= 0) close(inotify_fd);
      if (event_fd >= 0) close(event_fd);
    }
    // The value -1 marks a descriptor that was not opened, and the destructor skips it.
    int inotify_fd = -1;
    int event_fd = -1;
    // Held while observers run, so that removal waits for a running observer.
    std::recursive_mutex dispatch_mu;
    std::mutex mu;  // guards the observers
    GroupObserverId next_id = 0;
    std::map<GroupObserverId, std::pair<std::string, std::function<void()>>> observers;
  };

  explicit GroupDirectoryWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void Run(State& state) {
    // One event needs at most 16 + 255 + 1 = 272 bytes, so a read has room for several. The
    // alignment is needed for the cast to inotify_event below.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{state.inotify_fd, POLLIN, 0}, {state.event_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;  // the descriptors are unusable: observers are not called any more
      }
      // Tested before reading, so a stop request wins over events still waiting.
      if (fds[1].revents) return;
      const ssize_t n = read(state.inotify_fd, buffer, sizeof(buffer));
      if (n <= 0) continue;
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: len counts the name with its NUL padding, so a len of 16 makes a
        // step of 32 bytes. Moving on before the test below keeps skipped records from being read
        // again.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Events without a name concern no single file, and names with a leading '.' include the
        // temporary files of WriteFileAtomically.
        if (event->len == 0 || event->name[0] == '.') continue;
        Dispatch(state, event->name);
      }
    }
  }

  // Collects the matching ids first and looks each one up again before its call, because an
  // earlier observer may have removed it. Observers run in the order they were added. One added
  // during the dispatch waits for the next event.
  static void Dispatch(State& state, const std::string& name) {
    std::lock_guard<std::recursive_mutex> dispatch(state.dispatch_mu);
    std::vector<GroupObserverId> ids;
    {
      std::lock_guard<std::mutex> lock(state.mu);
      for (const auto& entry : state.observers) {
        if (entry.second.first == name) ids.push_back(entry.first);
      }
    }
    for (GroupObserverId id : ids) {
      std::function<void()> observer;
      {
        std::lock_guard<std::mutex> lock(state.mu);
        auto it = state.observers.find(id);
        if (it == state.observers.end()) continue;  // removed by an earlier observer
        // A copy, called without mu: the observer may add or remove observers, and removing itself
        // does not destroy the function that is running.
        observer = it->second.second;
      }
      observer();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// ---- shared user defaults ----

GroupUserDefaults::GroupUserDefaults(std::string dir) : dir_(std::move(dir)) {}
// Defined here because the header only declares GroupDirectoryWatcher, and unique_ptr needs the
// full type to delete it.
GroupUserDefaults::~GroupUserDefaults() = default;

std::unique_ptr<GroupUserDefaults> GroupUserDefaults::Open(const std::string& group) {
  const std::string container = ApplicationGroupContainer(group);
  if (container.empty()) return nullptr;
  std::unique_ptr<GroupUserDefaults> defaults(new GroupUserDefaults(container + kDefaultsDir));
  defaults->watcher_ = GroupDirectoryWatcher::Start(defaults->dir_);
  if (!defaults->watcher_) return nullptr;
  return defaults;
}

// The key becomes the file name. The rename also reaches observers in this process, on the
// watcher's thread and not inside this call.
bool GroupUserDefaults::SetValue(const std::string& key, const std::string& json_value) {
  if (!IsValidGroupName(key)) return false;
  return WriteFileAtomically(dir_ + "/" + key, json_value);
}

// An invalid key, a missing file, a failed read and a file above the limit all give the same empty
// string.
std::string GroupUserDefaults::ValueForKey(const std::string& key) const {
  std::string value;
  if (!IsValidGroupName(key)) return value;
  ReadWholeFile(dir_ + "/" + key, kMaxDefaultsValueBytes, &value);
  return value;
}

bool GroupUserDefaults::Synchronize() { return true; }

GroupObserverId GroupUserDefaults::AddObserver(const std::string& key, Observer observer) {
  // The value is read when the observer is called, not when it was written: after quick writes of
  // 1 and 2, both calls may deliver 2. The captured this stays usable because watcher_ is declared
  // after dir_ and so is destroyed before it, removing the observers first.
  return watcher_->Add(key,
                       [this, key, observer = std::move(observer)] { observer(ValueForKey(key)); });
}

void GroupUserDefaults::RemoveObserver(GroupObserverId id) { watcher_->Remove(id); }

// ---- notifications ----

GroupNotificationCenter::GroupNotificationCenter(std::string dir) : dir_(std::move(dir)) {}
GroupNotificationCenter::~GroupNotificationCenter() = default;

std::unique_ptr<GroupNotificationCenter> GroupNotificationCenter::Open(const std::string& group) {
  const std::string container = ApplicationGroupContainer(group);
  if (container.empty()) return nullptr;
  std::unique_ptr<GroupNotificationCenter> center(
      new GroupNotificationCenter(container + kNotificationsDir));
  // Files left by earlier posts raise no event, so observers hear just of posts made after this
  // point.
  center->watcher_ = GroupDirectoryWatcher::Start(center->dir_);
  if (!center->watcher_) return nullptr;
  return center;
}

bool GroupNotificationCenter::Post(const std::string& name) {
  if (!IsValidGroupName(name)) return false;
  // The file stays empty because its replacement is the signal; posting the same name again
  // renames a new file over it and raises a new event.
  return WriteFileAtomically(dir_ + "/" + name, std::string());
}

GroupObserverId GroupNotificationCenter::AddObserver(const std::string& name,
                                                     std::function<void()> observer) {
  return watcher_->Add(name, std::move(observer));
}

void GroupNotificationCenter::RemoveObserver(GroupObserverId id) { watcher_->Remove(id); }
// Like the removal of a single observer, this waits for a dispatch under way on the watcher's
// thread.
void GroupNotificationCenter::RemoveAllObservers() { watcher_->RemoveAll(); }

}  // namespace platform
