#pragma once

#include <stddef.h>
#include <stdint.h>

// A read-only view of the whole "qrm_grabber" section, opened by name. The publisher writes
// into it at any time, so everything read through `base` may change between two reads.
struct section_view {
	const uint8_t *base;
	// Bytes mapped at `base`. On Linux someone may shrink the object below it at any time:
	// reads go through guarded_copy.
	uint64_t size;
	// The platform's hold on the section: a descriptor or a handle.
	intptr_t platform;
};

enum section_open_status {
	SECTION_OPENED,
	// No section of the name exists, or (Linux) its creator has not sized it yet.
	SECTION_ABSENT,
	// It exists but cannot be read, or is not one the plug-in would write into.
	SECTION_UNREADABLE,
};

// On anything but SECTION_OPENED the view is left empty and `why` says what went wrong.
section_open_status section_view_open(section_view *view, char *why, size_t why_size);
void section_view_close(section_view *view);
