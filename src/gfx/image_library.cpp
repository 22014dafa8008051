// The image library's implementation, compiled once, in a file of its own so
// that the build can treat the library's code apart from the program's.
// Banners come from any URL the server names, so the decoder sees hostile
// bytes: only the two formats the launcher shows are compiled in, and no
// picture larger than the window can draw is decoded.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_MAX_DIMENSIONS 4096
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WINDOWS_UTF8
#define STBIW_WINDOWS_UTF8
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "gfx/texture_loader.h"

static_assert(STBI_MAX_DIMENSIONS == varnholt::kMaxImageSide);
