/*
 * Draws one pixel with a blob's GLSL text and reads it back as floats, and separately hands GLSL
 * text to an external validator process. Runs share one GL context, opened on first use and never
 * closed, whose 1x1 float framebuffer, vertex array and viewport stay bound between runs. A run
 * compiles and links the text behind a fixed vertex shader, resolves the binding table to values,
 * uploads textures, draws and reads back. Programs and textures are made and deleted within each
 * run, so only the context state carries over.
 */
#include "support/gl_harness.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
// Has to come before the GL headers, since glext.h declares the entry points newer than GL 1.1 as
// plain functions only when this is set.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_files.h"

namespace talvex::testing {

namespace {

// One display and context for the whole process: tearing the driver down at exit leaves allocations
// behind that the leak checker cannot see through.
struct GlContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;
  GLuint framebuffer = 0;
  GLuint target = 0;
  GLuint vertexArray = 0;
  // Empty while the context is usable; runGlslBlob copies it into the result of every run
  // otherwise.
  std::string error;
};

// Writes to g only after the context is current, so a failed attempt leaves it untouched for the
// next one. Without pbuffer the context is made current with no surface at all, which is enough
// because drawing goes to a framebuffer object.
bool createContext(GlContext& g, EGLDisplay display, bool pbuffer) {
  EGLint major = 0;
  EGLint minor = 0;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return false;
  // EGL starts out bound to OpenGL ES, and eglCreateContext makes a context for whichever API is
  // bound.
  if (!eglBindAPI(EGL_OPENGL_API)) return false;
  EGLConfig config = nullptr;
  EGLint count = 0;
  // The surface type is spelled out even when it is 0: left out, EGL defaults to asking for
  // window-capable configs, which a surfaceless display may not have.
  const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE,
                                     pbuffer ? EGL_PBUFFER_BIT : 0, EGL_NONE};
  eglChooseConfig(display, configAttributes, &config, 1, &count);
  if (count == 0) config = nullptr;  // a configless context
  if (pbuffer && count == 0) return false;
  const EGLint contextAttributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                                      EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                      EGL_NONE};
  EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttributes);
  if (context == EGL_NO_CONTEXT) return false;
  EGLSurface surface = EGL_NO_SURFACE;
  if (pbuffer) {
    const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, surfaceAttributes);
    if (surface == EGL_NO_SURFACE) return false;
  }
  if (!eglMakeCurrent(display, surface, surface, context)) return false;
  g.display = display;
  g.surface = surface;
  g.context = context;
  return true;
}

#if defined(__SANITIZE_ADDRESS__)
// Set for GCC here and for Clang below. The __has_feature test sits in its own nested #if because
// a preprocessor without that feature could not parse the call in a shared condition.
#define TALVEX_GL_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVEX_GL_UNDER_ASAN 1
#endif
#endif

#if defined(TALVEX_GL_UNDER_ASAN)
// The leak checker's tracer now and then crashes stopping a process that has loaded the GL driver, after
// every test has passed. Such a process ends here, with the suite's result, before the exit-time leak
// check (which was registered first and so runs last); processes without GL keep it.
void endWithoutExitLeakCheck() { std::_Exit(::testing::UnitTest::GetInstance()->Passed() ? 0 : 1); }
#endif

// Returns a context object even on failure, with error set, so callers test error and not the
// pointer.
GlContext* openContext() {
  // Rasterise on the calling thread and keep no cache writer: the driver then holds no threads of its own.
  setenv("LP_NUM_THREADS", "0", 0);
  // The last argument 0 keeps a value already in the environment. Both variables must be in place
  // before eglInitialize loads the driver.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
#if defined(TALVEX_GL_UNDER_ASAN)
  std::atexit(endWithoutExitLeakCheck);
#endif
  auto* g = new GlContext;
  auto getPlatformDisplay =
      std::bit_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  bool made = getPlatformDisplay != nullptr &&
              createContext(*g, getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr),
                            false);
  // The pbuffer display is tried only when the surfaceless one is missing or gives no context.
  if (!made) made = createContext(*g, eglGetDisplay(EGL_DEFAULT_DISPLAY), true);
  if (!made) {
    g->error = "no EGL display with an OpenGL 3.3 core context";
    return g;
  }
  glGenFramebuffers(1, &g->framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, g->framebuffer);
  glGenRenderbuffers(1, &g->target);
  glBindRenderbuffer(GL_RENDERBUFFER, g->target);
  // A float format stores results without clamping them to 0..1, so a shader value such as -2.5
  // reads back as it is.
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA32F, 1, 1);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, g->target);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) g->error = "no RGBA32F target";
  // The core profile refuses to draw without a bound vertex array, even though the vertex shader
  // reads no attributes.
  glGenVertexArrays(1, &g->vertexArray);
  glBindVertexArray(g->vertexArray);
  glViewport(0, 0, 1, 1);
  return g;
}

// The static opens the context once, and a failed opening is kept too, not retried. The context is
// current only on the thread that made the first call, so later runs must come from that thread.
GlContext& context() {
  static GlContext* g = openContext();
  return *g;
}

// One triangle over the whole target; uv0 is the same at every vertex.
constexpr const char* kVertexShader =
    "#version 330\nuniform vec2 uvIn;\nout vec2 uv0;\n"
    "void main(){vec2 p=vec2(float((gl_VertexID<<1)&2),float(gl_VertexID&2));"
    "gl_Position=vec4(p*2.0-1.0,0.0,1.0);uv0=uvIn;}\n";

// Returns 0 on failure, with the shader deleted and its message, cut to 4095 characters, appended
// to log. Appending lets both stages of a run report into one string.
GLuint compile(GLenum stage, const std::string& text, std::string& log) {
  GLuint s = glCreateShader(stage);
  const char* source = text.c_str();
  const auto length = static_cast<GLint>(text.size());
  glShaderSource(s, 1, &source, &length);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char buffer[4096] = {};
    glGetShaderInfoLog(s, sizeof buffer, nullptr, buffer);
    log += buffer;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// Gives the letter and four upper-case hex digits: 'u' and 26 make u001A. The mask holds the name
// to five characters, so it fits the buffer.
std::string uniformName(char letter, std::uint32_t n) {
  char name[8];
  std::snprintf(name, sizeof name, "%c%04X", letter, n & 0xFFFF);
  return name;
}

// Sets a uniform of any of the writer's types from four lane words.
void setUniform(GLuint program, const std::string& name, const std::array<std::uint32_t, 4>& words) {
  const GLint location = glGetUniformLocation(program, name.c_str());
  if (location < 0) return;  // not read by the shader
  GLint count = 0;
  // GL rejects a glUniform call that does not match the declared type, so the type is looked up
  // first. A location is not an index into the active uniforms, hence the search by name.
  glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
  for (GLint i = 0; i < count; ++i) {
    char active[64] = {};
    GLint size = 0;
    GLenum type = 0;
    glGetActiveUniform(program, static_cast<GLuint>(i), sizeof active, nullptr, &size, &type, active);
    if (name != active) continue;
    float f[4];
    GLint b[4];
    for (int j = 0; j < 4; ++j) {
      // Lane words are raw bits: 0x3F800000 becomes 1.0f for a float uniform, is passed on as it
      // is to an unsigned one and counts as true for a bool.
      f[j] = std::bit_cast<float>(words[static_cast<std::size_t>(j)]);
      b[j] = words[static_cast<std::size_t>(j)] != 0 ? 1 : 0;
    }
    switch (type) {
      case GL_FLOAT: glUniform1fv(location, 1, f); break;
      case GL_FLOAT_VEC2: glUniform2fv(location, 1, f); break;
      case GL_FLOAT_VEC3: glUniform3fv(location, 1, f); break;
      case GL_FLOAT_VEC4: glUniform4fv(location, 1, f); break;
      case GL_UNSIGNED_INT: glUniform1uiv(location, 1, words.data()); break;
      case GL_UNSIGNED_INT_VEC2: glUniform2uiv(location, 1, words.data()); break;
      case GL_UNSIGNED_INT_VEC3: glUniform3uiv(location, 1, words.data()); break;
      case GL_UNSIGNED_INT_VEC4: glUniform4uiv(location, 1, words.data()); break;
      case GL_BOOL: glUniform1iv(location, 1, b); break;
      case GL_BOOL_VEC2: glUniform2iv(location, 1, b); break;
      case GL_BOOL_VEC3: glUniform3iv(location, 1, b); break;
      case GL_BOOL_VEC4: glUniform4iv(location, 1, b); break;
      default: break;
    }
    return;
  }
}

// Fills the low bytes of the result, so on a little-endian host the bytes 34 12 with width 2 give
// 0x1234. Nothing is bounds-checked: width may be at most 4 and at + width must lie inside b.
std::uint32_t readWord(const std::vector<std::uint8_t>& b, std::size_t at, unsigned width) {
  std::uint32_t w = 0;
  std::memcpy(&w, b.data() + at, width);
  return w;
}

}  // namespace

std::vector<std::pair<BindingSource, std::uint32_t>> bindingWords(const ShaderBlob& blob) {
  std::vector<std::pair<BindingSource, std::uint32_t>> words;
  for (std::uint32_t i = 0; i < blob.uniformCount; ++i) {
    // Entries are four bytes apart, but only the low two are read as the id: with the table at
    // 100, entry 3 is at 112.
    const std::uint64_t at = blob.tableOffset + 4ull * i;
    std::pair<BindingSource, std::uint32_t> w{BindingSource::File0, readWord(blob.bytes, at, 2)};
    for (const Fixup& f : blob.fixups) {
      // A fixup at exactly this offset replaces both source and id; an entry without one stays a
      // File0 id.
      if (f.offset == at) w = {static_cast<BindingSource>(f.kind), static_cast<std::uint32_t>(f.value)};
    }
    words.push_back(w);
  }
  return words;
}

GlRunResult runGlslBlob(const ShaderBlob& blob, const GlRunInput& input) {
  GlRunResult result;
  GlContext& g = context();
  if (!g.error.empty()) {
    result.error = g.error;
    return result;
  }
  GLuint vertex = compile(GL_VERTEX_SHADER, kVertexShader, result.error);
  GLuint fragment = compile(GL_FRAGMENT_SHADER, blob.text, result.error);
  // Both stages are compiled before this test, so the one that succeeded has to be deleted here.
  if (vertex == 0 || fragment == 0) {
    if (vertex) glDeleteShader(vertex);
    if (fragment) glDeleteShader(fragment);
    return result;
  }
  GLuint program = glCreateProgram();
  glAttachShader(program, vertex);
  glAttachShader(program, fragment);
  glLinkProgram(program);
  // Attached shaders are only marked for deletion and go away with the program.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    char buffer[4096] = {};
    glGetProgramInfoLog(program, sizeof buffer, nullptr, buffer);
    result.error = buffer;
    glDeleteProgram(program);
    return result;
  }
  glUseProgram(program);
  // glUniform acts on the program in use, so this follows glUseProgram. A uniform the shader lacks
  // has location -1, which GL silently ignores.
  glUniform2f(glGetUniformLocation(program, "uvIn"), input.uv[0], input.uv[1]);
  glUniform1ui(glGetUniformLocation(program, "useed"), input.seed);
  const auto words = bindingWords(blob);
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    // The uniform is named after the position in the table, not the id: entry 2 sets u0002
    // whatever slot it names. A binding the input has no value for gets four zero words.
    auto it = input.values.find(words[i]);
    setUniform(program, uniformName('u', i), it == input.values.end() ? std::array<std::uint32_t, 4>{} : it->second);
  }
  std::vector<GLuint> textures(blob.textureCount, 0);
  if (!textures.empty()) glGenTextures(static_cast<GLsizei>(textures.size()), textures.data());
  for (std::uint32_t t = 0; t < blob.textureCount; ++t) {
    const GlImage empty;
    const GlImage& image = t < input.images.size() ? input.images[t] : empty;
    const std::uint32_t sampler = t < blob.samplerWords.size() ? blob.samplerWords[t] : 0;
    glActiveTexture(GL_TEXTURE0 + t);
    glBindTexture(GL_TEXTURE_2D, textures[t]);
    const std::size_t texels = std::size_t{image.width} * image.height * (image.grey ? 1 : 4);
    std::vector<float> data = image.texels;
    // Pads short data with zeros and cuts long data, so the upload never reads past the vector. A
    // 3x2 grey image needs 6 floats, a colour one 24; a texture with no image becomes a single
    // all-zero texel.
    data.resize(texels, 0.0f);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, image.grey ? GL_R32F : GL_RGBA32F, static_cast<GLsizei>(image.width),
                 static_cast<GLsizei>(image.height), 0, image.grey ? GL_RED : GL_RGBA, GL_FLOAT, data.data());
    // Sampler word 6 means linear and repeat, 0 nearest and clamp. Only level 0 is uploaded, so
    // the minifying filter must be one without mipmaps; GL's default would leave the texture
    // incomplete.
    const GLint filter = (sampler & 2) ? GL_LINEAR : GL_NEAREST;
    const GLint wrap = (sampler & 4) ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    glUniform1i(glGetUniformLocation(program, uniformName('s', t).c_str()), static_cast<GLint>(t));
    const auto w = static_cast<float>(image.width);
    const auto h = static_cast<float>(image.height);
    // A 4x2 image gives (4, 2, 0.25, 0.5).
    glUniform4f(glGetUniformLocation(program, uniformName('z', t).c_str()), w, h, 1.0f / w, 1.0f / h);
    glUniform4f(glGetUniformLocation(program, uniformName('g', t).c_str()), 1.0f, 0.0f, 0.0f, 0.0f);
  }
  // A pixel the draw never reached reads back as -1 in each channel and cannot pass for a shader
  // that returned zero.
  const float clear[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
  glClearBufferfv(GL_COLOR, 0, clear);
  // Vertex ids 0, 1 and 2 land on (-1,-1), (3,-1) and (-1,3), a triangle that covers the whole
  // viewport.
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, result.colour.data());
  if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  glUseProgram(0);
  glDeleteProgram(program);
  // GL keeps an error flag until it is read, so this one call catches a failure in any step above.
  // The message has the code in decimal: 1282 is GL_INVALID_OPERATION.
  const GLenum error = glGetError();
  result.ok = error == GL_NO_ERROR;
  if (!result.ok) result.error = "GL error " + std::to_string(error);
  return result;
}

GlslangResult validateGlslText(const std::string& text) {
  GlslangResult result;
  std::string copy = "#version 400";
  const std::size_t lineEnd = text.find('\n');
  // The rest is taken from the newline on, so line numbers in the log match the original text. A
  // text without a newline is replaced entirely by the version line.
  copy += lineEnd == std::string::npos ? std::string("\n") : text.substr(lineEnd);
  fixture::TempDir dir;
  const std::string path = dir.write("shader.frag", std::vector<std::uint8_t>(copy.begin(), copy.end()));
  const std::string command = std::string(TALVEX_GLSLANG) + " -S frag " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    result.log = "cannot run " + command;
    return result;
  }
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) result.log += buffer;
  const int status = pclose(pipe);
  // Only a normal exit with code 0 counts. If the shell cannot find the validator it exits with
  // 127, and its message is in the log through 2>&1.
  result.ok = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace talvex::testing
