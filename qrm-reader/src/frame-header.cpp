#include "frame-header.h"

#include <atomic>
#include <chrono>
#include <stdio.h>
#include <string.h>
#include <thread>

static constexpr uint32_t closed_mark = qrm_closed_value;

// A header read at the wrong moment mixes two writes; a few short waits outlast such a moment.
static constexpr int settle_attempts = 5;
static constexpr auto settle_pause = std::chrono::milliseconds(2);
static constexpr int copy_attempts = 10;

bool read_frame_header(const section_view *view, frame_header *header)
{
	*header = {0, 0, 0, 0};
	if (view->size < header_size)
		return true;

	// One copy of the 16 bytes, so that each field is read once, as the publisher's stores left it.
	uint8_t bytes[header_size];
	if (!section_read(view, 0, bytes, sizeof(bytes)))
		return false;
	// Keeps the reads that follow (the pixels, the second header) behind this one; see
	// read_completion_mark for why that holds for the kernel's copies (process_vm_readv, pread) too.
	std::atomic_thread_fence(std::memory_order_acquire);
	*header = parse_frame_header(bytes);
	return true;
}

region_state classify_header(const frame_header *header, uint64_t region_size, char *why, size_t why_size)
{
	if (region_size < header_size) {
		snprintf(why, why_size, "the region is %llu bytes, too small for the 16-byte header",
			 (unsigned long long)region_size);
		return STATE_BAD;
	}

	const frame_header h = *header;
	if (h.width == 0 && h.height == 0 && h.stride == 0 && h.frame_number == 0)
		return STATE_NEW;
	if (h.width == closed_mark && h.height == closed_mark && h.stride == closed_mark && h.frame_number == 0)
		return STATE_CLOSED;

	if (h.width == 0 || h.height == 0 || h.width == closed_mark || h.height == closed_mark) {
		snprintf(why, why_size, "no frame can measure %ux%u", h.width, h.height);
		return STATE_BAD;
	}
	// In 64 bits: a hostile width can make width * 4 wrap around to the stride it claims.
	if ((uint64_t)h.stride != (uint64_t)h.width * 4u) {
		snprintf(why, why_size, "stride %u is not width %u x 4", h.stride, h.width);
		return STATE_BAD;
	}
	const uint64_t needed = header_size + (uint64_t)h.stride * h.height;
	// The format's region size is a 32-bit quantity: the plug-in refuses to write a larger one.
	if (needed > UINT32_MAX) {
		snprintf(why, why_size, "a %ux%u frame needs %llu bytes, more than the format's 32-bit region size",
			 h.width, h.height, (unsigned long long)needed);
		return STATE_BAD;
	}
	if (needed > region_size) {
		snprintf(why, why_size, "a %ux%u frame needs %llu bytes, the region holds %llu", h.width, h.height,
			 (unsigned long long)needed, (unsigned long long)region_size);
		return STATE_BAD;
	}
	return STATE_FRAME;
}

void say_shrunk(const section_view *view, char *why, size_t why_size)
{
	snprintf(why, why_size, "the object shrank below the %llu bytes mapped; someone else truncated it",
		 (unsigned long long)view->size);
}

region_state read_settled_header(const section_view *view, frame_header *header, char *why, size_t why_size)
{
	region_state state = STATE_BAD;
	for (int attempt = 0; attempt < settle_attempts; attempt++) {
		if (attempt > 0)
			std::this_thread::sleep_for(settle_pause);
		if (!read_frame_header(view, header)) {
			say_shrunk(view, why, why_size);
			return STATE_UNREADABLE;
		}
		state = classify_header(header, view->size, why, why_size);
		if (state != STATE_BAD || view->size < header_size)
			break;
	}
	return state;
}

region_state copy_frame(const section_view *view, frame_header *header, void *pixels, size_t pixels_size, char *why,
			size_t why_size)
{
	region_state state = STATE_BAD;
	for (int attempt = 0; attempt < copy_attempts; attempt++) {
		state = read_settled_header(view, header, why, why_size);
		if (state != STATE_FRAME)
			return state;

		// classify_header has checked that these bytes lie inside the region.
		const uint64_t bytes = (uint64_t)header->stride * header->height;
		if (bytes > pixels_size)
			return STATE_TOO_SMALL;
		if (!section_read(view, header_size, pixels, (size_t)bytes)) {
			say_shrunk(view, why, why_size);
			return STATE_UNREADABLE;
		}
		std::atomic_thread_fence(std::memory_order_acquire);

		frame_header after;
		if (!read_frame_header(view, &after)) {
			say_shrunk(view, why, why_size);
			return STATE_UNREADABLE;
		}
		if (same_header(*header, after))
			return STATE_FRAME;
	}
	// The publisher outran every copy; the last one is as good as any.
	return state;
}
