#include "png-output.h"

#include <climits>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_WINDOWS_UTF8
#include <stb_image_write.h>

bool png_fits(uint32_t width, uint32_t height)
{
	return width > 0 && height > 0 && ((uint64_t)width * 4u + 1u) * height <= (uint64_t)INT_MAX;
}

bool save_png(const char *path, uint32_t width, uint32_t height, const uint8_t *bgra)
{
	// Past that size stb's int arithmetic wraps and it writes beyond a short allocation.
	if (!png_fits(width, height))
		return false;

	const size_t bytes = (size_t)width * height * 4u;
	std::vector<uint8_t> rgba(bgra, bgra + bytes);
	for (size_t i = 0; i < bytes; i += 4) {
		rgba[i] = bgra[i + 2];
		rgba[i + 2] = bgra[i];
	}
	return stbi_write_png(path, (int)width, (int)height, 4, rgba.data(), (int)(width * 4u)) != 0;
}
