// The parameters every event report carries: device, application and session, built once per
// process, with the local time stamped on each use; the once-per-session and the periodic
// hardware parameters; and the key names and event numbers offered to reporters.
// Thread-safe: the tables are built under a lock.
#ifndef REPORT_QIV_LIVE_EVENT_REPORT_COMMON_PARAMS_H_
#define REPORT_QIV_LIVE_EVENT_REPORT_COMMON_PARAMS_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class QivLiveEventReportCommonParams {
 public:
  using Params = std::map<std::string, std::string>;

  static QivLiveEventReportCommonParams& shared();

  // "livesdkv", "lv", "tt", "den", "osn", "osv", "duuid", "app_id", "app_n", "sesid", "zone",
  // "module" and the current "time"; entries whose source yields nothing are left out.
  Params getCommonParamsDic();
  // "cp", "ci", "gi", "gl_v", "db", "dma".
  Params getCommonOnceParamDic();
  // "cpu", "mem", "ele", each printed with "%f".
  Params getCommonCyclistParamDic();

  // The local time as "yyyy-MM-dd HH:mm:ss.SSS".
  std::string timeStamp() const;
  // "UTC" and the first two characters after "GMT" of the zone's description.
  std::string getTimeZone() const;
  static std::string TimeZoneText(int32_t offset_seconds);
  // A new UUID, upper case with dashes.
  static std::string createUUID();

  const std::string& sessionId() const { return sessionId_; }

  std::string getSDKVersionkey() const { return "av"; }
  std::string getSubModuleNamekey() const { return "md"; }
  std::string getSessionIdkey() const { return "ri"; }
  std::string getTraceIdkey() const { return "ti"; }
  std::string getRequestIdkey() const { return "reqid"; }
  std::string getUserIdkey() const { return "uid"; }
  std::string getRoomIdkey() const { return "rid"; }
  std::string getVideoUrlkey() const { return "vu"; }
  std::string getVideoTypekey() const { return "vt"; }
  std::string getEnvironmentTypeKey() const { return "se"; }
  std::string getPelmorAppIdKey() const { return "qiv_app_id"; }
  std::string getRoleKey() const { return "role"; }
  int32_t getOnceEventId() const { return 6001; }
  int32_t getCyclistEventId() const { return 6002; }
  int32_t getCrashEventId() const { return 6005; }

 private:
  QivLiveEventReportCommonParams();
  void setupCommonParamDic();
  void setupOnceParamDic();

  std::mutex mutex_;
  const std::string sessionId_;
  const std::string zone_;
  Params commonParamDic_;
  Params onceParamDic_;
};

#endif  // REPORT_QIV_LIVE_EVENT_REPORT_COMMON_PARAMS_H_
