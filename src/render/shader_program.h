// A linked GLSL ES program. Construction compiles, links and validates; failures are logged
// and leave a program object that draws nothing. Setters act only while this program is in
// use (GL_CURRENT_PROGRAM); otherwise they log and change nothing. Names that are not
// active in the program are ignored. Runs where the owner's context is current.
#ifndef RENDER_SHADER_PROGRAM_H_
#define RENDER_SHADER_PROGRAM_H_

#include <GLES3/gl3.h>

class ShaderProgram {
 public:
  ShaderProgram(const char* vertex_source, const char* fragment_source);
  ~ShaderProgram();
  ShaderProgram(const ShaderProgram&) = delete;
  ShaderProgram& operator=(const ShaderProgram&) = delete;

  void Use();
  void Unuse();
  // Enables the attribute array (tightly packed); a null pointer disables it instead.
  void SetAttrib(const char* name, const float* values, int count);
  // Enables the attribute array with a byte stride; never disables.
  void SetAttrib(const char* name, const float* values, int count, int stride);
  void SetUniformInt(const char* name, int value);
  void SetUniformMatrix4(const char* name, const float* values, bool transpose, int count);
  void SetUniformFloat(const char* name, float value);

  GLuint program() const { return program_; }

 private:
  bool InUse() const;
  // Location of an attribute or uniform, or -1 (logged) while another program is in use.
  GLint LocationInUse(const char* name, bool attribute) const;
  GLuint program_ = 0;
};

#endif  // RENDER_SHADER_PROGRAM_H_
