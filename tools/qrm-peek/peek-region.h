#pragma once

#include <stddef.h>
#include <stdint.h>

// A read-only view of the whole "qrm_grabber" section, opened by name. The publisher writes
// into it at any time, so everything read through `base` may change between two reads.
struct peek_region {
	const uint8_t *base;
	// Bytes that can be read from `base` without a fault.
	uint64_t size;
	// The platform's hold on the section: a descriptor or a handle.
	intptr_t platform;
};

enum peek_open_status {
	PEEK_OPENED,
	// No section of the name exists.
	PEEK_ABSENT,
	// It exists but cannot be read, or is not one the plug-in would write into.
	PEEK_UNREADABLE,
};

// On anything but PEEK_OPENED the region is left empty and `why` says what went wrong.
peek_open_status peek_region_open(peek_region *region, char *why, size_t why_size);
void peek_region_close(peek_region *region);
