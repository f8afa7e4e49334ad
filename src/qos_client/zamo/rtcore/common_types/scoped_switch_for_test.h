// Test helper: sets a process-wide switch for the scope of a test. Header-only so it stays out
// of the library.
//
//   ScopedSwitch<int32_t> adapt(&QivGlobalConfig::qos_config.enable_audio_bw_adpt, 0);
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SCOPED_SWITCH_FOR_TEST_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SCOPED_SWITCH_FOR_TEST_H_

#include <atomic>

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

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SCOPED_SWITCH_FOR_TEST_H_
