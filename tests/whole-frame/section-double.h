#pragma once

// The reader's platform layer replaced by two images in memory, the section and its completion
// mark, and a hook that runs before each read is served: a test's writer acts there, at exactly
// the point of the reader's work that it wants to overlap, instead of racing it.

#include "section-view.h"

#include <functional>
#include <stdint.h>
#include <vector>

namespace section_double {

enum object {
	SECTION,
	MARK,
};

struct images {
	std::vector<uint8_t> section;
	std::vector<uint8_t> mark;
	// Whether the mark exists under its name.
	bool mark_present = false;
	// Marks that were under the name before, kept alive for the readers that still hold them; a
	// view of one of these is no longer named.
	std::vector<std::vector<uint8_t>> left_marks;
	// What F_OFD_GETLK says of the mark's owner lock: held, free, or that it cannot tell.
	enum lock_answer { LOCK_HELD, LOCK_FREE, LOCK_UNKNOWN } lock = LOCK_UNKNOWN;
	// How often the reader asked.
	int lock_questions = 0;
	// Called with the object, the offset and the length of each read before it is served.
	std::function<void(object, uint64_t, size_t)> before_read;
};

images &state();
// Puts a fresh mark under the name, as `cp` and `mv` over it would; the old one lives on for the
// readers that hold it. Starts as a copy of the old one.
void replace_mark();
// A view of the section image, as the reader holds it.
section_view section_view_of_image();

} // namespace section_double
