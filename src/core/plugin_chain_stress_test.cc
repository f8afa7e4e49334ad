// Several producers feed a chain of three plugins; every item must arrive once and in order
// per source, and the chain must shut down cleanly while items are still in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rtcore/rtc_base/event.h"
#include "core/core_errors.h"
#include "core/micro_core.h"
#include "core/plugin_interface.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"

namespace avcore {
namespace {

constexpr int kProducers = 4;
constexpr int kItemsPerProducer = 4000;

struct SequencedData : public PluginData {
  SequencedData(int32_t type, int source_id, int sequence)
      : PluginData(type), source(source_id), seq(sequence) {}
  int source;
  int seq;
};

// Hands every item on along its outgoing link; the last stage records what arrived.
class StagePlugin : public PluginInterface {
 public:
  StagePlugin(MicroCoreHandler* core, int32_t id)
      : PluginInterface(core, id, "Stage", "st", nullptr, 1) {}

  int32_t DataProcess(const std::shared_ptr<PluginData>& data,
                      const std::shared_ptr<PluginLinkInfo>&) override {
    GetTaskQueue()->monitor()->IncConsumeState(IsVideoDataType(data->type) ? 1 : 0, 0);
    if (out_) {
      int32_t result;
      // A full destination refuses the item; wait for room rather than lose it.
      while ((result = out_->SendData(data)) == kErrCoreRefused) std::this_thread::yield();
      return result;
    }
    auto item = std::static_pointer_cast<SequencedData>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    received_[item->source].push_back(item->seq);
    if (++count_ == wanted_) reached_.Set();
    return 0;
  }
  int32_t LinkProcess(const std::shared_ptr<PluginLinkInfo>& link) override {
    out_ = link;
    return 0;
  }
  int32_t UnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override {
    out_.reset();
    return 0;
  }
  int32_t DestLinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }
  int32_t DestUnlinkProcess(const std::shared_ptr<PluginLinkInfo>&) override { return 0; }

  // Sets the returned event once `count` items in all have arrived.
  rtc::Event& ExpectCount(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = count;
    // Still set from an earlier count, the event would not wait for this one.
    reached_.Reset();
    if (count_ >= wanted_) reached_.Set();
    return reached_;
  }
  std::map<int, std::vector<int>> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::shared_ptr<PluginLinkInfo> out_;  // this plugin's queue only
  std::mutex mutex_;
  std::map<int, std::vector<int>> received_;
  int count_ = 0;
  int wanted_ = -1;
  rtc::Event reached_{true, false};
};

TEST(PluginChainStressTest, EveryItemArrivesOnceInOrderAndShutdownIsClean) {
  MicroCoreHandler core;
  std::vector<std::shared_ptr<StagePlugin>> stages;
  for (int id = 1; id <= 3; ++id) {
    stages.push_back(std::make_shared<StagePlugin>(&core, id));
    ASSERT_EQ(stages.back()->Init(), kCoreOk);
  }
  ASSERT_EQ(core.LinkSourceDest(stages[0], stages[1], nullptr), kCoreOk);
  ASSERT_EQ(core.LinkSourceDest(stages[1], stages[2], nullptr), kCoreOk);
  for (auto& stage : stages) stage->GetTaskQueue()->Flush(true, true);

  // Phase one: a fixed number of items per producer, retried while the first queue is full.
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      const int32_t type = p % 2 ? kPluginDataRawVideo : kPluginDataRawAudio;
      for (int seq = 0; seq < kItemsPerProducer; ++seq) {
        auto item = std::make_shared<SequencedData>(type, p, seq);
        while (core.SendData(stages[0], item) == kErrCoreRefused) std::this_thread::yield();
      }
    });
  }
  for (auto& producer : producers) producer.join();
  producers.clear();
  stages[2]->ExpectCount(kProducers * kItemsPerProducer).Wait(rtc::Event::kForever);
  auto received = stages[2]->Received();
  ASSERT_EQ(received.size(), static_cast<size_t>(kProducers));
  for (auto& [source, seqs] : received) {
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kItemsPerProducer)) << source;
    for (int i = 0; i < kItemsPerProducer; ++i) ASSERT_EQ(seqs[i], i) << source;
  }
  // Items refused at the cap were counted as queued but never consumed.
  for (auto& stage : stages) {
    auto& queue = *stage->GetTaskQueue();
    EXPECT_EQ(queue.monitor()->GetPending(0) + queue.monitor()->GetPending(1),
              queue.GetDataDropCount());
  }

  // Phase two: producers keep sending while the chain is taken down from its head.
  std::atomic<int> stopped_producers{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int seq = kItemsPerProducer;; ++seq) {
        auto item = std::make_shared<SequencedData>(kPluginDataRawAudio, p, seq);
        int32_t result;
        while ((result = core.SendData(stages[0], item)) == kErrCoreRefused) {
          std::this_thread::yield();
        }
        if (result == kErrCoreStopped) break;
      }
      ++stopped_producers;
    });
  }
  stages[2]->ExpectCount(kProducers * kItemsPerProducer + 500).Wait(rtc::Event::kForever);
  for (auto& stage : stages) EXPECT_EQ(stage->UnInit(), kCoreOk);
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(stopped_producers.load(), kProducers);
  EXPECT_EQ(core.GetLinkCount(), 0u);
  for (auto& [source, seqs] : stages[2]->Received()) {
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_LT(seqs[i - 1], seqs[i]) << source;
  }
  stages.clear();
}

}  // namespace
}  // namespace avcore
