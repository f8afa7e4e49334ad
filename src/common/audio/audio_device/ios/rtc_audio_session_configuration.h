// What the audio session is configured to: a plain record with per-device defaults, and the
// three shared records (the one applied for voice, the one found before the kit took the
// session over, and a snapshot of the live session).
#ifndef COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_CONFIGURATION_H_
#define COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_CONFIGURATION_H_

#include <cstdint>
#include <memory>
#include <string>

class RTCAudioSessionConfiguration {
 public:
  // Mix with others and allow Bluetooth.
  static constexpr uint64_t kDefaultCategoryOptions = 0x5;
  static constexpr double kLowPerformanceSampleRate = 16000.0;
  static constexpr double kHighPerformanceSampleRate = 48000.0;
  static constexpr double kLowPerformanceIOBufferDuration = 0.06;
  static constexpr double kHighPerformanceIOBufferDuration = 0.02;

  RTCAudioSessionConfiguration();

  std::string category;
  uint64_t categoryOptions;
  std::string mode;
  double sampleRate;
  double ioBufferDuration;
  int64_t inputNumberOfChannels;
  int64_t outputNumberOfChannels;

  // A single processor, or the models "iPhone4,1" and "iPhone8,2".
  static bool IsLowPerformanceDevice();
  static bool IsLowPerformanceDevice(long processor_count, const std::string& model);
  // 16000 on a low-performance device, else 48000.
  static int32_t GetPreferredSampleRate();

  // A new record from the live shared session.
  static std::shared_ptr<RTCAudioSessionConfiguration> currentConfiguration();
  // Created with the defaults on first read; null makes the next read a fresh record.
  static std::shared_ptr<RTCAudioSessionConfiguration> rtCoreConfiguration();
  static void setRtCoreConfiguration(std::shared_ptr<RTCAudioSessionConfiguration> configuration);
  static std::shared_ptr<RTCAudioSessionConfiguration> userConfiguration();
  static void setUserConfiguration(std::shared_ptr<RTCAudioSessionConfiguration> configuration);
};

#endif  // COMMON_AUDIO_AUDIO_DEVICE_IOS_RTC_AUDIO_SESSION_CONFIGURATION_H_
