// Test helpers: set a process-wide switch, or keep the whole switch block, for the scope of a
// test. Header-only so they stay out of the library.
//
//   ScopedSwitch<int32_t> adapt(&QivGlobalConfig::qos_config.enable_audio_bw_adpt, 0);
//   ScopedQosConfigForTest keep;  // a test that decodes gray configurations
#ifndef COMMON_RTC_RECORDS_SCOPED_SWITCH_FOR_TEST_H_
#define COMMON_RTC_RECORDS_SCOPED_SWITCH_FOR_TEST_H_

#include <atomic>

#include "common/rtc_records/qiv_global_config.h"

namespace rtcore_qos {

template <typename T>
class ScopedSwitch {
 public:
  ScopedSwitch(std::atomic<T>* value, T setting)
      : value_(value), saved_(value->exchange(setting)) {}
  ~ScopedSwitch() { value_->store(saved_); }
  ScopedSwitch(const ScopedSwitch&) = delete;
  ScopedSwitch& operator=(const ScopedSwitch&) = delete;

 private:
  std::atomic<T>* const value_;
  const T saved_;
};

// Saves every switch of QivGlobalConfig::qos_config and the long-term-reference switch, and
// puts them back at the end of the scope.
class ScopedQosConfigForTest {
 public:
  ScopedQosConfigForTest() : ltr_(ltr.load()) { Copy(QivGlobalConfig::qos_config, &saved_); }
  ~ScopedQosConfigForTest() {
    Copy(saved_, &QivGlobalConfig::qos_config);
    ltr.store(ltr_);
  }
  ScopedQosConfigForTest(const ScopedQosConfigForTest&) = delete;
  ScopedQosConfigForTest& operator=(const ScopedQosConfigForTest&) = delete;

 private:
  static void Copy(const QosConfig& from, QosConfig* to) {
#define ZAMO_QOS_COPY_SWITCH(kind, name, label, initial) to->name.store(from.name.load());
    ZAMO_QOS_SWITCHES(ZAMO_QOS_COPY_SWITCH)
#undef ZAMO_QOS_COPY_SWITCH
    to->video_ex_bit18.store(from.video_ex_bit18.load());
    to->pacer_queue_scale_param.store(from.pacer_queue_scale_param.load());
    to->layer_drop_level.store(from.layer_drop_level.load());
    to->video_clean_level.store(from.video_clean_level.load());
  }

  QosConfig saved_;
  const bool ltr_;
};

}  // namespace rtcore_qos

#endif  // COMMON_RTC_RECORDS_SCOPED_SWITCH_FOR_TEST_H_
