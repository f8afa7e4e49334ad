// Feeds arbitrary "config.json" files to the adornment package reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "render/adornment_package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string directory = [] {
    char templ[] = "/tmp/adornment_fuzz_XXXXXX";
    const char* made = mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  const std::string path = directory + "/config.json";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  LoadAdornmentPackage(directory);
  return 0;
}
