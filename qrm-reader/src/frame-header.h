#pragma once

#include "qrm-wire-format.h"
#include "section-view.h"

#include <stddef.h>
#include <stdint.h>

// The region's 16-byte header as a reader copies it out: four little-endian 32-bit fields.
struct frame_header {
	uint32_t width;
	uint32_t height;
	uint32_t stride;
	uint32_t frame_number;
};

// The pixel block starts behind the header.
static constexpr uint64_t header_size = qrm_header_size;

// A little-endian 32-bit field of the region or of the completion mark.
inline uint32_t read_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The four fields of a header as the section or the completion mark holds them.
inline frame_header parse_frame_header(const uint8_t *p)
{
	return {read_le32(p + qrm_header_width), read_le32(p + qrm_header_height), read_le32(p + qrm_header_stride),
		read_le32(p + qrm_header_frame_number)};
}

inline bool same_header(const frame_header &a, const frame_header &b)
{
	return a.width == b.width && a.height == b.height && a.stride == b.stride && a.frame_number == b.frame_number;
}

enum region_state {
	// All four fields 0: the publisher created the region and has written no frame yet.
	STATE_NEW,
	STATE_FRAME,
	// Width, height and stride 0xFFFFFFFF, frame number 0: the publisher closed its side.
	STATE_CLOSED,
	// None of the above: a header caught in the middle of a write, or written by someone else.
	STATE_BAD,
	// The bytes can no longer be read: someone shrank the object under the reader (Linux).
	STATE_UNREADABLE,
	// copy_frame only: a frame is there, but larger than the caller's buffer.
	STATE_TOO_SMALL,
	// copy_whole_frame only: a writer kept changing the frame under every copy it made.
	STATE_UNSETTLED,
	// copy_whole_frame only: the completion mark says the frame in the section is unfinished,
	// and its end did not come in the time allowed, or its publisher is gone.
	STATE_UNFINISHED,
};

// False when the object shrank under the view. A view too small for a header reads as all
// zeros; classify_header tells that apart by the view's size.
bool read_frame_header(const section_view *view, frame_header *header);

// The reason for STATE_UNREADABLE when a read came up short.
void say_shrunk(const section_view *view, char *why, size_t why_size);

// Tells the state from the header alone and never trusts it: a frame must have a stride of
// width * 4 and its pixel block must lie inside the region. For STATE_BAD, `why` says why.
region_state classify_header(const frame_header *header, uint64_t region_size, char *why, size_t why_size);

// Reads the header until it shows a state, for a header caught in the middle of a write; a
// header that stays bad is reported as STATE_BAD.
region_state read_settled_header(const section_view *view, frame_header *header, char *why, size_t why_size);

// Copies the current frame's pixels into `pixels`. The frame number is read before and after the
// copy, and the copy is made again when a publication came in between. The publisher announces
// no end of its pixel copy, so a frame can still be a mixture of two; this only makes that rare.
// Returns the state of the header that was copied; pixels are filled only for STATE_FRAME. For
// STATE_TOO_SMALL `header` holds the frame that did not fit.
region_state copy_frame(const section_view *view, frame_header *header, void *pixels, size_t pixels_size, char *why,
			size_t why_size);
