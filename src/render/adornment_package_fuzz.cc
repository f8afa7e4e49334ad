// Feeds arbitrary "config.json" files to the adornment package reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "render/adornment_package.h"

namespace {

// The reader takes a directory: one of our own, removed again when the run ends.
struct Scratch {
  Scratch() {
    char templ[] = "/tmp/adornment_fuzz_XXXXXX";
    if (mkdtemp(templ)) directory = templ;
  }
  ~Scratch() {
    if (directory.empty()) return;
    std::remove((directory + "/config.json").c_str());
    std::remove(directory.c_str());
  }
  std::string directory;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  if (scratch.directory.empty()) return 0;
  const std::string& directory = scratch.directory;
  const std::string path = directory + "/config.json";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  LoadAdornmentPackage(directory);
  return 0;
}
