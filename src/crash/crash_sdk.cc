/*
 * Runs crash handling for one process: a single shared object takes the configuration, while
 * proxies contribute module names, business info and a callback. Its one initialisation has the
 * capture recover earlier crashes, and OnCrash condenses a report that names its module into a
 * one-line description file. That file is then read back as the last crash and deleted, and stored
 * reports go to the uploader. Proxies can be added only after initialisation; their set, guarded
 * by a recursive lock, decides whether the capture is armed and which callbacks a crash reaches.
 */
#include "crash/crash_sdk.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include "crash/crash_file_descriptor.h"
#include "crash/crash_log.h"
#include "crash/crash_uploader.h"
#include "crash/linux_crash_capture.h"

namespace avbase {
namespace crash {
namespace {

constexpr char kUnit[] = "morvo_crash_sdk_impl";
constexpr int kHttpOk = 200;
// Exactly -1 lifts the upload limit; other negative values are clamped to 0 in checkUploadCrash
// and upload nothing.
constexpr int32_t kNoLimit = -1;

// The SDK family's build description, written over what the client gives.
constexpr char kFamilyBuildId[] = "27322521";
constexpr char kFamilyBuildTime[] = "221202105848";
constexpr char kFamilyAppKey[] = "morvo-live-sdk";
constexpr char kFamilyEdition[] = "standard";
constexpr char kFamilySubVer[] = "live_pusher,rtc";
constexpr char kFamilyVersion[] = "1.6.0";

std::string UploadUrl() {
  const char* url = getenv(kCrashUploadUrlVariable);
  // An unset variable becomes an empty string, which checkUploadCrash takes as uploading turned
  // off.
  return url ? url : "";
}

std::string DescFilePath(const std::string& dir) { return dir + "/" + kCrashDescFileName; }

}  // namespace

std::string FrameworkImageName() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&FrameworkImageName), &info) || !info.dli_fname) return "";
  std::string path = info.dli_fname;
  // For the main executable the loader may give just the name it was started by, without a
  // directory, so the real path is taken from /proc. If that fails, the loader's name stays.
  if (path.empty() || path.find('/') == std::string::npos) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) path.assign(exe, n);
  }
  // With no slash, npos + 1 wraps to 0 and the whole string is kept; "/opt/lib/libx.so" has its
  // last slash at 8, so the result starts at 9: "libx.so".
  return path.substr(path.rfind('/') + 1);
}

// Returns the proxy itself so calls can be chained, which requires it to be owned by a shared_ptr.
// Add modules before Install: this call does not tell the capture that the list changed.
std::shared_ptr<CrashSDKProxy> CrashSDKProxy::AddFilterModule(const std::string& module) {
  if (!module.empty()) modules_.insert(module);
  return shared_from_this();
}

bool CrashSDKProxy::AddBusinessInfo(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return false;
  return business_.emplace(key, value).second;
}

void CrashSDKProxy::SetCrashCallback(Callback callback) { callback_ = std::move(callback); }

bool CrashSDKProxy::Install() {
  if (installed_) return true;
  if (!CrashSDK::GetInstance()->AddProxy(shared_from_this())) return false;
  // Set only after AddProxy succeeds, so a failed install can be tried again.
  installed_ = true;
  return true;
}

void CrashSDKProxy::Uninstall() {
  if (!installed_) return;
  installed_ = false;
  CrashSDK::GetInstance()->RemoveProxy(shared_from_this());
}

std::shared_ptr<CrashSDK> CrashSDK::GetInstance() {
  static const std::shared_ptr<CrashSDK> instance(new CrashSDK());
  return instance;
}

CrashSDK::~CrashSDK() {
  if (capture_) capture_->Uninstall();
}

void CrashSDK::InitSDK(const CrashSDKConfig& config, const CrashSDKInfo& info) {
  if (initialised_) return;
  {
    std::lock_guard<std::mutex> hold(init_lock_);
    // Checked again under the lock: a caller that waited here while another initialised must not
    // create a second capture. Its own config and info are ignored.
    if (initialised_) return;
    crash_dir_ = config.crashDir;
    upload_crash_ = config.uploadCrash;
    max_upload_count_ = config.maxUploadCount;
    info_ = info;
    capture_ = CreateCrashCapture(
        this, std::make_shared<CrashFileDescriptor>(crash_dir_),
        [this](std::string& module, CrashType type, CaptureResult result, CrashStackInfo& stack,
               std::shared_ptr<CrashFileDescriptor> file) {
          OnCrash(module, type, result, stack, std::move(file));
        });
    if (upload_crash_) uploader_ = std::make_shared<CrashUploader>(nullptr, nullptr);
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char text[32];
    strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
    start_time_ = text;
    // An earlier crash left only its raw record: its report and description are made now.
    capture_->RecoverPendingCrashes();
    // Must follow the recovery, which writes the description file read here and may add reports
    // for the upload scan below. AddProxy still refuses proxies at this point, so clients learn of
    // a recovered crash from GetLastCrashDescInfo, not from a callback.
    parseCrashDescInfo(crash_dir_);
    checkUploadCrash(crash_dir_);
    // Set last: a concurrent first caller waits on the lock until the last crash is known.
    initialised_ = true;
  }
}

bool CrashSDK::AddProxy(const std::shared_ptr<CrashSDKProxy>& proxy) {
  if (!initialised_ || !proxy) return false;
  std::lock_guard<std::recursive_mutex> hold(proxies_lock_);
  if (proxies_.count(proxy)) return true;
  const bool first = proxies_.empty();
  // Inserted before arming, because the capture reads the filter modules while it installs and
  // must find this proxy's among them.
  proxies_.insert(proxy);
  if (first) {
    if (!capture_->Install()) {
      // Rolled back so that the next proxy again counts as the first and retries the install.
      proxies_.erase(proxy);
      return false;
    }
  } else {
    capture_->OnFilterModulesChanged();
  }
  return true;
}

void CrashSDK::RemoveProxy(const std::shared_ptr<CrashSDKProxy>& proxy) {
  if (!initialised_ || !proxy) return;
  std::lock_guard<std::recursive_mutex> hold(proxies_lock_);
  // A proxy that was not in the set changes nothing, so the capture is neither disarmed nor
  // notified.
  if (!proxies_.erase(proxy)) return;
  if (proxies_.empty()) {
    capture_->Uninstall();
  } else {
    capture_->OnFilterModulesChanged();
  }
}

std::vector<std::string> CrashSDK::GetFilterModules() {
  std::lock_guard<std::recursive_mutex> hold(proxies_lock_);
  CRASH_LOG(1, kUnit, "GetFilterModules");
  std::vector<std::string> modules;
  for (const auto& proxy : proxies_) {
    CRASH_LOG(1, kUnit, "try add proxy's modules, size=%d",
              static_cast<int>(proxy->filter_modules().size()));
    for (const std::string& module : proxy->filter_modules()) {
      // Modules shared by several proxies are listed once: sets {A} and {A, B} give two entries,
      // not three.
      if (std::find(modules.begin(), modules.end(), module) != modules.end()) {
        CRASH_LOG(1, kUnit, "proxy's module is added: %s", module.c_str());
        continue;
      }
      CRASH_LOG(1, kUnit, "add proxy's module: %s", module.c_str());
      modules.push_back(module);
    }
  }
  CRASH_LOG(1, kUnit, "GetFilterModules end, size=%d", static_cast<int>(modules.size()));
  return modules;
}

std::map<std::string, std::string> CrashSDK::GetBusinessInfo() {
  std::lock_guard<std::recursive_mutex> hold(proxies_lock_);
  CRASH_LOG(1, kUnit, "GetBusinessInfo");
  std::map<std::string, std::string> business;
  for (const auto& proxy : proxies_) {
    CRASH_LOG(1, kUnit, "add proxy's businessinfo, size=%d",
              static_cast<int>(proxy->business_info().size()));
    // insert keeps a value already present, so for a shared key the proxy that comes first in the
    // set wins. The set orders by pointer, not by install order.
    business.insert(proxy->business_info().begin(), proxy->business_info().end());
  }
  CRASH_LOG(1, kUnit, "GetBusinessInfo end, size=%d", static_cast<int>(business.size()));
  return business;
}

void CrashSDK::OnCrash(std::string& module, CrashType type, CaptureResult result,
                       CrashStackInfo& stack, std::shared_ptr<CrashFileDescriptor> file) {
  // Works on a copy, so a stack id computed here does not appear in the caller's stack.
  CrashStackInfo summary = stack;
  if (summary.stackId.empty()) summary.stackId = ComputeStackId(summary);
  const CrashDescInfo desc = saveCrashDescInfo(module, summary, type, result, file);
  if (desc.crashFileName.empty() || desc.crashId.empty()) return;
  // Callbacks are copied under the lock and run after its release, so one that uninstalls a proxy
  // cannot invalidate the loop over proxies_.
  std::vector<CrashSDKProxy::Callback> callbacks;
  {
    std::lock_guard<std::recursive_mutex> hold(proxies_lock_);
    for (const auto& proxy : proxies_) {
      if (proxy->filter_modules().count(desc.crashModule) && proxy->callback()) {
        callbacks.push_back(proxy->callback());
      }
    }
  }
  for (const auto& callback : callbacks) callback(desc);
  // The file is uploaded with the other stored files by checkUploadCrash.
}

CrashDescInfo CrashSDK::saveCrashDescInfo(const std::string& module, const CrashStackInfo& stack,
                                          CrashType type, CaptureResult result,
                                          const std::shared_ptr<CrashFileDescriptor>& file) {
  CrashDescInfo desc;
  if (module.empty()) {
    CRASH_LOG(2, kUnit, "saveCrashDescInfo failed: crashModule is empty");
    return desc;
  }
  desc.crashModule = module;
  desc.crashType = type;
  desc.captureResult = result;
  desc.crashTime = std::to_string(static_cast<long long>(file->GetCrashTime()));
  desc.crashFileName = file->GetFileName();
  desc.crashFilePath = file->GetFilePath();
  // Derived from the uid and the file path, so the same report gets the same id whenever it is
  // described.
  desc.crashId = Md5Hex(info_.uid + desc.crashFilePath);
  desc.appFirstIndex = stack.appFirstIndex;
  desc.moduleFirstIndex = stack.moduleFirstIndex;
  desc.stackDeep = stack.stackDeep;
  desc.crashTag = stack.crashTag;
  desc.crashMsg = stack.crashMsg;
  desc.stackId = stack.stackId;
  const std::string line = FormatCrashDescLine(desc);
  CRASH_LOG(2, kUnit, "saveCrashDescInfo{%s}", line.c_str());
  // Owner-only, like the crash files it describes; a file that cannot be opened is skipped.
  const std::string text = line + "\n";
  // Truncation leaves one line at most: when several crashes are recovered in a row, the last one
  // described is the one read back. A failed open or write still returns the description, so
  // callbacks run regardless.
  const int fd = open(DescFilePath(file->GetDir()).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      CRASH_LOG(4, kUnit, "saveCrashDescInfo write failed");
    }
    close(fd);
  }
  return desc;
}

void CrashSDK::parseCrashDescInfo(const std::string& dir) {
  const std::string path = DescFilePath(dir);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  CRASH_LOG(2, kUnit, "parseCrashDescInfo{%s}", text.str().c_str());
  if (text.str().empty()) return;
  parseCrashDescContent(text.str());
  // Removed even if the line did not parse, so a description is looked at in one start only.
  unlink(path.c_str());
}

void CrashSDK::parseCrashDescContent(const std::string& text) {
  if (ParseCrashDescLine(text, &last_crash_)) CRASH_LOG(2, kUnit, "parseCrashDescContent end");
}

void CrashSDK::checkUploadCrash(const std::string& dir) {
  const std::string url = UploadUrl();
  if (!upload_crash_ || !uploader_ || dir.empty() || url.empty()) return;
  DIR* listing = opendir(dir.c_str());
  if (!listing) return;
  std::vector<std::shared_ptr<CrashFileDescriptor>> kept;
  while (const dirent* entry = readdir(listing)) {
    // Skips dot-named entries, which include the raw records still waiting for recovery.
    if (entry->d_name[0] == '.') continue;
    struct stat info {};
    const std::string path = dir + "/" + entry->d_name;
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    auto file = std::make_shared<CrashFileDescriptor>(dir);
    if (file->ParseFileName(entry->d_name)) kept.push_back(file);
  }
  closedir(listing);
  // With a limit of 2 and three reports, the two newest are sent and the oldest stays on disk for
  // a later start. Below the limit no sorting is needed.
  if (max_upload_count_ != kNoLimit && max_upload_count_ < static_cast<int32_t>(kept.size())) {
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a->GetCrashTime() > b->GetCrashTime();
    });
    kept.resize(std::max<int32_t>(max_upload_count_, 0));
  }
  for (const auto& file : kept) {
    const std::string path = file->GetFilePath();
    uploader_->UploadFile(url, file->GetFileName(), path,
                          [path](const CrashUploader::ResponseData& response) {
                            if (response.code == kHttpOk) unlink(path.c_str());
                          });
  }
}

std::shared_ptr<CrashSDKProxy> CreateCrashSDKProxy(const CrashSDKConfig& config,
                                                   const CrashSDKInfo& info) {
  // Fields not overwritten below, such as the uid, pass through from the caller.
  CrashSDKInfo family = info;
  family.sdkBuildId = kFamilyBuildId;
  family.sdkBuildTime = kFamilyBuildTime;
  family.brisalId = kFamilyAppKey;
  family.sdkType = kFamilyEdition;
  family.sdkSubVer = kFamilySubVer;
  family.sdkVersion = kFamilyVersion;
  auto proxy = std::make_shared<CrashSDKProxy>();
  CrashSDK::GetInstance()->InitSDK(config, family);
  // The proxy is returned uninstalled: the caller adds its modules and callback, then calls
  // Install.
  return proxy->AddFilterModule(FrameworkImageName());
}

}  // namespace crash
}  // namespace avbase
