#pragma once

#include <stddef.h>
#include <stdint.h>

// A read-only hold on a named object the publisher writes into at any time: the section
// "qrm_grabber", or its completion mark "qrm_grabber.done". Everything read may change between
// two reads.
struct section_view {
	// Bytes already in memory: Windows' mapped view, or an image a test holds. Null on Linux:
	// someone may shrink the object at any time, and a load past its new end through a mapping
	// would raise SIGBUS. There section_read copies through the kernel instead (see `mapped`).
	const uint8_t *base;
	// The object's size when it was opened.
	uint64_t size;
	// The platform's hold on the object: a descriptor or a handle.
	intptr_t platform;
	// Linux: the section mapped for the kernel's copies out of it (kernel-copy.h), never read
	// directly; null for the mark, and where the kernel will not make them: then every read is a
	// pread on the descriptor.
	const uint8_t *mapped = nullptr;
};

enum section_open_status {
	SECTION_OPENED,
	// No object of the name exists, or (Linux) its creator has not sized it yet.
	SECTION_ABSENT,
	// It exists but cannot be read, or is not one the plug-in would write into.
	SECTION_UNREADABLE,
};

// On anything but SECTION_OPENED the view is left empty and `why` says what went wrong.
section_open_status section_view_open(section_view *view, char *why, size_t why_size);
// The completion mark beside the section, with the same checks as the section (Linux: also a
// single link), and refused when smaller than `min_size`.
section_open_status companion_view_open(section_view *view, uint64_t min_size, char *why, size_t why_size);
void section_view_close(section_view *view);

// Whether the completion mark's owner lock (qrm_mark_flag_owner_locks) is held, asked without
// taking it. False when the platform cannot tell (Windows, or a kernel that refuses the question);
// `held` is then left alone.
bool companion_lock_held(const section_view *companion, bool *held);
// Whether the mark's name still leads to the object the view holds: a publisher that found its
// mark removed or replaced writes into a new one from then on. True where names cannot be
// replaced under a holder (Windows).
bool companion_still_named(const section_view *companion);

// Copies `bytes` from `offset` into `to`, which the caller has checked lie below view->size.
// False when the object no longer holds them: someone shrank it under the reader (Linux).
bool section_read(const section_view *view, uint64_t offset, void *to, size_t bytes);
