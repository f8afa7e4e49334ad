// The cloud configuration's outside bytes: a fetched reply (applied as the fetch thread applies
// it, which caches a good document) and the cache file read back at start. The input is both:
// the reply, then the same bytes as a cache file of its own; each result is read through the
// look-ups the kit makes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/pusher_support/cloud_config_manager_impl.h"
#include "common/pusher_records/common_names.h"

namespace {

// A private directory for the cache file, removed at exit (the path outlives every static
// destructor).
const std::string& CacheDir() {
  static const std::string* dir = [] {
    char path[] = "/tmp/morvo_cloud_config_fuzz_XXXXXX";
    auto* made = new std::string(mkdtemp(path) != nullptr ? std::string(path) + "/" : "");
    std::atexit([] {
      std::remove((CacheDir() + avcore::kCloudConfigCacheFile).c_str());
      rmdir(CacheDir().c_str());
    });
    return made;
  }();
  return *dir;
}

void ReadBack(avcore::CloudConfigManagerImpl* manager) {
  for (const char* module : {avcore::kCloudModuleDeviceConfig, avcore::kCloudModuleSdkConfig,
                             avcore::kCloudModuleNetworkConfig, "absent"}) {
    for (const char* key : {"enable", "value", ""}) {
      manager->GetBool(module, key, true);
      manager->GetInt(module, key, 7);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = CacheDir();
  if (dir.empty()) return 0;
  const std::string cache = dir + avcore::kCloudConfigCacheFile;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::remove(cache.c_str());
  {
    // The fetched reply, over no earlier configuration; a good one is cached and read back.
    auto fetched = std::make_shared<avcore::CloudConfigManagerImpl>();
    fetched->Init(0, dir);
    fetched->ApplyFetchedText(text, "");
    ReadBack(fetched.get());
    auto restarted = std::make_shared<avcore::CloudConfigManagerImpl>();
    restarted->Init(0, dir);
    ReadBack(restarted.get());
  }
  {
    // The same bytes as a cache file of any content.
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << text;
    auto loaded = std::make_shared<avcore::CloudConfigManagerImpl>();
    loaded->Init(0, dir);
    ReadBack(loaded.get());
  }
  return 0;
}
