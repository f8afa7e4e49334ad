// The application group, the stand-in for the mobile OS's shared container between an
// application and its extensions. A group identifier names a directory under the application
// directory, "<app dir>/groups/<identifier>", created owner-only; another process with the same
// application directory (the extension) shares it.
//
// One encoding serves both sides. Property lists are JSON: dictionaries are objects, integers
// and doubles numbers, booleans true/false, and bytes Base64 text (standard alphabet, padded).
// The shared user defaults keep one file per key, "defaults/<key>", holding the value's JSON
// text; a write replaces the file by an atomic rename, so writers of different keys never lose
// each other's updates and readers never see half a value. A system-wide notification is the
// file "notifications/<name>", replaced on every post.
//
// Observers: both classes watch their directory with inotify on a thread of their own and call
// the observers of a key or a name on that thread, once per write or post seen (posts close
// together may be seen once). Once RemoveObserver returns, that observer is not running and
// will not run again (unless removed from inside its own call). Destroying the object stops
// and joins its thread; destroying it from inside one of its observers is allowed.
#ifndef PLATFORM_APP_GROUP_APPLICATION_GROUP_H_
#define PLATFORM_APP_GROUP_APPLICATION_GROUP_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// A group identifier, a key or a notification name is a single path component: not empty, no
// '/', no NUL, not "." or "..".
bool IsValidGroupName(const std::string& name);

// The group's container, created when missing; empty for an invalid identifier or when it
// cannot be created.
std::string ApplicationGroupContainer(const std::string& group);

// Writes `contents` to `path` through a temporary file in the same directory and a rename,
// with owner-only permissions. False on any failure (the old file then stays).
bool WriteFileAtomically(const std::string& path, const std::string& contents);

// Reads a whole file; false when it cannot be opened or is larger than `max_bytes`.
bool ReadWholeFile(const std::string& path, size_t max_bytes, std::string* contents);

using GroupObserverId = int64_t;

class GroupDirectoryWatcher;

// The shared user defaults of one group (a "suite").
class GroupUserDefaults {
 public:
  using Observer = std::function<void(const std::string& json_value)>;

  // Null for an invalid identifier or when the directory cannot be made or watched.
  static std::unique_ptr<GroupUserDefaults> Open(const std::string& group);
  ~GroupUserDefaults();

  GroupUserDefaults(const GroupUserDefaults&) = delete;
  GroupUserDefaults& operator=(const GroupUserDefaults&) = delete;

  // Stores the JSON text of a value; false for an invalid key or a failed write.
  bool SetValue(const std::string& key, const std::string& json_value);
  // The stored JSON text; empty when the key has no value.
  std::string ValueForKey(const std::string& key) const;
  // Writes are on disk when SetValue returns: always true.
  bool Synchronize();

  // Calls `observer` with the new value after every write of `key`, from any process.
  GroupObserverId AddObserver(const std::string& key, Observer observer);
  void RemoveObserver(GroupObserverId id);

 private:
  explicit GroupUserDefaults(std::string dir);
  std::string dir_;
  std::unique_ptr<GroupDirectoryWatcher> watcher_;
};

// The system-wide notifications of one group.
class GroupNotificationCenter {
 public:
  static std::unique_ptr<GroupNotificationCenter> Open(const std::string& group);
  ~GroupNotificationCenter();

  GroupNotificationCenter(const GroupNotificationCenter&) = delete;
  GroupNotificationCenter& operator=(const GroupNotificationCenter&) = delete;

  // Delivers `name` to its observers in every process; false for an invalid name.
  bool Post(const std::string& name);
  GroupObserverId AddObserver(const std::string& name, std::function<void()> observer);
  void RemoveObserver(GroupObserverId id);
  void RemoveAllObservers();

 private:
  explicit GroupNotificationCenter(std::string dir);
  std::string dir_;
  std::unique_ptr<GroupDirectoryWatcher> watcher_;
};

}  // namespace platform

#endif  // PLATFORM_APP_GROUP_APPLICATION_GROUP_H_
