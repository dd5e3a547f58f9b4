#pragma once

// Drives the region reader process (region-reader.cpp) over its stdin and stdout.

#include <stdint.h>
#include <stdio.h>
#include <string>
#include <sys/types.h>
#include <vector>

struct reader_client {
	pid_t pid = -1;
	FILE *commands = nullptr;
	FILE *answers = nullptr;
};

bool reader_start(reader_client *reader, const char *path);
// Asks the reader to quit and waits for it; true when it exited cleanly.
bool reader_stop(reader_client *reader);

// Maps the region as it is now into the slot. False when no region of the name exists.
bool reader_open(reader_client *reader, int slot, size_t *size);
// The bytes of the mapping held in the slot, header included.
bool reader_read(reader_client *reader, int slot, std::vector<uint8_t> *bytes);
bool reader_close(reader_client *reader, int slot);

// The 16-byte header, taken apart as the companion application would: little-endian fields.
struct region_header {
	uint32_t width;
	uint32_t height;
	uint32_t stride;
	uint32_t frame_number;
};

region_header region_header_of(const std::vector<uint8_t> &bytes);
// Pixel x, y of the block behind the header, as 0xAARRGGBB from its four BGRA bytes.
uint32_t region_pixel(const std::vector<uint8_t> &bytes, uint32_t stride, uint32_t x, uint32_t y);
