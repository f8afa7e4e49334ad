/*
 * Deletes aged log files from a directory, judging age by the time written in each name and not by
 * the file's own timestamps. The scan passes every regular file without the protected suffix to
 * the name parser, and only a name that parses completely can lead to a deletion. The parser reads
 * left to right with one position that each part advances, and the whole name must be used up. The
 * current time is a parameter of the inner function, so the age limit can be checked against a
 * fixed clock.
 */
#include "logging/clean_old_log_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr char kLogExtension[] = ".log";

// Reads exactly `count` decimal digits at `pos`.
bool ReadDigits(const std::string& s, size_t pos, size_t count, int* value) {
  // On failure `value` is left untouched. Widths here are at most 4, so the sum cannot overflow an
  // int.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

bool IsDigitAt(const std::string& s, size_t pos) {
  return pos < s.size() && isdigit(static_cast<unsigned char>(s[pos]));
}

}  // namespace

bool ParseLogFileTime(const std::string& name, const std::string& prefix, int64_t* seconds) {
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t ext = sizeof(kLogExtension) - 1;
  // The length test keeps the prefix and the extension from overlapping and the subtractions from
  // wrapping: "rtc_" with prefix "rtc_" is refused here.
  if (name.size() < prefix.size() + ext ||
      name.compare(name.size() - ext, ext, kLogExtension) != 0) {
    return false;
  }
  const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - ext);

  // "YYYY-MM-DD-HH-MM-SS"
  int fields[6];
  const size_t widths[6] = {4, 2, 2, 2, 2, 2};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= rest.size() || rest[pos] != '-') return false;
      ++pos;
    }
    if (!ReadDigits(rest, pos, widths[i], &fields[i])) return false;
    pos += widths[i];
  }
  // Milliseconds stand apart from the seconds: "…-09031" is 9 s and 31 ms, not 9031 s.
  int millis = 0;
  if (IsDigitAt(rest, pos)) {
    // Once a digit follows the seconds, three are required: "-0903" fails here with only "03"
    // left, while "-090311" leaves a "1" that the final length check refuses.
    if (!ReadDigits(rest, pos, 3, &millis)) return false;
    pos += 3;
  }
  // Part number of a rotated file.
  if (pos < rest.size() && rest[pos] == '_') {
    ++pos;
    if (!IsDigitAt(rest, pos)) return false;
    while (IsDigitAt(rest, pos)) ++pos;
  }
  if (pos != rest.size()) return false;

  const int year = fields[0], month = fields[1], day = fields[2];
  const int hour = fields[3], minute = fields[4], second = fields[5];
  // Second 60 is let through for leap seconds; mktime carries it into the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving applied on that date.
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  // mktime reports failure as -1, so that value is never passed on as a time.
  if (t == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<int64_t>(t);
  return true;
}

int CleanOldLogFilesAt(const std::string& directory, int days, const std::string& prefix,
                       const std::string& suffix, int64_t now_seconds) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return 0;
  std::string base = directory;
  if (!base.empty() && base.back() != '/') base += '/';
  // For 14 days the limit is 1209600 seconds.
  const int64_t limit = static_cast<int64_t>(days) * kSecondsPerDay;
  int deleted = 0;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = base + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link is left alone even when its target is a
    // regular file, as are directories.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!suffix.empty() && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      continue;
    }
    int64_t made = 0;
    // Names not of the log-file form are never deleted: they are not ours.
    if (!ParseLogFileTime(name, prefix, &made)) continue;
    // A file exactly at the limit goes. One dated in the future has a negative age and stays for
    // any `days` of 0 or more. A failed unlink is not counted, and the scan goes on.
    if (now_seconds - made >= limit && unlink(path.c_str()) == 0) ++deleted;
  }
  closedir(dir);
  return deleted;
}

int CleanOldLogFiles(const std::string& directory, int days, const std::string& prefix,
                     const std::string& suffix) {
  return CleanOldLogFilesAt(directory, days, prefix, suffix, static_cast<int64_t>(time(nullptr)));
}
