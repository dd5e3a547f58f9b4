#pragma once

// Writes fields of the section and the completion mark by hand, little-endian as the format has
// them, whatever the test's own machine.

#include <stdint.h>

inline void put32(uint8_t *p, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(v >> (8 * i));
}

inline void put64(uint8_t *p, uint64_t v)
{
	put32(p, (uint32_t)v);
	put32(p + 4, (uint32_t)(v >> 32));
}
