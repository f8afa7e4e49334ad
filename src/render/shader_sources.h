// GLSL ES sources of the render graph's programs, by program name.
#ifndef RENDER_SHADER_SOURCES_H_
#define RENDER_SHADER_SOURCES_H_

#include <cstddef>

struct ShaderSource {
  const char* name;
  const char* vertex;
  const char* fragment;  // null: the beauty filter, chosen when the table is built
};

extern const ShaderSource kShaderSources[];
extern const size_t kShaderSourceCount;

// The beauty filter: the 18-tap form, or the lighter 10-tap form for low-end renderers.
const char* BeautyFragmentSource(bool low_end);

#endif  // RENDER_SHADER_SOURCES_H_
