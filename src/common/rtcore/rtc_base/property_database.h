// The process-wide key/value store through which devices and encoders share state, such as
// "app.bBackground" or "mic.bOpen". Keys are a component, a dot, a type letter (b boolean,
// i integer, s string) and a name; values are text ("%d", "true"/"false", or as given) and
// typed only by the accessor. Every operation takes a table selector: true for the main
// table, which all components use; false for a second table that behaves the same.
#ifndef COMMON_RTCORE_RTC_BASE_PROPERTY_DATABASE_H_
#define COMMON_RTCORE_RTC_BASE_PROPERTY_DATABASE_H_

#include <map>
#include <mutex>
#include <string>

namespace rtc {

// Keys in use.
constexpr char kPropAppBackground[] = "app.bBackground";
constexpr char kPropMicOpen[] = "mic.bOpen";
constexpr char kPropMicInterrupt[] = "mic.bInterrupt";
constexpr char kPropMicErrorCode[] = "mic.iErrorCode";
constexpr char kPropSpeakerErrorCode[] = "speaker.iErrorCode";
constexpr char kPropMicPortType[] = "mic.iPortType";
constexpr char kPropSpeakerPortType[] = "speaker.iPortType";
constexpr char kPropMicPortName[] = "mic.sPortName";
constexpr char kPropSpeakerPortName[] = "speaker.sPortName";
constexpr char kPropAdmLayer[] = "adm.iLayer";
constexpr char kPropCamOpen[] = "cam.bOpen";
constexpr char kPropAudioEnable[] = "audio.bEnable";
constexpr char kPropVideoEnable[] = "video.bEnable";
constexpr char kPropAccompanyPlaying[] = "audio.bAccompanyPlaying";

// One table, without locking.
class DataDiction {
 public:
  virtual ~DataDiction() = default;

  void SetInt(const std::string& key, int value);
  void SetBool(const std::string& key, bool value);
  void SetString(const std::string& key, const std::string& value);
  // Decimal with leading blanks skipped; 0 for text that does not start with a number.
  int GetInt(const std::string& key, int default_value) const;
  // False only for the text "false".
  bool GetBool(const std::string& key, bool default_value) const;
  std::string GetString(const std::string& key, const std::string& default_value) const;
  void Clear() { values_.clear(); }

 private:
  std::map<std::string, std::string> values_;
};

class PropertyDatabase {
 public:
  static PropertyDatabase& Instance();

  virtual ~PropertyDatabase() = default;

  // Insert or replace; always 0.
  int SetInt(bool first_table, const std::string& key, int value);
  int SetBool(bool first_table, const std::string& key, bool value);
  int SetString(bool first_table, const std::string& key, const std::string& value);
  // The key's value, or `default_value` when absent.
  int GetInt(bool first_table, const std::string& key, int default_value);
  bool GetBool(bool first_table, const std::string& key, bool default_value);
  std::string GetString(bool first_table, const std::string& key, const std::string& default_value);
  // Empties both tables.
  void ClearForTesting();

 private:
  DataDiction& Table(bool first_table) { return first_table ? first_ : second_; }
  std::mutex& Lock(bool first_table) { return first_table ? first_lock_ : second_lock_; }

  DataDiction first_;
  std::mutex first_lock_;
  DataDiction second_;
  std::mutex second_lock_;
};

}  // namespace rtc

#endif  // COMMON_RTCORE_RTC_BASE_PROPERTY_DATABASE_H_
