// The render graph's programs by name. Sources are registered when the library is built;
// a program is compiled on its first request and cached until ReleasePrograms. The canvas
// and the canvas plugin each own one; calls run where their context is current.
#ifndef RENDER_SHADER_LIBRARY_H_
#define RENDER_SHADER_LIBRARY_H_

#include <map>
#include <memory>
#include <string>

#include "render/shader_program.h"

class ShaderLibrary {
 public:
  // Registers every program's sources; the beauty filter's form follows the low-end quirk
  // flag as it is now.
  ShaderLibrary();
  ~ShaderLibrary();
  ShaderLibrary(const ShaderLibrary&) = delete;
  ShaderLibrary& operator=(const ShaderLibrary&) = delete;

  // The cached program, or a newly compiled one; null when a source is missing.
  ShaderProgram* GetProgram(const std::string& name);
  // Deletes every compiled program (the context must be current); sources stay.
  void ReleasePrograms();
  // Registers sources under a name; a name registered before keeps its first sources.
  void AddSource(const std::string& name, const char* vertex, const char* fragment);

  size_t program_count() const { return programs_.size(); }

 private:
  std::map<std::string, std::unique_ptr<ShaderProgram>> programs_;
  std::map<std::string, const char*> vertex_sources_;
  std::map<std::string, const char*> fragment_sources_;
};

#endif  // RENDER_SHADER_LIBRARY_H_
