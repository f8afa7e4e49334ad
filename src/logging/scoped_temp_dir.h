// For tests: a fresh directory under the system's temporary directory, removed with all its
// contents when the object goes. Also points the caches directory into it, so fallbacks stay
// inside the test.
#ifndef LOGGING_SCOPED_TEMP_DIR_H_
#define LOGGING_SCOPED_TEMP_DIR_H_

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "morvo_log_XXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
    const char* old = getenv("MORVO_CACHE_DIR");
    had_cache_dir_ = old != nullptr;
    if (old) old_cache_dir_ = old;
    setenv("MORVO_CACHE_DIR", (path_ + "/caches").c_str(), 1);
  }
  ~ScopedTempDir() {
    if (had_cache_dir_) {
      setenv("MORVO_CACHE_DIR", old_cache_dir_.c_str(), 1);
    } else {
      unsetenv("MORVO_CACHE_DIR");
    }
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  // Without a trailing '/'.
  const std::string& path() const { return path_; }
  std::string caches() const { return path_ + "/caches"; }

 private:
  std::string path_;
  bool had_cache_dir_ = false;
  std::string old_cache_dir_;
};

// Sets the local time zone (TZ) for one test.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names of the regular files in `dir`, sorted.
inline std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace logtest

#endif  // LOGGING_SCOPED_TEMP_DIR_H_
