#include "crash/linux_crash_capture.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <sstream>
#include <vector>

#include "crash/crash_file_descriptor.h"
#include "crash/crash_info.h"
#include "crash/crash_log.h"
#include "crash/crash_report.h"
#include "crash/raw_crash_record.h"
#include "crash/thread_stacks.h"

namespace avbase {
namespace crash {
namespace {

constexpr char kUnit[] = "morvo_crash_capture_impl";

// Fatal signals. SIGPIPE is left alone: it does not end the process, and capturing it would
// reset every signal to its default action.
constexpr int kSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackBytes = 64 * 1024;
// Frames of the capture itself in the allocation-failure and terminate paths.
constexpr int kHandlerFrames = 2;

// How long a signal on another thread waits for the crash being handled, and how often it looks.
constexpr int64_t kHandlingWaitNs = 10LL * 1000 * 1000 * 1000;
constexpr long kHandlingPollNs = 1000 * 1000;

std::atomic<bool> g_crash_happened{false};
// The thread handling the claimed crash (writing its record, handing it on), 0 while none is.
std::atomic<long> g_handling_thread{0};

struct sigaction g_saved_actions[kSignalCount];
std::atomic<bool> g_signals_saved{false};
alignas(16) char g_alt_stack[kAltStackBytes];
// The spare stack serves one thread: two threads crashing on it at once would overwrite each
// other's frames.
std::atomic<bool> g_alt_stack_given{false};

std::new_handler g_saved_new_handler = nullptr;
std::terminate_handler g_saved_terminate = nullptr;

// Frames of the calling thread without the capture's own `skip` innermost ones. With `caller`
// (a handler's return address) they start there instead: an interposed backtrace (a sanitizer's)
// adds a frame, and a handler's own frame would attribute every crash to the kit.
__attribute__((noinline)) size_t CaptureFrames(uintptr_t* frames, size_t skip,
                                               uintptr_t caller = 0) {
  void* raw[kRawMaxFrames];
  const int count = backtrace(raw, kRawMaxFrames);
  int first = static_cast<int>(skip) + 1;
  for (int i = 0; caller != 0 && i < count; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == caller) {
      first = i;
      break;
    }
  }
  size_t kept = 0;
  for (int i = first; i < count; ++i) frames[kept++] = reinterpret_cast<uintptr_t>(raw[i]);
  return kept;
}

uintptr_t ContextPc(void* context) {
  if (!context) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

long CurrentThreadId() { return syscall(SYS_gettid); }

int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Marks the calling thread as the one handling the claimed crash while it is in scope.
class HandlingCrash {
 public:
  HandlingCrash() { g_handling_thread.store(CurrentThreadId()); }
  ~HandlingCrash() { g_handling_thread.store(0); }
};

// Every captured signal back to its default action (with its saved mask and flags), once.
void ResetSignals() {
  if (!g_signals_saved.exchange(false)) return;
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction reset = g_saved_actions[i];
    reset.sa_flags &= ~SA_SIGINFO;
    reset.sa_handler = SIG_DFL;
    sigaction(kSignals[i], &reset, nullptr);
  }
}

void ChainAndResetSignals(int signal, siginfo_t* info, void* context) {
  if (!g_signals_saved.load()) return;
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] != signal) continue;
    const struct sigaction& saved = g_saved_actions[i];
    if ((saved.sa_flags & SA_SIGINFO) && saved.sa_sigaction)
      saved.sa_sigaction(signal, info, context);
  }
  ResetSignals();
}

// A signal after the crash of the process was claimed: another thread's crash being handled, a
// fault in a handler that crash is handed on to, or a fault after a recorded allocation failure
// that the host survived. Returning at once would repeat a fault for ever, and abort() would end
// the process in the middle of another thread's record. So wait (bounded) until another thread
// has handled its crash, then give the signals their default action: the fault recurs, or abort
// raises again, and ends the process.
void OnCrashAlreadyClaimed() {
  const long self = CurrentThreadId();
  const int64_t deadline = MonotonicNs() + kHandlingWaitNs;
  long handler = g_handling_thread.load();
  while (handler != 0 && handler != self && MonotonicNs() < deadline) {
    timespec pause{0, kHandlingPollNs};
    nanosleep(&pause, nullptr);
    handler = g_handling_thread.load();
  }
  ResetSignals();
}

// Async-signal-safe: no allocation, no locks, no formatting library.
void SignalHandler(int signal, siginfo_t* info, void* context) {
  if (!LinuxCrashCapture::MarkCrashHappened()) {
    OnCrashAlreadyClaimed();
    return;
  }
  HandlingCrash handling;
  uintptr_t frames[kRawMaxFrames];
  size_t count = CaptureFrames(frames, 0);
  // Start at the faulting instruction: the frames before it are the handler's.
  const uintptr_t pc = ContextPc(context);
  size_t first = count;
  for (size_t i = 0; i < count; ++i) {
    if (frames[i] == pc) {
      first = i;
      break;
    }
  }
  // Without the faulting instruction in the unwound stack, only it is known: the handler's
  // own frames would attribute every crash to the kit.
  if (first == count && pc != 0) {
    frames[0] = pc;
    first = 0;
    count = 1;
  }
  const bool reported =
      count > first && RawCrashWriter::Write(kCrashTypeSignal, signal, info ? info->si_code : 0,
                                             ExceptionTypeForSignal(signal), frames + first,
                                             count - first, nullptr, nullptr);
  ChainAndResetSignals(signal, info, context);
  if (!reported) LinuxCrashCapture::ResetCrashHappened();
}

void NewErrorHandler() {
  if (!LinuxCrashCapture::MarkCrashHappened()) return;
  bool reported = false;
  {
    HandlingCrash handling;
    uintptr_t frames[kRawMaxFrames];
    const size_t count = CaptureFrames(frames, kHandlerFrames - 1,
                                       reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    reported =
        RawCrashWriter::Write(kCrashTypeNewError, SIGABRT, 0, ExceptionTypeForSignal(SIGABRT),
                              frames, count, nullptr, nullptr);
  }
  // The previous handler may throw std::bad_alloc (its way to give up): the handler and the
  // claim are settled on that way out too. Else this handler stayed installed with the crash
  // claimed, returned at once on every later failure, and the allocator retried for ever.
  struct Settle {
    std::new_handler previous;
    bool reported;
    ~Settle() {
      std::set_new_handler(previous);
      if (!reported) LinuxCrashCapture::ResetCrashHappened();
    }
  } settle{g_saved_new_handler, reported};
  g_saved_new_handler = nullptr;
  if (settle.previous) settle.previous();
}

void TerminateHandler() {
  if (LinuxCrashCapture::MarkCrashHappened()) {
    HandlingCrash handling;
    uintptr_t frames[kRawMaxFrames];
    const size_t count = CaptureFrames(frames, kHandlerFrames - 1,
                                       reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
    std::string name = "unknown";
    std::string reason;
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      name = status == 0 && readable ? readable : type->name();
      free(readable);
      // The one boundary where a thrown object is inspected: its message goes in the report.
      try {
        std::rethrow_exception(std::current_exception());
      } catch (const std::exception& e) {
        reason = e.what();
      } catch (...) {
      }
    }
    for (std::string* text : {&name, &reason}) {
      for (char& c : *text) {
        if (c == '\n' || c == '\r') c = ' ';
      }
    }
    // The claim is kept even without a record: the process ends below, and the SIGABRT of that
    // abort() is this crash's end, whose stack holds this handler, a frame of the kit.
    RawCrashWriter::Write(kCrashTypeException, SIGABRT, 0, ExceptionTypeForSignal(SIGABRT), frames,
                          count, name.c_str(), reason.c_str());
  }
  if (g_saved_terminate) g_saved_terminate();
  abort();
}

class SignalInterruptCapture : public LinuxCrashSubCapture {
 public:
  ~SignalInterruptCapture() override {
    if (!installed) return;
    UninstallThreadStackHandler();
    if (!g_signals_saved.exchange(false)) return;
    for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_saved_actions[i], nullptr);
  }
  CrashType GetType() const override { return kCrashTypeSignal; }
  bool Install(std::string* error) override {
    // The handler may run on a broken stack: the first installing thread gets a spare one.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) &&
        !g_alt_stack_given.exchange(true)) {
      stack_t spare{};
      spare.ss_sp = g_alt_stack;
      spare.ss_size = sizeof(g_alt_stack);
      sigaltstack(&spare, nullptr);
    }
    std::string refused;
    size_t installed_count = 0;
    for (size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction action {};
      action.sa_sigaction = &SignalHandler;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaddset(&action.sa_mask, kSignals[i]);
      if (sigaction(kSignals[i], &action, &g_saved_actions[i]) != 0) {
        CRASH_LOG(4, kUnit, "DarwinCrashHandler::install signal %d error", kSignals[i]);
        refused += (refused.empty() ? "" : ", ") + std::to_string(kSignals[i]);
        continue;
      }
      ++installed_count;
    }
    g_signals_saved = true;
    // The other threads' stacks: left out when the host uses the reserved signal itself.
    if (!InstallThreadStackHandler()) {
      CRASH_LOG(2, kUnit, "signal %d is in use: crash reports carry the crashed thread only",
                ThreadStackSignal());
    }
    if (!refused.empty() && error) *error = "install signal capture error for " + refused;
    return installed_count > 0;
  }
};

class NewErrorCapture : public LinuxCrashSubCapture {
 public:
  ~NewErrorCapture() override {
    if (!installed) return;
    // Also clears our handler when none was there before.
    if (std::get_new_handler() == &NewErrorHandler) std::set_new_handler(g_saved_new_handler);
    g_saved_new_handler = nullptr;
  }
  CrashType GetType() const override { return kCrashTypeNewError; }
  bool Install(std::string*) override {
    const std::new_handler current = std::get_new_handler();
    if (current != &NewErrorHandler) g_saved_new_handler = current;
    std::set_new_handler(&NewErrorHandler);
    return true;
  }
};

class UncaughtExceptionCapture : public LinuxCrashSubCapture {
 public:
  ~UncaughtExceptionCapture() override {
    if (!installed) return;
    if (std::get_terminate() == &TerminateHandler) std::set_terminate(g_saved_terminate);
    g_saved_terminate = nullptr;
  }
  CrashType GetType() const override { return kCrashTypeException; }
  bool Install(std::string*) override {
    const std::terminate_handler current = std::get_terminate();
    if (current != &TerminateHandler) g_saved_terminate = current;
    std::set_terminate(&TerminateHandler);
    return true;
  }
};

std::map<CrashType, std::weak_ptr<LinuxCrashSubCapture>>& Registry() {
  static auto* registry = new std::map<CrashType, std::weak_ptr<LinuxCrashSubCapture>>();
  return *registry;
}

std::string ReadRecord(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<size_t>(info.st_size) > kRawMaxRecordBytes) {
    return std::string();
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::shared_ptr<LinuxCrashCapture> LinuxCrashCapture::GetInstance() {
  static const auto instance = std::shared_ptr<LinuxCrashCapture>(new LinuxCrashCapture());
  return instance;
}

bool LinuxCrashCapture::MarkCrashHappened() { return !g_crash_happened.exchange(true); }
void LinuxCrashCapture::ResetCrashHappened() { g_crash_happened = false; }

bool LinuxCrashCapture::PrepareWriter() {
  if (!RawCrashWriter::Prepare(file_->GetDir(), provider_->GetFilterModules(),
                               provider_->GetBusinessInfo())) {
    CRASH_LOG(4, kUnit, "open crash dir failed: %s", file_->GetDir().c_str());
    return false;
  }
  // The first backtrace loads the unwinder; do it here rather than inside a handler.
  void* warm[4];
  backtrace(warm, 4);
  return true;
}

bool LinuxCrashCapture::DoInstall() {
  if (installed_) return true;
  if (!PrepareWriter()) return false;
  for (CrashType type : {kCrashTypeException, kCrashTypeSignal, kCrashTypeNewError}) {
    std::string error;
    std::shared_ptr<LinuxCrashSubCapture> capture = CreateSubCapture(type, &error);
    if (!capture) {
      CRASH_LOG(4, kUnit, "Create capture for %d error!! %s", type, error.c_str());
      captures_.clear();
      RawCrashWriter::Close();
      return false;
    }
    captures_[type] = capture;
  }
  installed_ = true;
  return true;
}

void LinuxCrashCapture::DoUninstall() {
  if (!installed_.exchange(false)) return;
  captures_.clear();
  RawCrashWriter::Close();
}

void LinuxCrashCapture::OnFilterModulesChanged() {
  if (installed_) PrepareWriter();
}

void LinuxCrashCapture::RecoverPendingCrashes() {
  if (!setup_) return;
  const std::string dir = file_->GetDir();
  DIR* listing = opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (strncmp(entry->d_name, kRawRecordPrefix, strlen(kRawRecordPrefix)) == 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(listing);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    RawCrashRecord record;
    if (!ParseRawCrashRecord(ReadRecord(path), &record)) {
      unlink(path.c_str());
      CRASH_LOG(4, kUnit, "drop invalid crash record: %s", name.c_str());
      continue;
    }
    auto file = std::make_shared<CrashFileDescriptor>(dir);
    file->MakeFileName(static_cast<time_t>(record.time), provider_);
    // Crashes of two processes in the same second name their reports alike: the later record
    // waits for a start at which the earlier report has been uploaded, rather than overwrite it.
    struct stat existing {};
    if (lstat(file->GetFilePath().c_str(), &existing) == 0) {
      CRASH_LOG(2, kUnit, "crash record %s waits for %s", name.c_str(),
                file->GetFileName().c_str());
      continue;
    }
    unlink(path.c_str());
    const auto images = LinuxCrashInfo::ImagesFromMaps(record.maps);
    const auto thread = LinuxCrashInfo::MakeThreadFromLines(
        LinuxCrashInfo::SymbolizeAddresses(record.frames, images));
    LinuxCrashInfo::AttachImages(thread, images);
    const auto stack = WriteCrashReport(record, images, thread, provider_, file->GetFilePath());
    CrashStackInfo summary = stack ? *stack : CrashStackInfo();
    std::string module = record.module;
    if (callback_) {
      callback_(module, static_cast<CrashType>(record.type),
                stack ? kCaptureSuccess : kCaptureFailed, summary, file);
    }
  }
}

std::shared_ptr<CrashCapture> CreateCrashCapture(CrashDumpInfoProvider* provider,
                                                 std::shared_ptr<CrashFileDescriptor> file,
                                                 CrashCapture::CrashCallback callback) {
  std::shared_ptr<LinuxCrashCapture> capture = LinuxCrashCapture::GetInstance();
  capture->Setup(provider, std::move(file), std::move(callback));
  return capture;
}

std::shared_ptr<LinuxCrashSubCapture> CreateSubCapture(CrashType type, std::string* error) {
  auto& registry = Registry();
  const auto found = registry.find(type);
  if (found != registry.end()) {
    if (auto live = found->second.lock()) {
      CRASH_LOG(1, kUnit, "Create capture for crash type:%d from crash", type);
      return live;
    }
    registry.erase(found);
  }
  std::shared_ptr<LinuxCrashSubCapture> capture;
  switch (type) {
    case kCrashTypeSignal:
      capture = std::make_shared<SignalInterruptCapture>();
      break;
    case kCrashTypeNewError:
      capture = std::make_shared<NewErrorCapture>();
      break;
    case kCrashTypeException:
      capture = std::make_shared<UncaughtExceptionCapture>();
      break;
    default:
      CRASH_LOG(4, kUnit, "Can not found capture for crash type: %d", type);
      return nullptr;
  }
  std::string failure;
  capture->installed = capture->Install(&failure);
  if (!capture->installed) {
    CRASH_LOG(4, kUnit, "Setup capture for crash type: %d ERROR! %s", type, failure.c_str());
    if (error) *error = failure;
    return nullptr;
  }
  CRASH_LOG(2, kUnit, "Create capture for crash type:%d SUCCESS", type);
  registry[type] = capture;
  return capture;
}

}  // namespace crash
}  // namespace avbase
