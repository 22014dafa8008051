// OpenGL textures: the texture name, widened to a pointer, is the GUI's
// texture identifier.
#include <GL/gl.h>

#include <cstdint>

#include "gfx/texture_loader.h"

namespace varnholt {

namespace {
// Reverses the widening done at load: texture name 7 is stored as the pointer value 7, which is no
// address and must not be dereferenced.
GLuint name_of(void* id) { return static_cast<GLuint>(reinterpret_cast<uintptr_t>(id)); }
}  // namespace

bool load_texture_from_memory(const GpuContext& gpu, const uint8_t* bytes, size_t length, GpuTexture& out) {
  DecodedImage img;
  if (!decode_image_rgba(bytes, length, img)) return false;
  return load_texture_from_pixels(gpu, img, out);
}

bool load_texture_from_pixels(const GpuContext&, const DecodedImage& img, GpuTexture& out) {
  if (img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4 || img.rgba.empty()) {
    return false;
  }
  GLuint tex = 0;
  glGenTextures(1, &tex);
  // Name 0 is never a texture in OpenGL, and stored in srv it would read as "no texture".
  if (tex == 0) return false;
  GLint previous = 0;
  // The caller's binding is remembered and put back below, on success and on failure alike.
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
  glBindTexture(GL_TEXTURE_2D, tex);
  // OpenGL's default minifying filter expects mipmaps. Only level 0 is uploaded, so with that
  // default the texture would be incomplete and not sample properly.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // Rows are packed without padding; this overrides any larger alignment set earlier.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, img.width, img.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
  const bool ok = glGetError() == GL_NO_ERROR;
  glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
  if (!ok) {
    glDeleteTextures(1, &tex);
    return false;
  }
  // The old texture is deleted only after the new upload has succeeded.
  release_texture(out);
  out.srv = reinterpret_cast<void*>(static_cast<uintptr_t>(tex));
  out.width = img.width;
  out.height = img.height;
  return true;
}

void release_texture(GpuTexture& texture) {
  if (texture.srv) {
    GLuint tex = name_of(texture.srv);
    glDeleteTextures(1, &tex);
  }
  texture = GpuTexture{};
}

bool save_backbuffer_png(const GpuContext& gpu, const std::filesystem::path& path) {
  if (gpu.width <= 0 || gpu.height <= 0) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(gpu.width) * gpu.height * 4);
  // Makes the rows arrive packed, matching the pitch of width * 4 passed below.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, gpu.width, gpu.height, GL_RGBA, GL_UNSIGNED_BYTE, raw.data());
  if (glGetError() != GL_NO_ERROR) return false;
  // OpenGL returns the bottom row first, so the rows are flipped; the bytes are already RGBA and
  // need no swap.
  return write_png_rgba(path, readback_to_rgba(raw.data(), static_cast<size_t>(gpu.width) * 4, gpu.width,
                                               gpu.height, false, true),
                        gpu.width, gpu.height);
}

}  // namespace varnholt
