#pragma once

// The picture the fake staging surface maps, shared by the fake obs.dll that produces it and the
// reader that checks what reached the shared section. Every pixel of a frame up to 256 x 256 is
// distinct, so a row or column that lands in the wrong place shows; the padding at the end of
// each mapped line has a byte no pixel has.

#include <stdint.h>

// Bytes each mapped line carries beyond width * 4: not a multiple of 16, so that a copy which
// assumes some alignment of the line size goes wrong.
constexpr uint32_t pattern_line_padding = 52;
constexpr uint8_t pattern_padding_byte = 0xEE;

// Blue, green, red, alpha of pixel (x, y) in the picture of `generation`.
inline void pattern_pixel(uint32_t x, uint32_t y, uint8_t generation, uint8_t bgra[4])
{
	bgra[0] = (uint8_t)x;
	bgra[1] = (uint8_t)y;
	bgra[2] = generation;
	bgra[3] = 0xFF;
}
