#include "platform/system/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string HomeDirectory() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/tmp";
}

// Drops trailing slashes and creates the directory owner-only; the path is returned anyway.
std::string PrivateDirectory(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  MakeDirectories(dir, kPrivateDirMode);
  return dir;
}

}  // namespace

std::string ApplicationDirectory() {
  const char* own = getenv("MORVO_APP_DIR");
  if (own && *own) return PrivateDirectory(own);
  return PrivateDirectory(HomeDirectory() + "/.local/share/morvo");
}

std::string CachesDirectory() {
  std::string dir;
  const char* own = getenv("MORVO_CACHE_DIR");
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (own && *own) {
    dir = own;
  } else if (xdg && xdg[0] == '/') {  // relative values are invalid and ignored
    dir = std::string(xdg) + "/morvo";
  } else {
    dir = HomeDirectory() + "/.cache/morvo";
  }
  return PrivateDirectory(dir);
}

bool MakeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (IsDirectory(path)) return true;
  // Create each component in turn; a component made meanwhile by another thread is fine.
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    const std::string part = path.substr(0, pos);
    if (part.empty() || IsDirectory(part)) continue;
    if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(path);
}

bool IsWritable(const std::string& path) {
  return !path.empty() && access(path.c_str(), W_OK) == 0;
}

FILE* OpenRegularFile(const std::string& path) {
  // Non-blocking, so that opening a pipe does not wait for a writer.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  FILE* file = nullptr;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) file = fdopen(fd, "rb");
  if (!file) close(fd);
  return file;
}

}  // namespace platform
