/*
 * Compiles two shader stages, links them and then sets the program's inputs by name. Failures go
 * to the log rather than to the caller, who gets an object either way. The setters look a location
 * up on every call and first ask GL whether this program is current, so the order is Use, setters,
 * draw, Unuse. A uniform keeps its value in the program afterwards, while attribute arrays are GL
 * state outside it.
 */
#include "render/shader_program.h"

#include <cstring>

#include "logging/log_printf.h"

namespace {

constexpr char kTag[] = "ShaderProgram";
constexpr GLsizei kInfoLogSize = 1024;

}  // namespace

ShaderProgram::ShaderProgram(const char* vertex_source, const char* fragment_source) {
  program_ = glCreateProgram();
  if (program_ == 0) VYX_LOG(rtc::kLogError, kTag, "Error creating shader program!");
  const GLenum types[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
  const char* sources[2] = {vertex_source, fragment_source};
  char log[kInfoLogSize];
  for (int i = 0; i < 2; ++i) {
    GLuint shader = glCreateShader(types[i]);
    if (shader == 0) {
      VYX_LOG(rtc::kLogError, kTag, "Error creating shader type %d\n", types[i]);
      continue;
    }
    // A null source is compiled as an empty text, since strlen and glShaderSource need a real
    // pointer.
    const GLint length = sources[i] ? static_cast<GLint>(strlen(sources[i])) : 0;
    const char* source = sources[i] ? sources[i] : "";
    glShaderSource(shader, 1, &source, &length);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled) {
      glAttachShader(program_, shader);
    } else {
      // GL may write nothing into the buffer, so it is made an empty string before it is logged.
      log[0] = '\0';
      glGetShaderInfoLog(shader, kInfoLogSize, nullptr, log);
      VYX_LOG(rtc::kLogError, kTag, "Error compiling shader type %d: '%s'\n", types[i], log);
    }
    // An attached shader lives on in the program.
    glDeleteShader(shader);
  }
  // Linking is tried even if a stage failed to compile; the missing stage then shows up as a link
  // error as well.
  glLinkProgram(program_);
  GLint status = GL_FALSE;
  glGetProgramiv(program_, GL_LINK_STATUS, &status);
  if (!status) {
    log[0] = '\0';
    glGetProgramInfoLog(program_, kInfoLogSize, nullptr, log);
    VYX_LOG(rtc::kLogError, kTag, "Error linking shader program: '%s'\n", log);
  }
  // Validation judges the program against the GL state at this moment, not against that of a later
  // draw.
  glValidateProgram(program_);
  status = GL_FALSE;
  glGetProgramiv(program_, GL_VALIDATE_STATUS, &status);
  if (!status) {
    log[0] = '\0';
    glGetProgramInfoLog(program_, kInfoLogSize, nullptr, log);
    VYX_LOG(rtc::kLogError, kTag, "Invalid shader program: '%s'\n", log);
  }
}

ShaderProgram::~ShaderProgram() { glDeleteProgram(program_); }

void ShaderProgram::Use() { glUseProgram(program_); }

void ShaderProgram::Unuse() { glUseProgram(0); }

bool ShaderProgram::InUse() const {
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  return static_cast<GLuint>(current) == program_;
}

GLint ShaderProgram::LocationInUse(const char* name, bool attribute) const {
  if (!InUse()) {
    VYX_LOG(rtc::kLogError, kTag, "please use this shader before set %s !",
            attribute ? "attrib" : "uniform");
    return -1;
  }
  return attribute ? glGetAttribLocation(program_, name) : glGetUniformLocation(program_, name);
}

void ShaderProgram::SetAttrib(const char* name, const float* values, int count) {
  if (values) {
    SetAttrib(name, values, count, 0);
    return;
  }
  const GLint location = LocationInUse(name, /*attribute=*/true);
  if (location != -1) glDisableVertexAttribArray(static_cast<GLuint>(location));
}

void ShaderProgram::SetAttrib(const char* name, const float* values, int count, int stride) {
  const GLint location = LocationInUse(name, /*attribute=*/true);
  if (location == -1) return;
  glEnableVertexAttribArray(static_cast<GLuint>(location));
  // With no array buffer bound, GL keeps only this pointer and reads the floats at draw time, so
  // they must stay alive until then.
  glVertexAttribPointer(static_cast<GLuint>(location), count, GL_FLOAT, GL_FALSE, stride, values);
}

void ShaderProgram::SetUniformInt(const char* name, int value) {
  const GLint location = LocationInUse(name, /*attribute=*/false);
  // A location of -1 covers both a program that is not in use and a name that is not active.
  if (location != -1) glUniform1i(location, value);
}

void ShaderProgram::SetUniformMatrix4(const char* name, const float* values, bool transpose,
                                      int count) {
  // This repeats the InUse test so that the number of the program really in use can go into the
  // message.
  GLint current = 0;
  glGetIntegerv(GL_CURRENT_PROGRAM, &current);
  if (static_cast<GLuint>(current) != program_) {
    VYX_LOG(rtc::kLogError, kTag,
            "please use this shader before set uniform current shader %d prog %d", current,
            program_);
    return;
  }
  const GLint location = glGetUniformLocation(program_, name);
  if (location != -1) {
    glUniformMatrix4fv(location, count, transpose ? GL_TRUE : GL_FALSE, values);
  }
}

void ShaderProgram::SetUniformFloat(const char* name, float value) {
  const GLint location = LocationInUse(name, /*attribute=*/false);
  if (location != -1) glUniform1f(location, value);
}
