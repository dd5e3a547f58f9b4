// libFuzzer entry: the reader library's header check and frame copy (what qrm-peek and every
// other reader use) over a section image from anyone.
//
// Input: 4 bytes, little-endian, a count of zero bytes that follow the rest (so that a large
// section costs a short input; at most 64 KiB), then the section's first bytes. The section's
// size is the image's size, as fstat would report it for a mapping of that image.

#include "frame-header.h"
#include "section-view.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <vector>

static constexpr uint32_t max_zero_tail = 1u << 16;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	const uint32_t tail =
	    ((uint32_t)data[0] | (uint32_t)data[1] << 8 | (uint32_t)data[2] << 16 | (uint32_t)data[3] << 24) %
	    (max_zero_tail + 1);
	std::vector<uint8_t> image(data + 4, data + size);
	image.resize(image.size() + tail, 0);
	const section_view view = {image.empty() ? nullptr : image.data(), image.size(), -1};

	frame_header header;
	char why[256];
	if (!read_frame_header(&view, &header))
		abort();
	const region_state state = classify_header(&header, view.size, why, sizeof(why));
	// Only a frame is copied; a bad header would be re-read after pauses meant for a live writer.
	if (state != STATE_FRAME)
		return 0;

	// What a reader hands on must be exactly the frame, and the frame inside the section.
	const uint64_t bytes = (uint64_t)header.stride * header.height;
	if (16 + bytes > view.size)
		abort();
	std::vector<uint8_t> pixels(bytes);
	frame_header copied;
	if (copy_frame(&view, &copied, pixels.data(), pixels.size(), why, sizeof(why)) != STATE_FRAME)
		abort();
	if (memcmp(&copied, &header, sizeof(header)) != 0 || memcmp(pixels.data(), view.base + 16, bytes) != 0)
		abort();
	// A buffer one byte short is refused, with the header of the frame that did not fit.
	frame_header refused;
	if (copy_frame(&view, &refused, pixels.data(), pixels.size() - 1, why, sizeof(why)) != STATE_TOO_SMALL ||
	    memcmp(&refused, &header, sizeof(header)) != 0)
		abort();
	return 0;
}
