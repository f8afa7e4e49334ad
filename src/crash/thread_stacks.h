// Stacks of the other threads of a crashing process. The crash handler asks all of them at once
// with a reserved real-time signal (tgkill); each thread's handler walks its own frame pointers
// from the interrupted context into a pre-allocated slot of its own, reading the stack through
// the kernel so that a broken chain ends the walk instead of faulting. The asking side waits a
// bounded time for the answers. Everything here that runs at a crash is async-signal-safe.
#ifndef CRASH_THREAD_STACKS_H_
#define CRASH_THREAD_STACKS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace avbase {
namespace crash {

// The program counter and at most 50 frame-pointer steps.
constexpr size_t kThreadStackMaxFrames = 51;

// The reserved signal: SIGRTMAX - 7.
int ThreadStackSignal();

// Installs the handler of the reserved signal. False, leaving the signal alone, when the
// process already handles it: then no other thread's stack is collected.
bool InstallThreadStackHandler();
// Restores what was there before.
void UninstallThreadStackHandler();

// Threads asked at one crash; the others' stacks are left out.
constexpr size_t kThreadStackSlots = 256;

// Async-signal-safe. Asks the threads `tids` of this process (at most kThreadStackSlots) for
// their stacks and waits until all have answered or `timeout_ns` has passed. Once per process.
void RequestThreadStacks(const int64_t* tids, size_t count, int64_t timeout_ns);
// Async-signal-safe, after RequestThreadStacks: the frames of `tid` (innermost first), 0 when
// it was not asked or did not answer. A thread caught writing its answer gets `timeout_ns` more.
size_t TakeThreadStack(int64_t tid, uintptr_t* frames, size_t max, int64_t timeout_ns);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_THREAD_STACKS_H_
