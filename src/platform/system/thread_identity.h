// Identity of the calling OS thread: the kernel thread id stands in for the mobile OS's
// thread port number, and names are cut to the 15 characters Linux keeps.
#ifndef PLATFORM_SYSTEM_THREAD_IDENTITY_H_
#define PLATFORM_SYSTEM_THREAD_IDENTITY_H_

#include <cstdint>
#include <string>

namespace platform {

// Longest thread name the kernel stores (16 bytes with the terminating zero).
constexpr size_t kMaxThreadNameLength = 15;

int32_t CurrentThreadId();
int32_t CurrentProcessId();

// Names the calling thread; longer names are cut to kMaxThreadNameLength.
void SetCurrentThreadName(const std::string& name);
std::string CurrentThreadName();

}  // namespace platform

#endif  // PLATFORM_SYSTEM_THREAD_IDENTITY_H_
