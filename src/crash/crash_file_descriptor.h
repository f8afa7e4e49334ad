// One crash file in the crash directory: its name, path and crash time. Names have seven
// "_"-separated fields: brisalId, upload version, build time, uid, the crash time as
// YYYYMMDDhhmmss in local time, "0" and the sub-version followed by ".crash".
#ifndef CRASH_CRASH_FILE_DESCRIPTOR_H_
#define CRASH_CRASH_FILE_DESCRIPTOR_H_

#include <ctime>
#include <string>

namespace avbase {
namespace crash {

class CrashDumpInfoProvider;

class CrashFileDescriptor {
 public:
  explicit CrashFileDescriptor(const std::string& dir) : dir_(dir) {}
  virtual ~CrashFileDescriptor() = default;

  // Stores the name; true when its fifth field is a valid crash time.
  virtual bool ParseFileName(const std::string& name);
  // Stores the time and the name built from it and the provider's SDK info.
  virtual void MakeFileName(time_t crash_time, CrashDumpInfoProvider* provider);
  virtual std::string PathSeparator() const { return "/"; }

  const std::string& GetDir() const { return dir_; }
  const std::string& GetFileName() const { return name_; }
  time_t GetCrashTime() const { return crash_time_; }
  // Directory, separator and name; empty while there is no name.
  const std::string& GetFilePath();

  // Field `index` of `input` split at any of `split`'s characters, read as 14 digits of local
  // time. A field not closed by a separator is never found.
  bool parseCrashTime(const std::string& input, const std::string& split, int index);

 private:
  std::string dir_;
  std::string name_;
  std::string path_;
  time_t crash_time_ = 0;
};

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_FILE_DESCRIPTOR_H_
