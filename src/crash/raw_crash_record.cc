/*
 * Writes a crash as a text record from inside the failing process and parses such a record back
 * later. Prepare does the work that needs allocation ahead of time: it opens the directory, notes
 * the executable address ranges of the filter modules and formats the lines already known, all in
 * one static state. Write only reads that state; it matches the crash frames against the ranges
 * and streams the record through a small stack buffer. ParseRawCrashRecord reads the same line
 * format, so the keys, their order and the limits must be changed on both sides together.
 */
#include "crash/raw_crash_record.h"

#include <fcntl.h>
#include <link.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "crash/thread_stacks.h"

namespace avbase {
namespace crash {
namespace {

constexpr char kMagic[] = "morvo_raw_crash 1";
constexpr size_t kMaxModules = 16;
constexpr size_t kModuleChars = 256;
constexpr size_t kMaxRanges = 64;
constexpr size_t kFixedBytes = 16384;
constexpr size_t kMaxThreads = 4096;
// Caps the business lines in the writer and the filter and business lines in the parser, which
// refuses a record that exceeds it.
constexpr size_t kMaxListEntries = 256;
constexpr int64_t kMaxRawType = 4;
// The last second of the year 9999: the report prints the time in microseconds, which a larger
// value from a damaged file would overflow.
constexpr int64_t kMaxRawTime = 253402300799;
// Waits for the other threads' stacks at a crash: for all answers, and then for each thread
// caught in the middle of its answer.
constexpr int64_t kThreadStacksWaitNs = 2000 * 1000 * 1000;
// The first wait is 2 seconds for all threads together, this one 0.1 seconds for each late thread.
constexpr int64_t kThreadStackLateNs = 100 * 1000 * 1000;

struct ModuleRange {
  uintptr_t start;
  uintptr_t end;  // inclusive
  // Index into WriterState::modules, which has the same order as the filter list kept by Prepare.
  size_t module;
};

// Filled by Prepare outside any handler; only read by the handlers.
struct WriterState {
  // -1 means not prepared or closed, and Write then refuses; Prepare stores the descriptor last.
  std::atomic<int> dir_fd{-1};
  char modules[kMaxModules][kModuleChars];
  std::atomic<size_t> module_count{0};
  ModuleRange ranges[kMaxRanges];
  std::atomic<size_t> range_count{0};
  char fixed[kFixedBytes];  // the record's lines known before the crash
  size_t fixed_size = 0;
};
WriterState g_state;

// Buffered output to a descriptor, on the handler's stack; write(2) only.
class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  // Sends what is still buffered but leaves the descriptor open, so the writer must go out of
  // scope before its owner closes the descriptor.
  ~SafeWriter() { Flush(); }
  // Input larger than the buffer goes out in pieces: 5000 bytes into an empty buffer cause two
  // flushes of 2048 and leave 904 waiting.
  void Put(const char* data, size_t size) {
    while (size > 0) {
      if (used_ == sizeof(buffer_)) Flush();
      const size_t n = std::min(size, sizeof(buffer_) - used_);
      memcpy(buffer_ + used_, data, n);
      used_ += n;
      data += n;
      size -= n;
    }
  }
  void Text(const char* text) { Put(text, strlen(text)); }
  void Number(int64_t value) {
    char digits[24];
    size_t n = 0;
    // Negating as unsigned also works for the smallest int64_t, whose positive value does not fit
    // the signed type.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
    do {
      digits[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0);
    // The digits are collected backwards and put out from the end: -42 is stored as '2', '4', '-'.
    if (value < 0) digits[n++] = '-';
    while (n > 0) Put(&digits[--n], 1);
  }
  // Gives lower-case digits without a prefix or leading zeros, "0" for zero; 16 digits hold any
  // 64-bit value.
  void Hex(uint64_t value) {
    char digits[16];
    size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value > 0);
    while (n > 0) Put(&digits[--n], 1);
  }
  void Line(const char* key, int64_t value) {
    Text(key);
    Put(" ", 1);
    Number(value);
    Put("\n", 1);
  }
  void Flush() {
    size_t sent = 0;
    // A write may take only part of the data, so the loop goes on from where it stopped, and an
    // interrupted call is repeated.
    while (sent < used_) {
      const ssize_t n = write(fd_, buffer_ + sent, used_ - sent);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += n;
    }
    // The buffer is emptied even after a failed write; otherwise Put would find it full and loop
    // for ever.
    used_ = 0;
  }

 private:
  int fd_;
  char buffer_[2048];
  size_t used_ = 0;
};

// Copies `src` into the fixed block; false when full.
bool AppendFixed(const std::string& text) {
  // A text is stored whole or not at all, so the block never ends in the middle of a line. A
  // shorter text may still fit after a longer one was refused.
  if (g_state.fixed_size + text.size() > kFixedBytes) return false;
  memcpy(g_state.fixed + g_state.fixed_size, text.data(), text.size());
  g_state.fixed_size += text.size();
  return true;
}

// Each fact of the record takes one line, so a line break inside a value would be parsed as the
// start of another key.
std::string OneLine(const std::string& text) {
  std::string clean = text;
  for (char& c : clean) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return clean;
}

std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // Reads up to the first zero byte or the end; a file that cannot be opened gives an empty text.
  std::getline(in, text, '\0');
  return text;
}

// Process name, parent and start time from /proc/self/stat, before any crash.
void AppendProcessFacts() {
  const std::string stat = ReadSmallFile("/proc/self/stat");
  // The process name may itself hold spaces and parentheses, so it runs from the first '(' to the
  // last ')': "12 (a) b) S 1" gives "a) b".
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  std::string name;
  long long start_ticks = 0;
  if (open != std::string::npos && close != std::string::npos && close > open) {
    name = stat.substr(open + 1, close - open - 1);
    // Field 22 (starttime) counts from field 3, the first after the name.
    const char* rest = stat.c_str() + close + 1;
    // `rest` starts at the space before field 3 and moves one space further each round, so after
    // 19 rounds it stands before field 22; atoll skips that space.
    for (int field = 3; field < 22 && *rest; ++field) {
      rest = strchr(rest + 1, ' ');
      if (!rest) break;
    }
    if (rest) start_ticks = atoll(rest);
  }
  timespec now{}, boot{};
  clock_gettime(CLOCK_REALTIME, &now);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
  // Wall-clock time minus the time since boot is the moment of boot, to which the start ticks are
  // added.
  const int64_t boot_us =
      (now.tv_sec - boot.tv_sec) * 1000000LL + (now.tv_nsec - boot.tv_nsec) / 1000;
  // At 100 ticks a second, 250 ticks add 2500000 microseconds. If the stat line could not be read
  // the ticks are 0 and the result is the boot time.
  const int64_t start_us = boot_us + start_ticks * 1000000LL / ticks;
  char exe[4096];
  // readlink adds no terminating zero, so the returned length is what delimits the path.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  AppendFixed("start_us " + std::to_string(start_us) + "\n");
  AppendFixed("name " + OneLine(name) + "\n");
  AppendFixed("exe " + OneLine(n > 0 ? std::string(exe, n) : std::string()) + "\n");
}

struct RangeSearch {
  const std::vector<std::string>* modules;
};

// Called by dl_iterate_phdr for each loaded object; returning 0 continues the walk. A filter
// matches when it occurs anywhere in the object's base name, and an object that matches two
// filters gets ranges for both.
int AddRanges(struct dl_phdr_info* info, size_t, void* data) {
  const auto* modules = static_cast<RangeSearch*>(data)->modules;
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  // The main program is listed without a name, so its name comes from the executable link.
  if (name.empty()) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) name.assign(exe, n);
  }
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  for (size_t m = 0; m < modules->size() && m < kMaxModules; ++m) {
    if (name.find((*modules)[m]) == std::string::npos) continue;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& header = info->dlpi_phdr[i];
      const size_t count = g_state.range_count.load();
      if (header.p_type != PT_LOAD || !(header.p_flags & PF_X) || count == kMaxRanges) continue;
      const uintptr_t start = info->dlpi_addr + header.p_vaddr;
      // Only executable segments count, since frames are code addresses. A load address of 0x10000
      // with offset 0x1000 and size 0x2000 gives 0x11000 to 0x12fff, both ends included.
      g_state.ranges[count] = ModuleRange{start, start + header.p_memsz - 1, m};
      g_state.range_count.store(count + 1);
    }
  }
  return 0;
}

// Keeps the entries "." and ".." of the task directory from being taken for threads.
bool IsDigits(const char* text) {
  if (!*text) return false;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
  }
  return true;
}

// Mirrors the entry layout the kernel returns from getdents64, so the order and types of the
// fields must stay. The name runs on past its one declared byte up to a zero, and `reclen` leads
// to the next entry.
struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Thread ids and names from /proc/self/task, with getdents64 and read only; each other
// thread's stack as "tframe" lines after its line.
// Calls `visit(name)` for every thread of the task directory `dir`, from its first entry.
// Only raw system calls: it runs in the crash handler.
template <typename Visit>
void ForEachThread(int dir, Visit visit) {
  char entries[4096];
  // WriteThreads lists the same descriptor twice, so each pass has to rewind it.
  lseek(dir, 0, SEEK_SET);
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, entries, sizeof(entries));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const Dirent64*>(entries + at);
      at += entry->reclen;
      if (IsDigits(entry->name)) visit(entry->name);
    }
  }
}

void WriteThreads(SafeWriter* out) {
  const int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  const long self = syscall(SYS_gettid);
  // First every other thread is asked for its stack, all at once; then the listing again.
  static int64_t tids[kThreadStackSlots];
  size_t asked = 0;
  ForEachThread(dir, [&](const char* entry) {
    // Threads beyond the available slots are not asked for a stack but are still listed in the
    // second pass.
    if (asked == kThreadStackSlots) return;
    const long tid = atol(entry);
    if (tid != self) tids[asked++] = tid;
  });
  // The requests go out together, so the threads share one waiting time instead of adding up a
  // wait for each.
  RequestThreadStacks(tids, asked, kThreadStacksWaitNs);
  size_t threads = 0;
  ForEachThread(dir, [&](const char* entry) {
    if (++threads > kMaxThreads) return;
    // The longest path is 16 characters, 20 of the id and 5 of "/comm", which fits with its
    // terminating zero.
    char path[64] = "/proc/self/task/";
    strncat(path, entry, 20);
    strcat(path, "/comm");
    char name[64] = {};
    const int comm = open(path, O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
      const ssize_t got = read(comm, name, sizeof(name) - 1);
      if (got > 0) name[got] = '\0';
      close(comm);
    }
    // The kernel ends the name with a line break, which would otherwise add an empty line to the
    // record.
    for (char* c = name; *c; ++c) {
      if (*c == '\n') *c = '\0';
    }
    const long tid = atol(entry);
    out->Text("thread ");
    out->Text(entry);
    // The flag 1 marks the thread that runs the writer, which is the crashed one.
    out->Text(tid == self ? " 1 " : " 0 ");
    out->Text(name);
    out->Text("\n");
    // The crashed thread was not asked for its stack: its frames are already in the "frame" lines
    // from Write.
    if (tid == self) return;
    uintptr_t frames[kThreadStackMaxFrames];
    const size_t count = TakeThreadStack(tid, frames, kThreadStackMaxFrames, kThreadStackLateNs);
    // These lines must directly follow their own thread line, because the parser accepts a frame
    // only for the last thread it read.
    for (size_t f = 0; f < count; ++f) {
      out->Text("tframe ");
      out->Text(entry);
      out->Text(" ");
      out->Hex(frames[f]);
      out->Text("\n");
    }
  });
  close(dir);
}

void CopyFile(const char* path, SafeWriter* out) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[1024];
  // Reads to the end of the file without asking for its size, since files under /proc report a
  // size of 0.
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->Put(buffer, n);
  }
  close(fd);
}

bool ParseInt64(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow only through errno and never clears it, so an old error must be reset
  // first. Trailing text, as in "12x", is caught by the end pointer.
  errno = 0;
  const long long parsed = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

}  // namespace

// Allocates and uses streams, so it belongs outside any signal handler. The ranges cover only what
// is loaded now: a library loaded later is not matched until this runs again.
bool RawCrashWriter::Prepare(const std::string& dir, const std::vector<std::string>& modules,
                             const std::map<std::string, std::string>& business) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The new directory is opened first, so a failure leaves the earlier state in use. From here
  // until the final store there is no descriptor, and a Write that starts in between returns false
  // rather than use half-filled state.
  Close();
  g_state.module_count.store(0);
  g_state.range_count.store(0);
  g_state.fixed_size = 0;
  std::vector<std::string> kept;
  for (const std::string& module : modules) {
    // A name of 256 characters or more would leave no room for the terminating zero; it is
    // skipped, as are names after the sixteenth kept one.
    if (kept.size() == kMaxModules || module.size() >= kModuleChars) continue;
    strcpy(g_state.modules[kept.size()], OneLine(module).c_str());
    AppendFixed("filter " + OneLine(module) + "\n");
    kept.push_back(module);
  }
  g_state.module_count.store(kept.size());
  RangeSearch search{&kept};
  dl_iterate_phdr(&AddRanges, &search);
  AppendProcessFacts();
  size_t entries = 0;
  for (const auto& [key, value] : business) {
    if (++entries > kMaxListEntries) break;
    std::string clean_key = OneLine(key);
    // The parser splits at the first '=', so the key must not hold one: key "a=b" with value "c=d"
    // is written as "a-b=c=d" and read back as "a-b" and "c=d".
    std::replace(clean_key.begin(), clean_key.end(), '=', '-');
    AppendFixed("business " + clean_key + "=" + OneLine(value) + "\n");
  }
  g_state.dir_fd.store(fd);
  return true;
}

void RawCrashWriter::Close() {
  // The exchange hands the descriptor to one caller only, so repeated calls do not close it twice.
  const int fd = g_state.dir_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

// The filter order decides, not the depth of the frame: with filters A and B and a stack whose
// innermost frame is in B and an outer one in A, the result is 0, for A. It returns -1 when no
// frame lies in a filter module.
int RawCrashWriter::MatchModule(const uintptr_t* frames, size_t count) {
  const size_t modules = g_state.module_count.load();
  const size_t ranges = g_state.range_count.load();
  for (size_t m = 0; m < modules; ++m) {
    for (size_t r = 0; r < ranges; ++r) {
      const ModuleRange& range = g_state.ranges[r];
      if (range.module != m) continue;
      for (size_t f = 0; f < count; ++f) {
        if (frames[f] >= range.start && frames[f] <= range.end) return static_cast<int>(m);
      }
    }
  }
  return -1;
}

// Returns false, with no file created, when nothing is prepared or the stack touches no filter
// module; the signal and allocation-failure handlers then release their claim on the crash.
bool RawCrashWriter::Write(int32_t type, int64_t signal, int64_t code, int32_t exception_type,
                           const uintptr_t* frames, size_t count, const char* exception_name,
                           const char* exception_reason) {
  const int dir = g_state.dir_fd.load();
  const int module = MatchModule(frames, count);
  if (dir < 0 || module < 0) return false;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char name[64] = {};
  {
    // ".crash_raw_<pid>_<seconds>" without snprintf.
    int fd = -1;
    // The helpers below only advance `end`; the zero-filled array supplies the terminator.
    char* end = name;
    auto put = [&end](const char* text) {
      while (*text) *end++ = *text++;
    };
    auto put_number = [&end](int64_t value) {
      char digits[24];
      size_t n = 0;
      do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value > 0);
      while (n > 0) *end++ = digits[--n];
    };
    put(kRawRecordPrefix);
    put_number(getpid());
    put("_");
    put_number(now.tv_sec);
    // Opened relative to the prepared directory descriptor, so no path is built here. A symbolic
    // link under this name is refused, an existing file is emptied, and only the owner may read
    // the record.
    fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    {
      // The inner scope ends the writer, and so flushes it, before the descriptor is closed.
      SafeWriter out(fd);
      out.Text(kMagic);
      out.Text("\n");
      out.Line("type", type);
      out.Line("signal", signal);
      out.Line("code", code);
      out.Line("exc_type", exception_type);
      out.Line("time", now.tv_sec);
      out.Line("pid", getpid());
      out.Line("ppid", getppid());
      out.Text("module ");
      out.Text(g_state.modules[module]);
      out.Text("\n");
      if (exception_name) {
        out.Text("exception_name ");
        out.Text(exception_name);
        out.Text("\n");
      }
      if (exception_reason) {
        out.Text("exception_reason ");
        out.Text(exception_reason);
        out.Text("\n");
      }
      out.Put(g_state.fixed, g_state.fixed_size);
      for (size_t f = 0; f < count && f < kRawMaxFrames; ++f) {
        out.Text("frame ");
        out.Hex(frames[f]);
        out.Text("\n");
      }
      WriteThreads(&out);
      // Must come last: the parser takes everything after this line as the memory map, without
      // looking for keys.
      out.Text("maps\n");
      CopyFile("/proc/self/maps", &out);
    }
    close(fd);
  }
  return true;
}

// Fills a local record and moves it to `out` only at the end, so a refused text leaves `out`
// unchanged.
bool ParseRawCrashRecord(const std::string& text, RawCrashRecord* out) {
  if (text.size() > kRawMaxRecordBytes) return false;
  RawCrashRecord record;
  bool has_magic = false, has_type = false, has_time = false, has_maps = false;
  size_t position = 0;
  while (position < text.size()) {
    size_t end = text.find('\n', position);
    // The last line may lack its line break; the position then passes the end and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(position, end - position);
    position = end + 1;
    if (!has_magic) {
      if (line != kMagic) return false;
      has_magic = true;
      continue;
    }
    if (line == "maps") {
      has_maps = true;
      record.maps = position < text.size() ? text.substr(position) : std::string();
      break;
    }
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
    int64_t number = 0;
    if (key == "type") {
      if (!ParseInt64(value, &number) || number < 0 || number > kMaxRawType) return false;
      record.type = static_cast<int32_t>(number);
      has_type = true;
    } else if (key == "time") {
      if (!ParseInt64(value, &record.time) || record.time < 0 || record.time > kMaxRawTime) {
        return false;
      }
      has_time = true;
    } else if (key == "signal") {
      if (!ParseInt64(value, &record.signal)) return false;
    } else if (key == "code") {
      if (!ParseInt64(value, &record.code)) return false;
    } else if (key == "exc_type") {
      if (!ParseInt64(value, &number) || number < 0 || number > INT32_MAX) return false;
      record.exceptionType = static_cast<int32_t>(number);
    } else if (key == "pid") {
      if (!ParseInt64(value, &record.pid)) return false;
    } else if (key == "ppid") {
      if (!ParseInt64(value, &record.ppid)) return false;
    } else if (key == "start_us") {
      if (!ParseInt64(value, &record.startMicros)) return false;
    } else if (key == "name") {
      record.processName = value;
    } else if (key == "exe") {
      record.executablePath = value;
    } else if (key == "module") {
      record.module = value;
    } else if (key == "exception_name") {
      record.exceptionName = value;
    } else if (key == "exception_reason") {
      record.exceptionReason = value;
    } else if (key == "filter") {
      if (record.filterModules.size() == kMaxListEntries) return false;
      record.filterModules.push_back(value);
    } else if (key == "business") {
      const size_t equals = value.find('=');
      if (equals == std::string::npos || record.businessInfo.size() == kMaxListEntries) {
        return false;
      }
      record.businessInfo.emplace(value.substr(0, equals), value.substr(equals + 1));
    } else if (key == "frame") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long address = strtoull(value.c_str(), &end, 16);
      // strtoull accepts a minus sign and wraps the value around, so the sign is refused here; 16
      // digits are the most a 64-bit address needs.
      if (record.frames.size() == kRawMaxFrames || value.empty() || value.size() > 16 ||
          value[0] == '-' || errno != 0 || *end != '\0') {
        return false;
      }
      record.frames.push_back(address);
    } else if (key == "thread") {
      RawThread thread;
      const size_t second = value.find(' ');
      if (second == std::string::npos || record.threads.size() == kMaxThreads ||
          !ParseInt64(value.substr(0, second), &thread.tid) || value.size() < second + 2) {
        return false;
      }
      // In "1234 1 main" the first space is at 4, the flag at 5 and the name starts at 7. A thread
      // without a name is accepted, one without a flag is not.
      thread.crashed = value[second + 1] == '1';
      thread.name = value.size() > second + 3 ? value.substr(second + 3) : std::string();
      record.threads.push_back(thread);
    } else if (key == "tframe") {
      // A frame of the thread on the line before.
      const size_t second = value.find(' ');
      int64_t tid = 0;
      const std::string hex =
          second == std::string::npos ? std::string() : value.substr(second + 1);
      char* end = nullptr;
      errno = 0;
      const unsigned long long address = strtoull(hex.c_str(), &end, 16);
      // The empty check comes first because the later ones read the last thread. A frame whose id
      // differs from that thread's makes the whole record invalid.
      if (record.threads.empty() || !ParseInt64(value.substr(0, second), &tid) ||
          tid != record.threads.back().tid ||
          record.threads.back().frames.size() == kThreadStackMaxFrames || hex.empty() ||
          hex.size() > 16 || hex[0] == '-' || errno != 0 || *end != '\0') {
        return false;
      }
      record.threads.back().frames.push_back(address);
    }
    // Unknown keys are skipped: a newer writer may add lines.
  }
  // A record cut off before its "maps" line is refused here.
  if (!has_type || !has_time || !has_maps || record.module.empty()) return false;
  *out = std::move(record);
  return true;
}

}  // namespace crash
}  // namespace avbase
