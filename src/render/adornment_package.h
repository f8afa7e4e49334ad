// Reader of animated adornment packages: a directory with a description "config.json" and a
// sequence of PNG images. The description gives the timing of every frame, which image each
// frame shows, the package's natural duration and aspect and optional time ranges. Runs on
// any thread; nothing is logged (callers report the failure).
#ifndef RENDER_ADORNMENT_PACKAGE_H_
#define RENDER_ADORNMENT_PACKAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A section of the package timeline that may be stretched or shrunk. Times in µs.
struct AdornmentTimeRange {
  int64_t begin = 0;
  int64_t end = 0;
  bool shrink = false;
  int64_t min = 0;
  int64_t max = 0;  // 0: the section may repeat to fill extra time
};

struct AdornmentPackage {
  int32_t pid = 0;
  int32_t fid = 0;
  int64_t duration = 0;  // µs, one cycle
  int32_t type = 0;
  float x = 0, y = 0, w = 0, h = 0;  // w and h give the frames' aspect
  float a = 0;
  float fx = 0, fy = 0, fw = 0, fh = 0;
  std::string name;  // file-name prefix of the images
  float c = 0;
  int32_t pExtend = 0;
  int32_t extendSection = 0;
  std::vector<int32_t> framePics;       // image number of each frame, in frame order
  std::vector<int64_t> frameTimes;      // µs, start of each frame within a cycle
  std::vector<std::string> imagePaths;  // one per image number, ascending
  std::vector<AdornmentTimeRange> timeRanges;
};

// Reads `directory` + "/config.json". Null when the file cannot be opened, is not a JSON
// object, lacks "frameArry" or "timeArry", has a value of the wrong type or out of range, a
// frame whose image number is not one of 0 .. images - 1, or an image name that would lead
// out of the package directory.
std::unique_ptr<AdornmentPackage> LoadAdornmentPackage(const std::string& directory);

#endif  // RENDER_ADORNMENT_PACKAGE_H_
