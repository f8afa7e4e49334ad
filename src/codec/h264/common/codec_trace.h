// The encoder library's trace: PikeLog stamps each message with "[ViroD264] this = 0x<codec>, "
// and a severity word, and the per-encoder PikeCodecTrace filters it by level, renders it into
// at most 1023 characters and hands it to the trace callback (standard error by default).
// No locks: buffers live on the stack, so worker threads may log at once; the callback must be
// safe to call from several threads.
#ifndef CODEC_H264_COMMON_CODEC_TRACE_H_
#define CODEC_H264_COMMON_CODEC_TRACE_H_

#include <cstdarg>
#include <cstdint>

namespace PikeCommon {

// Severity levels of the encoder's messages.
enum : int32_t {
  kPikeLogError = 1,
  kPikeLogWarning = 2,
  kPikeLogInfo = 4,
  kPikeLogDebug = 8,
  kPikeLogDetail = 16,
};

// Size of the message buffers; a line is at most this minus one characters.
constexpr int32_t kPikeTraceBufferSize = 1024;

typedef void (*PikeLogFunc)(void* owner, int32_t level, const char* format, va_list args);
typedef void (*PikeTraceCallback)(void* context, int32_t level, const char* text);

struct PikeLogContext {
  PikeLogFunc log;
  void* owner;           // passed back as the log function's first argument
  void* codec_instance;  // printed in the prefix
};

// Drops the text: the encoder writes nothing to the process's output by itself; a host that
// wants its lines sets a trace callback.
void PikeDefaultTraceOutput(void* context, int32_t level, const char* text);

// Prefixes the message and passes it, unformatted, to the context's log function, which renders
// the caller's arguments once, after filtering.
void PikeLog(PikeLogContext* context, int32_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

class PikeCodecTrace {
 public:
  static constexpr int32_t kDefaultTraceLevel = kPikeLogWarning;

  PikeCodecTrace();
  ~PikeCodecTrace();
  PikeCodecTrace(const PikeCodecTrace&) = delete;
  PikeCodecTrace& operator=(const PikeCodecTrace&) = delete;

  void SetCodecInstance(void* codec);
  // Negative levels are ignored; 0 drops every message.
  void SetTraceLevel(int32_t level);
  // Null silences the output.
  void SetTraceCallback(PikeTraceCallback callback);
  void SetTraceCallbackContext(void* context);

  int32_t trace_level() const { return level_; }
  PikeLogContext* log_context() { return &log_context_; }

  // The log function of every trace object's context; `owner` is the trace object.
  static void TraceMessage(void* owner, int32_t level, const char* format, va_list args);

 private:
  int32_t level_ = kDefaultTraceLevel;
  PikeTraceCallback callback_ = &PikeDefaultTraceOutput;
  void* callback_context_ = nullptr;
  PikeLogContext log_context_;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_CODEC_TRACE_H_
