#pragma once

#include <stdint.h>

// Whether stb's PNG writer can take a frame of this size: it counts the filtered image,
// (width * 4 + 1) * height bytes, in an int.
bool png_fits(uint32_t width, uint32_t height);

// Writes a packed BGRA frame (rows of width * 4 bytes) to `path` as an RGBA PNG. `path` is UTF-8
// on every platform. False, with errno telling why, when the frame is too large for PNG or the
// file cannot be written in full; a file it began is then removed, unless it is not a regular
// file (a device such as /dev/full).
bool save_png(const char *path, uint32_t width, uint32_t height, const uint8_t *bgra);
