// What a crash report prints about the dying process: the loaded images with their address
// ranges and GNU build ids, stack frames as text lines, and threads. Stack lines have the
// fixed columns the parser relies on: frame number in 4 characters, image name left-aligned
// in 35, one space, "0x" and 16 hexadecimal digits, then the symbol.
#ifndef CRASH_CRASH_INFO_H_
#define CRASH_CRASH_INFO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace avbase {
namespace crash {
namespace LinuxCrashInfo {

struct BinaryImageInfo {
  uint64_t start = 0;  // load base
  uint64_t end = 0;    // last byte of the executable segments (inclusive)
  std::string name;    // last path component
  std::string path;
  bool is64 = true;
  std::string uuid;  // GNU build id, upper-case hexadecimal; empty without one
};
using ImagePtr = std::shared_ptr<BinaryImageInfo>;

struct BacktraceInfo {
  std::string line;
  ImagePtr image;
  std::string imageName;
  uint64_t address = 0;
};
using FramePtr = std::shared_ptr<BacktraceInfo>;

struct ThreadInfo {
  bool crashed = false;
  int32_t index = 0;
  std::string name;
  std::string errorText;
  std::vector<FramePtr> frames;  // innermost first
};
using ThreadPtr = std::shared_ptr<ThreadInfo>;

// Images of this process (dl_iterate_phdr), ordered by end.
std::vector<ImagePtr> CollectBinaryImages();
// Images of a process from the text of its /proc/<pid>/maps, ordered by end; build ids are
// read from the files on disk.
std::vector<ImagePtr> ImagesFromMaps(const std::string& maps);
// The GNU build id held in a block of ELF notes, upper-case hexadecimal; empty without one.
std::string ParseBuildIdNotes(const uint8_t* data, size_t size);
std::string ReadBuildIdFromFile(const std::string& path);

ImagePtr FindImage(const std::vector<ImagePtr>& images, uint64_t address);
ThreadPtr MakeThreadFromLines(const std::vector<std::string>& lines);
FramePtr ParseBacktraceLine(const std::string& line);
void AttachImages(const ThreadPtr& thread, const std::vector<ImagePtr>& images);
std::string FindFilterModule(const ThreadPtr& thread, const std::vector<std::string>& modules);
bool ImageNameContains(const FramePtr& frame, const std::string& text);
// Outside the application: no image, or an image path without "/" + the executable's name.
bool IsOutsideApp(const FramePtr& frame, const std::string& executable_path);
uint64_t GetImageOffset(const FramePtr& frame);

// Stack lines of the calling thread, without its `skip` innermost callers and this function.
std::vector<std::string> CaptureCurrentBacktrace(int skip);
// One stack line per address, named after the image holding it and its offset there.
std::vector<std::string> SymbolizeAddresses(const std::vector<uint64_t>& addresses,
                                            const std::vector<ImagePtr>& images);
std::string FormatBacktraceLine(size_t index, const std::string& image_name, uint64_t address,
                                const std::string& symbol);

std::string FormatThreadBacktrace(const ThreadPtr& thread,
                                  const std::set<const BinaryImageInfo*>& marked);
std::string FormatFrameLine(const FramePtr& frame);
std::string FormatBinaryImages(const std::vector<ImagePtr>& images);
std::string FormatBinaryImageLine(const BinaryImageInfo& image);

}  // namespace LinuxCrashInfo
}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_INFO_H_
