/*
 * Holds one set of screen-share settings behind a mutex. Readers take a copy through values(),
 * while modify() and updateWithConfig() write to the stored set under the same lock, so a reader
 * sees a change whole or not at all. shared() builds the common instance on first use.
 */
#include "screenshare/qiv_app_config.h"

#include "common/rtcore/rtc_base/logging.h"
#include "platform/video_compression/compression_session.h"
#include "screenshare/qiv_notification_helper.h"

namespace {

QivAppConfigValues Initial() {
  QivAppConfigValues values;
  // The struct gives this field no default, so the constructor and ResetForTesting() both start
  // from here.
  values.profileLevel = platform::kProfileLevelH264MainAuto;
  return values;
}

}  // namespace

QivAppConfig& QivAppConfig::shared() {
  static QivAppConfig config;
  return config;
}

QivAppConfig::QivAppConfig() : values_(Initial()) {}

QivAppConfigValues QivAppConfig::values() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return values_;
}

void QivAppConfig::modify(const std::function<void(QivAppConfigValues*)>& change) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The callback runs with the non-recursive mutex held, so it must not call back into this
  // object.
  change(&values_);
}

void QivAppConfig::updateWithConfig(const QivMessage& config) {
  RTC_LOG(kLogInfo) << "updateWithConfig: " << config.ToJson();
  if (config.empty()) return;
  std::lock_guard<std::mutex> hold(mutex_);
  int64_t number;
  bool flag;
  std::string text;
  // The scratch variables are read only after their getter returns true, so a missing key keeps
  // its stored value.
  if (config.GetInt(kQivKeyIpcMode, &number)) values_.screenShareIPCMode = number;
  if (config.GetInt(kQivKeyShareMode, &number)) values_.screenShareMode = number;
  if (config.GetBool(kQivKeyVideoEncoding, &flag)) values_.videoEncoding = flag;
  if (config.GetInt(kQivKeyVideoFps, &number)) values_.framerate = static_cast<int32_t>(number);
  if (config.GetInt(kQivKeyVideoBps, &number)) values_.bitrate = static_cast<int32_t>(number);
  if (config.GetText(kQivKeyProfileLevel, &text) && !text.empty()) values_.profileLevel = text;
}

void QivAppConfig::ResetForTesting() {
  std::lock_guard<std::mutex> hold(mutex_);
  values_ = Initial();
}
