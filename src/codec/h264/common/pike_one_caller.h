// Debug check of the encoder's "one caller thread at a time": an entry point opens a scope on
// the object's checker, and a second thread entering while the first is still inside ends the
// process after an error line naming both threads on the encoder's trace. Re-entry from the holding thread is allowed. The
// encoder links nothing of the kit, so this is its own small form of the kit's one-caller
// check; with NDEBUG it compiles to nothing.
#ifndef CODEC_H264_COMMON_PIKE_ONE_CALLER_H_
#define CODEC_H264_COMMON_PIKE_ONE_CALLER_H_

#include <atomic>
#include <cstdint>

#include "codec/h264/common/codec_trace.h"

namespace PikeCommon {

class PikeOneCaller {
 public:
  PikeOneCaller() = default;
  PikeOneCaller(const PikeOneCaller&) = delete;
  PikeOneCaller& operator=(const PikeOneCaller&) = delete;

  class Scope {
   public:
    // `trace` (may be null) carries the report.
    Scope(PikeOneCaller* checker, PikeCodecTrace* trace);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PikeOneCaller* checker_;
    bool claimed_ = false;
  };

 private:
  std::atomic<uint64_t> holder_{0};  // the holding thread's pthread id, 0 when free
};

}  // namespace PikeCommon

#define PIKE_CONCAT_INNER(a, b) a##b
#define PIKE_CONCAT(a, b) PIKE_CONCAT_INNER(a, b)
#if defined(NDEBUG)
#define PIKE_DCHECK_ONE_CALLER(checker, trace) ((void)(checker), (void)(trace))
#else
#define PIKE_DCHECK_ONE_CALLER(checker, trace) \
  ::PikeCommon::PikeOneCaller::Scope PIKE_CONCAT(pike_one_caller_, __LINE__)(&(checker), (trace))
#endif

#endif  // CODEC_H264_COMMON_PIKE_ONE_CALLER_H_
