/*
 * Collects the call stacks of other threads by signalling them and letting each write its own
 * frames into a slot. InstallThreadStackHandler has to succeed first; RequestThreadStacks then
 * fills the slots, publishes their number in g_asked and sends the signals, StackRequestHandler
 * answers on the signalled thread, and TakeThreadStack copies an answer out. A slot changes hands
 * through its atomic state: tid, tid | kWriting, tid | kDone, or back to 0 when no answer is
 * wanted or possible.
 */
#include "crash/thread_stacks.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

namespace avbase {
namespace crash {
namespace {

constexpr size_t kMaxSteps = kThreadStackMaxFrames - 1;
// A slot holds 0 (free), a thread id (asked), or that id with one of these bits.
constexpr int64_t kWriting = int64_t{1} << 40;
// Linux thread ids stay far below 2^40, so neither bit can collide with an id.
constexpr int64_t kDone = int64_t{1} << 41;
constexpr int64_t kPollNs = 50 * 1000;

// count and frames belong to the handler that moved state to kWriting; the asking side may read
// them only after loading kDone with acquire.
struct Slot {
  std::atomic<int64_t> state{0};
  size_t count = 0;
  uintptr_t frames[kThreadStackMaxFrames];
};
Slot g_slots[kThreadStackSlots];
std::atomic<size_t> g_asked{0};
// Not cleared after a request, so a second one cannot refill slots that a late handler may still
// be writing.
std::atomic<bool> g_requested{false};
std::atomic<bool> g_installed{false};
struct sigaction g_saved;

// On other processors both stay 0: the answer then has no frames but still reaches kDone, so the
// asking side does not wait for nothing.
void ContextRegisters(const void* context, uintptr_t* pc, uintptr_t* fp) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  *fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  *fp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
#else
  (void)uc;
  *pc = 0;
  *fp = 0;
#endif
}

// Reads the frame record at `fp` (next frame pointer, return address) through the kernel.
bool ReadFrameRecord(uintptr_t fp, uintptr_t record[2]) {
  iovec local{record, 2 * sizeof(uintptr_t)};
  iovec remote{reinterpret_cast<void*>(fp), 2 * sizeof(uintptr_t)};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<long>(2 * sizeof(uintptr_t));
}

void StackRequestHandler(int, siginfo_t*, void* context) {
  // The interrupted code may be about to read errno, which the system calls below can change.
  const int saved_errno = errno;
  const int64_t tid = syscall(SYS_gettid);
  const size_t asked = g_asked.load(std::memory_order_acquire);
  for (size_t i = 0; context != nullptr && i < asked; ++i) {
    Slot& slot = g_slots[i];
    int64_t expected = tid;
    // Claims the slot only while it holds the bare id. After a withdrawal to 0, or once answered,
    // a late signal writes nothing here.
    if (!slot.state.compare_exchange_strong(expected, tid | kWriting)) continue;
    uintptr_t pc = 0, fp = 0;
    ContextRegisters(context, &pc, &fp);
    size_t n = 0;
    if (pc != 0) slot.frames[n++] = pc;
    // The program counter plus 50 steps makes 51 entries, exactly the size of frames.
    for (size_t step = 0; step < kMaxSteps && fp != 0; ++step) {
      uintptr_t record[2];
      if (!ReadFrameRecord(fp, record) || record[1] < 2) break;
      slot.frames[n++] = record[1];
      // Callers' frames lie above: anything else is no chain of frames.
      if (record[0] <= fp) break;
      fp = record[0];
    }
    slot.count = n;
    slot.state.store(tid | kDone, std::memory_order_release);
    break;
  }
  errno = saved_errno;
}

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Waits while `slot` holds `state`, up to `deadline`; the slot's value then.
int64_t WaitWhile(const Slot& slot, int64_t state, int64_t deadline) {
  int64_t now_state = slot.state.load(std::memory_order_acquire);
  while (now_state == state && NowNs() < deadline) {
    timespec pause{0, kPollNs};
    nanosleep(&pause, nullptr);
    now_state = slot.state.load(std::memory_order_acquire);
  }
  return now_state;
}

}  // namespace

int ThreadStackSignal() { return SIGRTMAX - 7; }

bool InstallThreadStackHandler() {
  if (g_installed.load()) return true;
  struct sigaction current {};
  if (sigaction(ThreadStackSignal(), nullptr, &current) != 0) return false;
  // An ignored signal counts as taken too, since SIG_IGN differs from SIG_DFL.
  const bool taken = (current.sa_flags & SA_SIGINFO) ? current.sa_sigaction != nullptr
                                                     : current.sa_handler != SIG_DFL;
  if (taken) return false;
  struct sigaction action {};
  action.sa_sigaction = &StackRequestHandler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(ThreadStackSignal(), &action, &g_saved) != 0) return false;
  g_installed.store(true);
  return true;
}

void UninstallThreadStackHandler() {
  if (!g_installed.exchange(false)) return;
  sigaction(ThreadStackSignal(), &g_saved, nullptr);
}

void RequestThreadStacks(const int64_t* tids, size_t count, int64_t timeout_ns) {
  // Tested in this order, a call made before installation does not use up the single request.
  if (!g_installed.load() || g_requested.exchange(true)) return;
  size_t asked = 0;
  for (size_t i = 0; i < count && asked < kThreadStackSlots; ++i) {
    if (tids[i] > 0) g_slots[asked++].state.store(tids[i], std::memory_order_relaxed);
  }
  // Stored after the ids and before the first signal, so a handler that sees this count also sees
  // its id.
  g_asked.store(asked, std::memory_order_release);
  const pid_t pid = getpid();
  for (size_t i = 0; i < asked; ++i) {
    const int64_t tid = g_slots[i].state.load();
    if (syscall(SYS_tgkill, pid, tid, ThreadStackSignal()) != 0) {
      int64_t expected = tid;
      g_slots[i].state.compare_exchange_strong(expected, 0);  // gone meanwhile
    }
  }
  // One deadline covers all slots: 200 silent threads cost timeout_ns once, not 200 times.
  const int64_t deadline = NowNs() + timeout_ns;
  for (size_t i = 0; i < asked; ++i) {
    int64_t state = g_slots[i].state.load(std::memory_order_acquire);
    while (state != 0 && !(state & kDone) && NowNs() < deadline) {
      timespec pause{0, kPollNs};
      nanosleep(&pause, nullptr);
      state = g_slots[i].state.load(std::memory_order_acquire);
    }
  }
}

size_t TakeThreadStack(int64_t tid, uintptr_t* frames, size_t max, int64_t timeout_ns) {
  const size_t asked = g_asked.load(std::memory_order_acquire);
  for (size_t i = 0; i < asked; ++i) {
    Slot& slot = g_slots[i];
    int64_t state = slot.state.load(std::memory_order_acquire);
    if (state != tid && state != (tid | kWriting) && state != (tid | kDone)) continue;
    if (state == tid) {
      int64_t expected = tid;
      // If the exchange fails, the handler got there first and expected now holds the state it
      // set.
      if (slot.state.compare_exchange_strong(expected, 0)) return 0;  // withdrawn: no answer
      state = expected;
    }
    // Answering: a walk of at most 50 reads ends soon unless the thread is held up.
    if (state == (tid | kWriting)) state = WaitWhile(slot, state, NowNs() + timeout_ns);
    if (state != (tid | kDone)) return 0;
    size_t n = 0;
    for (; n < slot.count && n < max; ++n) frames[n] = slot.frames[n];
    return n;
  }
  return 0;
}

}  // namespace crash
}  // namespace avbase
