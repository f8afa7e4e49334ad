// Process-wide counts of the GL work that costs most on a software rasteriser: draw calls,
// read-backs of pictures into memory and uploads of pictures into textures. The render loop
// reports its draws and read-backs when it stops, so a benchmark sees how much work one pushed
// frame takes without outside tools.
#ifndef PLATFORM_GL_GL_WORK_H_
#define PLATFORM_GL_GL_WORK_H_

#include <cstdint>

namespace platform {

struct GlWorkCounts {
  int64_t draws = 0;
  int64_t read_backs = 0;
  int64_t uploads = 0;
  int64_t uploaded_texels = 0;  // written by those uploads
};

void CountGlDraw();
void CountGlReadBack();
void CountGlUpload(int64_t texels);
// The counts since the process started.
GlWorkCounts GlWork();

}  // namespace platform

#endif  // PLATFORM_GL_GL_WORK_H_
