/*
 * Builds programs on demand from source texts held by name: the constructor fills the two source
 * maps, and a lookup joins the vertex and fragment text of one name into a program that the cache
 * owns.
 */
#include "render/shader_library.h"

#include "render/gl_util.h"
#include "render/shader_sources.h"

ShaderLibrary::ShaderLibrary() {
  const char* beauty = BeautyFragmentSource(GlUtil::kLowEndAdrenoQuirk.load());
  for (size_t i = 0; i < kShaderSourceCount; ++i) {
    const ShaderSource& source = kShaderSources[i];
    // A table entry without a fragment text gets the beauty source.
    AddSource(source.name, source.vertex, source.fragment ? source.fragment : beauty);
  }
}

ShaderLibrary::~ShaderLibrary() {
  // Owners release the programs first, while their context is current; without a current
  // context the deletion here does nothing in GL.
  ReleasePrograms();
}

void ShaderLibrary::AddSource(const std::string& name, const char* vertex, const char* fragment) {
  // The pointers are kept without copying the text, so it has to outlive the library.
  if (vertex) vertex_sources_.emplace(name, vertex);
  if (fragment) fragment_sources_.emplace(name, fragment);
}

ShaderProgram* ShaderLibrary::GetProgram(const std::string& name) {
  auto cached = programs_.find(name);
  if (cached != programs_.end()) return cached->second.get();
  auto vertex = vertex_sources_.find(name);
  auto fragment = fragment_sources_.find(name);
  if (vertex == vertex_sources_.end() || fragment == fragment_sources_.end()) return nullptr;
  auto program = std::make_unique<ShaderProgram>(vertex->second, fragment->second);
  ShaderProgram* result = program.get();
  programs_.emplace(name, std::move(program));
  return result;
}

void ShaderLibrary::ReleasePrograms() { programs_.clear(); }
