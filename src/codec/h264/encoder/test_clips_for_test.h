// Test helper: short YUV 4:2:0 clips made with ffmpeg (once per build under CTest) and read
// back with the camera stand-in's Y4M reader. Two kinds: testsrc2 (motion and sharp edges) and a
// camera-like clip (the mandelbrot source softened with a Gaussian blur of sigma 1.5 and given
// temporal noise) for rate and quality checks. Header-only, tests only.
#ifndef CODEC_H264_ENCODER_TEST_CLIPS_FOR_TEST_H_
#define CODEC_H264_ENCODER_TEST_CLIPS_FOR_TEST_H_

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/scoped_temp_dir.h"
#include "platform/camera/y4m_reader.h"

namespace pike_test {

enum class ClipKind { kMotion, kCamera };

struct Clip {
  int width = 0;
  int height = 0;
  std::vector<std::vector<uint8_t>> frames;  // I420, planes packed
};

// The ffmpeg arguments that make the clip, all but its output.
inline std::string ClipArguments(ClipKind kind, int width, int height, int frames) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::string source;
  std::string filters;
  if (kind == ClipKind::kMotion) {
    source = "testsrc2=size=" + size + ":rate=30";
  } else {
    source = "mandelbrot=size=" + size + ":rate=30";
    filters = " -vf gblur=sigma=1.5,noise=alls=2:allf=t";
  }
  return "-f lavfi -i " + source + filters + " -frames:v " + std::to_string(frames) +
         " -pix_fmt yuv420p -f yuv4mpegpipe";
}

// Runs ffmpeg with `arguments` to write a clip to `path`.
inline bool WriteClip(const std::string& arguments, const std::string& path) {
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " '" + path + "'";
  return std::system(command.c_str()) == 0;
}

// False when ffmpeg is missing or fails. The sources are deterministic, so under CTest (which
// names a directory of the build in MORVO_TEST_CACHE_DIR) each clip is made once and kept
// there, named by its arguments (a changed clip gets a name of its own), for every later test
// and shard; a clip is renamed into place whole, so a concurrent reader never sees part of one.
inline bool MakeClip(ClipKind kind, int width, int height, int frames, Clip* clip) {
  std::optional<logtest::ScopedTempDir> dir;  // where the clip goes without a cache
  std::string path;
  const std::string arguments = ClipArguments(kind, width, height, frames);
  const char* cache_dir = std::getenv("MORVO_TEST_CACHE_DIR");
  if (cache_dir != nullptr && *cache_dir != '\0') {
    const std::string cached = std::string(cache_dir) + "/clip_" +
                               std::to_string(std::hash<std::string>()(arguments)) + ".y4m";
    std::error_code ec;
    if (!std::filesystem::exists(cached, ec)) {
      std::filesystem::create_directories(cache_dir, ec);
      const std::string part = cached + ".part" + std::to_string(getpid());
      if (!WriteClip(arguments, part)) {
        std::filesystem::remove(part, ec);
        return false;
      }
      std::filesystem::rename(part, cached, ec);
      if (ec) return false;
    }
    path = cached;
  } else {
    dir.emplace();
    path = dir->path() + "/clip.y4m";
    if (!WriteClip(arguments, path)) return false;
  }
  std::unique_ptr<platform::Y4mReader> reader = platform::Y4mReader::Open(path);
  if (!reader) return false;
  clip->width = reader->width();
  clip->height = reader->height();
  clip->frames.clear();
  std::vector<uint8_t> frame;
  while (static_cast<int>(clip->frames.size()) < frames && reader->ReadFrame(&frame)) {
    clip->frames.push_back(frame);
  }
  return static_cast<int>(clip->frames.size()) == frames;
}

}  // namespace pike_test

#endif  // CODEC_H264_ENCODER_TEST_CLIPS_FOR_TEST_H_
