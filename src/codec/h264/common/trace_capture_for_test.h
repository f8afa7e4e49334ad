// Test helper: installs itself as the trace callback of one PikeCodecTrace and records the
// lines that reach it, with their levels, while it lives. Thread-safe; header-only so it stays
// out of the library.
#ifndef CODEC_H264_COMMON_TRACE_CAPTURE_FOR_TEST_H_
#define CODEC_H264_COMMON_TRACE_CAPTURE_FOR_TEST_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codec/h264/common/codec_trace.h"

namespace PikeCommon {

class TraceCaptureForTest {
 public:
  // `level` becomes the trace level, so the lines the test wants pass the filter.
  explicit TraceCaptureForTest(PikeCodecTrace* trace, int32_t level = kPikeLogDetail)
      : trace_(trace) {
    trace_->SetTraceLevel(level);
    trace_->SetTraceCallbackContext(this);
    trace_->SetTraceCallback(&TraceCaptureForTest::OnLine);
  }
  ~TraceCaptureForTest() {
    trace_->SetTraceCallback(nullptr);
    trace_->SetTraceCallbackContext(nullptr);
  }
  TraceCaptureForTest(const TraceCaptureForTest&) = delete;
  TraceCaptureForTest& operator=(const TraceCaptureForTest&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : lines_) out.push_back(entry.second);
    return out;
  }
  std::vector<int32_t> levels() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int32_t> out;
    for (const auto& entry : lines_) out.push_back(entry.first);
    return out;
  }
  // Number of lines holding `text`.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& entry : lines_) count += entry.second.find(text) != std::string::npos;
    return count;
  }
  bool Contains(const std::string& text) { return Count(text) > 0; }

 private:
  static void OnLine(void* context, int32_t level, const char* text) {
    TraceCaptureForTest* self = static_cast<TraceCaptureForTest*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(level, text);
  }

  PikeCodecTrace* trace_;
  std::mutex mutex_;
  std::vector<std::pair<int32_t, std::string>> lines_;
};

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_TRACE_CAPTURE_FOR_TEST_H_
