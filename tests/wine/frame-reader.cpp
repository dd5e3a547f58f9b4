// The other process of the Wine tests: it opens "qrm_grabber" by name, as Quorrim+ does, and
// checks what it finds there. It reads one command per line on stdin and answers each with one
// line on stdout, "ok" or what it found instead:
//
//   hold                  open the section by name and map all of it, read-only, keeping it
//   release               unmap and close it
//   frame W H N GEN       the held view carries frame N of W x H pixels, the pattern of GEN
//   closed W H GEN        the held view carries the closed mark over that frame's pixels
//   absent                no section of the name exists
//   quit                  end, with exit code 0
//
// End of input ends it too, so a reader whose host died does not stay behind.

#include "frame-pattern.h"
#include "section-absent.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

static HANDLE section;
static const uint8_t *view;
static SIZE_T view_bytes;

static uint32_t read_u32(size_t offset)
{
	// Little-endian by the format, whatever the reader's own byte order.
	return (uint32_t)view[offset] | (uint32_t)view[offset + 1] << 8 | (uint32_t)view[offset + 2] << 16 |
	       (uint32_t)view[offset + 3] << 24;
}

static void hold(char *answer, size_t size)
{
	if (view) {
		snprintf(answer, size, "already holding the section");
		return;
	}
	section = OpenFileMappingW(FILE_MAP_READ, FALSE, L"qrm_grabber");
	if (!section) {
		snprintf(answer, size, "OpenFileMappingW failed: %lu", GetLastError());
		return;
	}
	view = static_cast<const uint8_t *>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
	if (!view) {
		snprintf(answer, size, "MapViewOfFile failed: %lu", GetLastError());
		CloseHandle(section);
		section = nullptr;
		return;
	}
	MEMORY_BASIC_INFORMATION info;
	VirtualQuery(view, &info, sizeof(info));
	view_bytes = info.RegionSize;
	snprintf(answer, size, "ok");
}

static void release(char *answer, size_t size)
{
	if (view)
		UnmapViewOfFile(view);
	if (section)
		CloseHandle(section);
	view = nullptr;
	section = nullptr;
	snprintf(answer, size, "ok");
}

// The pixel block of a width x height frame of `generation`, packed: the padding of the mapped
// lines must not have come along.
static bool check_pixels(uint32_t width, uint32_t height, uint8_t generation, char *answer, size_t size)
{
	if (16 + (uint64_t)width * height * 4 > view_bytes) {
		snprintf(answer, size, "a %ux%u frame does not fit the %zu mapped bytes", width, height,
			 (size_t)view_bytes);
		return false;
	}
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			uint8_t expected[4];
			pattern_pixel(x, y, generation, expected);
			const uint8_t *found = view + 16 + ((size_t)y * width + x) * 4;
			if (memcmp(found, expected, 4) != 0) {
				snprintf(answer, size, "pixel (%u,%u) is %u %u %u %u, expected %u %u %u %u", x, y,
					 found[0], found[1], found[2], found[3], expected[0], expected[1], expected[2],
					 expected[3]);
				return false;
			}
		}
	}
	return true;
}

static bool check_header(uint32_t width, uint32_t height, uint32_t stride, uint32_t number, char *answer, size_t size)
{
	const uint32_t found[4] = {read_u32(0), read_u32(4), read_u32(8), read_u32(12)};
	if (found[0] != width || found[1] != height || found[2] != stride || found[3] != number) {
		snprintf(answer, size, "header is %u %u %u %u, expected %u %u %u %u", found[0], found[1], found[2],
			 found[3], width, height, stride, number);
		return false;
	}
	return true;
}

static void frame(uint32_t width, uint32_t height, uint32_t number, uint8_t generation, char *answer, size_t size)
{
	if (!view) {
		snprintf(answer, size, "not holding the section");
		return;
	}
	if (check_header(width, height, width * 4, number, answer, size) &&
	    check_pixels(width, height, generation, answer, size))
		snprintf(answer, size, "ok");
}

static void closed(uint32_t width, uint32_t height, uint8_t generation, char *answer, size_t size)
{
	if (!view) {
		snprintf(answer, size, "not holding the section");
		return;
	}
	if (check_header(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, answer, size) &&
	    check_pixels(width, height, generation, answer, size))
		snprintf(answer, size, "ok");
}

int main(void)
{
	char line[256];
	while (fgets(line, sizeof(line), stdin)) {
		char answer[256];
		unsigned width, height, number, generation;
		line[strcspn(line, "\r\n")] = '\0';
		if (strncmp(line, "quit", 4) == 0)
			break;
		if (strncmp(line, "hold", 4) == 0)
			hold(answer, sizeof(answer));
		else if (strncmp(line, "release", 7) == 0)
			release(answer, sizeof(answer));
		else if (sscanf(line, "frame %u %u %u %u", &width, &height, &number, &generation) == 4)
			frame(width, height, number, (uint8_t)generation, answer, sizeof(answer));
		else if (sscanf(line, "closed %u %u %u", &width, &height, &generation) == 3)
			closed(width, height, (uint8_t)generation, answer, sizeof(answer));
		else if (strncmp(line, "absent", 6) == 0)
			answer_section_absent(answer, sizeof(answer));
		else
			snprintf(answer, sizeof(answer), "unknown command: %s", line);
		printf("%s\n", answer);
		fflush(stdout);
	}
	release(line, sizeof(line));
	return 0;
}
