#include "png-output.h"

#include <climits>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBIW_WINDOWS_UTF8
#include <stb_image_write.h>

bool save_png(const char *path, uint32_t width, uint32_t height, const uint8_t *bgra)
{
	// stb takes int sizes and an int stride.
	if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX)
		return false;

	const size_t bytes = (size_t)width * height * 4u;
	std::vector<uint8_t> rgba(bgra, bgra + bytes);
	for (size_t i = 0; i < bytes; i += 4) {
		rgba[i] = bgra[i + 2];
		rgba[i + 2] = bgra[i];
	}
	return stbi_write_png(path, (int)width, (int)height, 4, rgba.data(), (int)(width * 4u)) != 0;
}
