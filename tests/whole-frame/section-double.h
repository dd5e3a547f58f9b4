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
	// Called with the object, the offset and the length of each read before it is served.
	std::function<void(object, uint64_t, size_t)> before_read;
};

images &state();
// A view of the section image, as the reader holds it.
section_view section_view_of_image();

} // namespace section_double
