// A plugin for tests: records what reached it, in order, as text.
#ifndef CORE_TEST_PLUGIN_H_
#define CORE_TEST_PLUGIN_H_

#include <memory>
#include <string>

#include "core/core_test_util.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"

namespace avcore {
namespace testing_util {

// Each processing override adds one line to the trace and returns 0, so a test can compare Events
// with the expected order. Plugins given the same trace write into one list, which shows their
// order relative to each other.
class TestPlugin : public PluginInterface {
 public:
  // The default trace is made anew at each construction, so plugins share one only when the test
  // passes it in.
  TestPlugin(MicroCoreHandler* core, int32_t id, const std::string& prefix = "Test",
             int32_t mode = SerialTaskQueue::kThreadModeFixed,
             std::shared_ptr<Trace> trace = std::make_shared<Trace>())
      : PluginInterface(core, id, prefix, "tp", nullptr, mode), trace_(std::move(trace)) {}

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>& link) override {
    // An item of type 10 that came over a link reads "data10 link"; without a link it reads
    // "data10 direct".
    trace_->Add("data" + std::to_string(data->type) + (link ? " link" : " direct"));
    return 0;
  }
  int32_t MsgProcess(const std::shared_ptr<PluginMsg>& msg) override {
    // Carries the plugin's name, which tells apart plugins that share a trace.
    trace_->Add(name() + " msg" + std::to_string(msg->type));
    return 0;
  }
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override {
    return Note("link", link);
  }
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override {
    return Note("unlink", link);
  }
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override {
    return Note("dest_link", link);
  }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override {
    return Note("dest_unlink", link);
  }

  std::vector<std::string> Events() { return trace_->Items(); }
  void Flush() { GetTaskQueue()->Flush(true, true); }

 private:
  // Writes, for example, "link 1>2", with "-" for an end that is no longer there. The link itself
  // must not be null.
  int32_t Note(const std::string& what, const std::shared_ptr<PluginLinkInfo>& link) {
    auto source = link->GetSource();
    auto destination = link->GetDestination();
    trace_->Add(what + " " + (source ? std::to_string(source->id()) : "-") + ">" +
                (destination ? std::to_string(destination->id()) : "-"));
    return 0;
  }

  std::shared_ptr<Trace> trace_;
};

}  // namespace testing_util
}  // namespace avcore

#endif  // CORE_TEST_PLUGIN_H_
