/*
 * Reads and writes 32-bit little-endian words, and copies byte ranges, straight through a probe's
 * mapped view; callers must keep offset plus length within the probe's size.
 */
#include "section-probe.h"

uint32_t probe_u32(const section_probe *probe, uint64_t offset)
{
	const uint8_t *p = probe->view + offset;
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void probe_put_u32(section_probe *probe, uint64_t offset, uint32_t value)
{
	uint8_t *p = probe->view + offset;
	for (int i = 0; i < 4; i++)
		p[i] = (uint8_t)(value >> (8 * i));
}

std::vector<uint8_t> probe_bytes(const section_probe *probe, uint64_t offset, uint64_t count)
{
	return std::vector<uint8_t>(probe->view + offset, probe->view + offset + count);
}
