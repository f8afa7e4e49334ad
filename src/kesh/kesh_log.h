// The sharpening library's own logger: one line "[KESH-function:line]text" for the kit's
// logger (each call site rate-limited), at most 4095 bytes with its newline (longer texts are
// cut). Lines below level 1 are never written; nothing is written before load-time set-up or
// after exit.
#ifndef KESH_KESH_LOG_H_
#define KESH_KESH_LOG_H_

#include <cstdint>

namespace kesh {

void log_message(int32_t level, const char* function, int32_t line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace kesh

// `line` is the line number the library's log lines have always carried.
#define KESH_LOG(level, line, ...) ::kesh::log_message(level, __func__, line, __VA_ARGS__)

#endif  // KESH_KESH_LOG_H_
