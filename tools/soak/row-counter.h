#pragma once

#include <stdint.h>

// The counter that the counter pattern (tools/headless-host/pattern-sources.h) draws into the
// first pixel of every row, read back from that pixel's four BGRA bytes: blue, green and red carry
// its low 24 bits.
inline uint32_t soak_row_counter(const uint8_t *bgra)
{
	return (uint32_t)bgra[0] | (uint32_t)bgra[1] << 8 | (uint32_t)bgra[2] << 16;
}
