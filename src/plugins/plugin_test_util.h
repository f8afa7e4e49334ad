// Helpers of the plugin tests: a sink plugin that keeps what reaches it, a camera double and
// a capture of the tagged log lines.
#ifndef PLUGINS_PLUGIN_TEST_UTIL_H_
#define PLUGINS_PLUGIN_TEST_UTIL_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/video_capture_interface.h"
#include "common/pusher_records/media_frame.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/logging.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "logging/log_printf.h"

namespace avcore {
namespace testing_util {

class SinkPlugin : public PluginInterface {
 public:
  SinkPlugin(MicroCoreHandler* core, int32_t id)
      : PluginInterface(core, id, "Sink", "sk", nullptr, avcore::kPluginThreadModeFixed) {}
  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(data);
    return 0;
  }
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Everything that arrived so far, after the queue ran what was posted before the call.
  std::vector<std::shared_ptr<PluginData>> Items() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
  }
  // Lets go of what arrived (pooled buffers go back to their pool).
  void Clear() {
    GetTaskQueue()->Flush(true, true);
    std::lock_guard<std::mutex> lock(mutex_);
    items_.clear();
  }
  std::shared_ptr<vyx::VideoFrame> Frame(size_t i) {
    auto items = Items();
    return i < items.size() ? std::dynamic_pointer_cast<vyx::VideoFrame>(items[i]) : nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<PluginData>> items_;
};

// Lines of the tagged logger (sink id 2) and of the stream logger.
class LogLines {
 public:
  int Count(const std::string& text) { return files_.Count(text) + stream_.Count(text); }
  std::vector<std::string> Matching(const std::string& text) {
    auto a = files_.Matching(text);
    auto b = stream_.Matching(text);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

 private:
  rtc::LogCaptureForTest files_{kLogFileSinkId};
  rtc::LogCaptureForTest stream_{0};
};

}  // namespace testing_util
}  // namespace avcore

#endif  // PLUGINS_PLUGIN_TEST_UTIL_H_
