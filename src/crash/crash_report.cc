/*
 * Builds the text report of a crash from the raw record the crashed process left, together with
 * its images and its symbolised crash stack. WriteCrashReport marks the kit's images, summarises
 * the crash stack, puts the whole text together in memory and only then writes it to an owner-only
 * file. The summary it returns is also printed in the report's user information, so the two agree.
 * Signals are described by Mach exception names. The one thing kept between reports is the device
 * id file in the crash directory.
 */
#include "crash/crash_report.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <fstream>
#include <random>
#include <set>

#include "crash/crash_log.h"
#include "crash/crash_types.h"
#include "crash/raw_crash_record.h"
#include "platform/system/device_model.h"

namespace avbase {
namespace crash {
namespace {

using LinuxCrashInfo::FramePtr;
using LinuxCrashInfo::ImagePtr;
using LinuxCrashInfo::ThreadInfo;
using LinuxCrashInfo::ThreadPtr;

constexpr char kCrashVersion[] = "1.4.0";
constexpr char kReportVersion[] = "104";
// Put before each business key as well, so a business key sdkVersion and the SDK's own version
// share one entry.
constexpr char kUserInfoPrefix[] = "trv_";
constexpr char kDeviceIdFile[] = ".crash_device_id";
constexpr char kNoDeviceId[] = "no device id";
// The state code is appended to this text, which gives "... thread: -1".
constexpr char kNoThreadState[] = "Fail to get information about thread: ";
// A thread that did not answer the crash handler's request for its stack.
constexpr int kNoThreadStateCode = -1;

// Makes a random (version 4) UUID of 36 characters plus the terminator. The masks set the fixed
// bits: the third group begins with 4 and the fourth with 8, 9, A or B. With b = 0x12345678 the
// second and third groups are 1234 and 4678.
std::string NewUuidString() {
  std::random_device random;
  char text[37];
  const uint32_t a = random(), b = random(), c = random(), d = random();
  snprintf(text, sizeof(text), "%08X-%04X-%04X-%04X-%04X%08X", a, b >> 16, (b & 0x0fff) | 0x4000,
           (c >> 16 & 0x3fff) | 0x8000, c & 0xffff, d);
  return text;
}

// A random identifier kept in the crash directory (owner-only), stands in for the vendor id.
std::string GetDeviceId(const std::string& dir) {
  const std::string path = dir + "/" + kDeviceIdFile;
  std::string id;
  std::getline(std::ifstream(path), id);
  // Only the length is checked: a missing, empty or cut-off file gives another length, and a new
  // id is made.
  if (id.size() == 36) return id;
  id = NewUuidString();
  // O_NOFOLLOW makes the open fail when the path is a symbolic link, so nothing is written through
  // one.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    const bool written = write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
    close(fd);
    if (written) return id;
  }
  return id.empty() ? kNoDeviceId : id;
}

std::string GetCodeType(const std::string& machine) {
  if (machine == "x86_64") return "X86-64";
  // Must come before the "arm" prefix test below, which "arm64" would also match.
  if (machine == "aarch64" || machine == "arm64") return "ARM-64";
  // Covers i386 to i686: four characters, an i and then any one character before "86".
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "X86";
  if (machine.compare(0, 3, "arm") == 0) return "ARM";
  if (machine.compare(0, 3, "ppc") == 0) return "PPC";
  return "unSupport";
}

std::string GetOsVersionText() {
  struct utsname name {};
  // When uname fails the build text is empty, and the brackets are left out with it.
  const std::string build = uname(&name) == 0 ? name.version : "";
  const std::string version = platform::SystemVersionText();
  return build.empty() ? "Linux " + version : "Linux " + version + " (" + build + ")";
}

// "YYYY-MM-dd HH:mm:ss.SSS Z" in local time ("YYYY" being the week-based year).
std::string FormatTime(int64_t micros) {
  // Splits the microseconds: 1669978728123456 gives the second 1669978728 and, further down, the
  // milliseconds 123.
  const time_t seconds = micros / 1000000;
  struct tm local {};
  // Fails when the year does not fit the calendar structure; the date is then left empty in the
  // report.
  if (!localtime_r(&seconds, &local)) return std::string();
  char date[32], zone[8];
  strftime(date, sizeof(date), "%G-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof(zone), "%z", &local);
  char text[64];
  snprintf(text, sizeof(text), "%s.%03d %s", date, static_cast<int>(micros / 1000 % 1000), zone);
  return text;
}

// Lets each name mark at most one image, the first whose name contains it, and each image use up
// one name. `modules` is a copy because used names are removed from it. With images host and
// libmorvo.so, the names libmorvo.so and MorvoLivePusher mark the second image and leave the other
// name over. The result holds plain pointers, valid only while `images` keeps its elements.
std::set<const LinuxCrashInfo::BinaryImageInfo*> MarkImages(const std::vector<ImagePtr>& images,
                                                            std::vector<std::string> modules) {
  std::set<const LinuxCrashInfo::BinaryImageInfo*> marked;
  for (const ImagePtr& image : images) {
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      if (image->name.find(*it) == std::string::npos) continue;
      marked.insert(image.get());
      modules.erase(it);
      // The erase has made the iterator invalid, so the loop must end here.
      break;
    }
  }
  return marked;
}

// Frames count as the application's when they are in the executable or in the kit's own images
// (the marked ones): unlike an application bundle, a shared library of the kit may be installed
// apart from the host, and its crashes would otherwise have no module frame at all.
CrashStackInfo SummarizeStack(const ThreadPtr& thread, const std::string& module,
                              const std::string& executable,
                              const std::set<const LinuxCrashInfo::BinaryImageInfo*>& kit) {
  CrashStackInfo stack;
  stack.stackDeep = static_cast<int32_t>(thread->frames.size());
  for (size_t i = 0; i < thread->frames.size(); ++i) {
    const FramePtr& frame = thread->frames[i];
    // A frame whose address lies in no image has a null image pointer.
    const bool in_kit = frame->image && kit.count(frame->image.get()) > 0;
    // Skipped frames still count in the index and the depth. For 0x9999, 0x8010 and 0x1010, with
    // the kit at 0x8000, both indexes become 1 and the depth stays 3.
    if (!in_kit && LinuxCrashInfo::IsOutsideApp(frame, executable)) continue;
    // Set once, by the first frame that counts; it stays -1 when there is none.
    if (stack.appFirstIndex < 0) stack.appFirstIndex = static_cast<int32_t>(i);
    if (LinuxCrashInfo::ImageNameContains(frame, module)) {
      stack.moduleFirstIndex = static_cast<int32_t>(i);
      char tag[24];
      // The offset within the image, not the address, so the tag is the same wherever the library
      // was loaded. 0x8010 in an image at 0x8000 gives 0000000000000010.
      snprintf(tag, sizeof(tag), "%016" PRIx64, LinuxCrashInfo::GetImageOffset(frame));
      stack.crashTag = tag;
      stack.crashMsg = frame->imageName;
      // The module frame nearest the crash decides; going on would overwrite it with a caller
      // further down the stack.
      break;
    }
  }
  return stack;
}

}  // namespace

std::string FormatKeyValueBlock(const KeyValueList& pairs) {
  size_t width = 0;
  for (const auto& pair : pairs) width = std::max(width, pair.first.size());
  // Room for the colon and at least one space after the longest key.
  width += 2;
  std::string text;
  for (const auto& [key, value] : pairs) {
    std::string head = key + ":";
    head.resize(std::max(head.size(), width), ' ');
    text += head + value + "\n";
  }
  return text;
}

// Keys come out sorted, as the map holds them. Without `quoted` the values stay bare, which suits
// numbers and true; an empty map gives just the two braces around an empty line.
std::string FormatDictionary(const std::map<std::string, std::string>& map, bool quoted) {
  std::string text = "{\n";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) text += ",\n";
    first = false;
    text += "    \"" + key + "\": " + (quoted ? "\"" + value + "\"" : value);
  }
  return text + "\n}\n";
}

KeyValueList MakeExceptionInfo(int32_t type, int64_t code, int64_t subcode) {
  static const std::map<int32_t, const char*> kExceptions = {
      {1, "EXC_BAD_ACCESS"},     {2, "EXC_BAD_INSTRUCTION"},
      {3, "EXC_ARITHMETIC"},     {4, "EXC_EMULATION"},
      {5, "EXC_SOFTWARE"},       {6, "EXC_BREAKPOINT"},
      {7, "EXC_SYSCALL"},        {8, "EXC_MACH_SYSCALL"},
      {9, "EXC_RPC_ALERT"},      {10, "EXC_CRASH"},
      {11, "EXC_RESOURCE"},      {12, "EXC_GUARD"},
      {13, "EXC_CORPSE_NOTIFY"}, {256, "EXC_CORPSE_VARIANT_BIT"}};
  // This platform's signal numbering.
  static const char* const kSignals[] = {
      "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
      "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
      "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
      "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
  const auto exception = kExceptions.find(type);
  // The table starts at signal 1, hence the minus one; the range check keeps 0, negative and
  // real-time signals from reading outside it.
  const char* signal_name = code >= 1 && code <= 31 ? kSignals[code - 1] : "???";
  char type_text[64], codes[64];
  snprintf(type_text, sizeof(type_text), "%s (%s)",
           exception == kExceptions.end() ? "???" : exception->second, signal_name);
  // A negative subcode is printed as its 64-bit two's complement: -6 becomes 0xfffffffffffffffa.
  snprintf(codes, sizeof(codes), "0x%016" PRIx64 ", 0x%016" PRIx64, static_cast<uint64_t>(code),
           static_cast<uint64_t>(subcode));
  return {{"Exception Type", type_text}, {"Exception Codes", codes}};
}

// The numbers returned are keys of the table in MakeExceptionInfo and must stay in step with it.
// Signals not listed, such as SIGABRT, count as a plain crash, 10.
int32_t ExceptionTypeForSignal(int signal) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      return 1;  // EXC_BAD_ACCESS
    case SIGILL:
      return 2;  // EXC_BAD_INSTRUCTION
    case SIGFPE:
      return 3;  // EXC_ARITHMETIC
    case SIGTRAP:
      return 6;  // EXC_BREAKPOINT
    default:
      return 10;  // EXC_CRASH
  }
}

// `crash_thread` must already be symbolised and have its images attached, for it is used here as
// it is, and `images` must be the set it was attached to, since the kit's images are recognised by
// pointer. Returns null when there are no threads or the file could not be written in full.
std::shared_ptr<CrashStackInfo> WriteCrashReport(const RawCrashRecord& record,
                                                 const std::vector<ImagePtr>& images,
                                                 const ThreadPtr& crash_thread,
                                                 CrashDumpInfoProvider* provider,
                                                 const std::string& path) {
  if (record.threads.empty()) return nullptr;
  CrashSDKInfo& info = provider->GetSDKInfo();
  const auto marked = MarkImages(images, record.filterModules);
  const auto stack = std::make_shared<CrashStackInfo>(
      SummarizeStack(crash_thread, record.module, record.executablePath, marked));

  std::string process = record.processName + " [" + std::to_string(record.pid) + "]";
  // Cuts name and process id together to 63 characters, so a very long name loses its end and the
  // id.
  process.resize(std::min<size_t>(process.size(), 63));
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is used.
  const std::string exe_name = record.executablePath.substr(record.executablePath.rfind('/') + 1);
  const KeyValueList block_a = {{"Incident Identifier", NewUuidString()},
                                {"CrashReporter Key", GetDeviceId(provider->GetCrashDir())},
                                {"Hardware Model", platform::HardwareModel()},
                                {"Process", process},
                                {"Path", record.executablePath},
                                {"Identifier", exe_name},
                                {"Version", info.sdkVersion},
                                {"AppVersion", info.appVersion},
                                {"BundleVersion", ""},
                                {"k_crash_ver", kCrashVersion},
                                {"UDID", info.uid},
                                {"Code Type", GetCodeType(platform::HardwareModel())},
                                {"Parent Process", "? [" + std::to_string(record.ppid) + "]"},
                                {"SdkSubVer", info.sdkSubVer},
                                {"SdkBuildId", info.sdkBuildId},
                                {"SdkBuildTime", info.sdkBuildTime},
                                {"SdkBuildType", info.sdkType}};
  // The report is built after the crash: its date is the crash's.
  const KeyValueList block_b = {{"Date/Time", FormatTime(record.time * 1000000)},
                                {"Launch Time", FormatTime(record.startMicros)},
                                {"OS Version", GetOsVersionText()},
                                {"Report Version", kReportVersion}};

  std::vector<ThreadPtr> threads;
  // Stays 0 when no thread in the record is marked as crashed.
  size_t crashed_index = 0;
  for (const RawThread& raw : record.threads) {
    auto thread = std::make_shared<ThreadInfo>();
    // The crashed thread is not symbolised here, because its stack is `crash_thread`, which takes
    // its place when the threads are printed. A thread without frames gets an error text instead.
    if (!raw.crashed && !raw.frames.empty()) {
      thread = LinuxCrashInfo::MakeThreadFromLines(
          LinuxCrashInfo::SymbolizeAddresses(raw.frames, images));
      LinuxCrashInfo::AttachImages(thread, images);
    } else {
      thread->errorText = kNoThreadState + std::to_string(kNoThreadStateCode);
    }
    // Set only now, because the branch above may have replaced the thread object with a new one.
    thread->crashed = raw.crashed;
    // Threads are numbered by their place in the record, not by their system id; the "Crashed
    // Thread" line uses the same numbers.
    thread->index = static_cast<int32_t>(threads.size());
    thread->name = raw.name;
    if (raw.crashed) crashed_index = threads.size();
    threads.push_back(thread);
  }

  // The signal goes in as the code and the record's code as the subcode.
  KeyValueList exception = MakeExceptionInfo(record.exceptionType, record.signal, record.code);
  exception.emplace_back("Crashed Thread", std::to_string(crashed_index));
  std::string text = FormatKeyValueBlock(block_a) + "\n" + FormatKeyValueBlock(block_b) + "\n";
  text += FormatKeyValueBlock(exception) + "\n";
  // One of the two is enough; the other then prints as empty quotes.
  if (!record.exceptionName.empty() || !record.exceptionReason.empty()) {
    text += "Application Specific Information:\n*** Terminating app due to uncaught exception '" +
            record.exceptionName + "', reason: '" + record.exceptionReason + "'\n\n";
  }
  text += "Last Exception Backtrace:\n" +
          LinuxCrashInfo::FormatThreadBacktrace(crash_thread, marked) + "\n";
  for (const ThreadPtr& thread : threads) {
    char head[64];
    if (!thread->name.empty())
      text += "Thread " + std::to_string(thread->index) + " name:  " + thread->name + "\n";
    snprintf(head, sizeof(head), "Thread %d%s:", thread->index, thread->crashed ? " Crashed" : "");
    text += std::string(head) + "\n";
    // The crashed thread repeats the stack already shown as the last exception backtrace, under
    // its own number.
    text += LinuxCrashInfo::FormatThreadBacktrace(thread->crashed ? crash_thread : thread, marked) +
            "\n";
  }
  text += "Binary Images:\n" + LinuxCrashInfo::FormatBinaryImages(images) + "\n";

  char active[32];
  // The crash time is in seconds and the start in microseconds, so both are brought to
  // microseconds and then to seconds: a crash at 100 and a start at 40500000 give 59.500000.
  snprintf(active, sizeof(active), "%.6f",
           (record.time * 1000000.0 - static_cast<double>(record.startMicros)) * 0.000001);
  // Apart from the active time, which serves both entries, these values are the same in each
  // report.
  const std::map<std::string, std::string> stats = {{"active_time_since_last_crash", active},
                                                    {"active_time_since_launch", active},
                                                    {"application_active", "true"},
                                                    {"application_in_foreground", "true"},
                                                    {"background_time_since_last_crash", "0"},
                                                    {"background_time_since_launch", "0"},
                                                    {"launches_since_last_crash", "1"},
                                                    {"sessions_since_last_crash", "1"},
                                                    {"sessions_since_launch", "1"}};
  text += "Application Stats:\n" + FormatDictionary(stats, false) + "\n";

  std::map<std::string, std::string> user = {
      {"trv_sdkVersion", info.sdkVersion}, {"trv_sdkSubVer", info.sdkSubVer},
      {"trv_sdkBuildId", info.sdkBuildId}, {"trv_sdkBuildTime", info.sdkBuildTime},
      {"trv_sdkType", info.sdkType},       {"trv_appPkgName", info.appPkgName}};
  // Runs after the SDK's own values, so a business key of the same name replaces them: sdkVersion
  // "9.9" overwrites "1.6.0" under trv_sdkVersion.
  for (const auto& [key, value] : record.businessInfo) user[kUserInfoPrefix + key] = value;
  // The stack summary is stored last, so no business key can replace it and the report agrees with
  // the returned value.
  user["trv_appFirstIndex"] = std::to_string(stack->appFirstIndex);
  user["trv_moduleFirstIndex"] = std::to_string(stack->moduleFirstIndex);
  user["trv_stackDeep"] = std::to_string(stack->stackDeep);
  user["trv_crashTag"] = stack->crashTag;
  user["trv_crashMsg"] = stack->crashMsg;
  text += "User Info:\n" + FormatDictionary(user, true) + "\n";

  // Reports hold stacks and the device id: owner-only.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  size_t sent = 0;
  // write may take only part of the text, so the loop goes on from the first unsent byte and stops
  // on an error or when nothing is taken.
  while (sent < text.size()) {
    const ssize_t n = write(fd, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += n;
  }
  close(fd);
  // The summary stands for a complete report: a single missing byte gives null instead.
  return sent == text.size() ? stack : nullptr;
}

}  // namespace crash
}  // namespace avbase
