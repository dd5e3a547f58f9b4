#include "canvas-check.h"

#include "headless-host.h"
#include "pattern-sources.h"

#include <gtest/gtest.h>

expected_pixel quadrants_of(uint32_t width, uint32_t height)
{
	return [width, height](uint32_t x, uint32_t y) { return headless_pattern_pixel(x, y, width, height); };
}

// The canvas holds the filtered source at its top left on black. llvmpipe draws sprites a column
// too wide on the canvas, so edges are left out of the comparison.
void expect_canvas_shows(uint32_t canvas_width, uint32_t canvas_height, uint32_t width, uint32_t height,
			 const expected_pixel &pixel, bool quadrant_edges)
{
	std::vector<uint8_t> canvas;
	uint32_t cw = 0;
	uint32_t ch = 0;
	ASSERT_TRUE(headless_read_canvas(&canvas, &cw, &ch));
	ASSERT_EQ(cw, canvas_width);
	ASSERT_EQ(ch, canvas_height);

	const uint32_t margin = 2;
	auto near = [margin](uint32_t value, uint32_t edge) {
		return value + margin >= edge && value <= edge + margin;
	};

	int mismatches = 0;
	for (uint32_t y = margin; y + margin < ch; y++) {
		for (uint32_t x = margin; x + margin < cw; x++) {
			if (near(x, width) || near(y, height))
				continue;
			if (quadrant_edges && (near(x, width / 2) || near(y, height / 2)))
				continue;

			const uint8_t *p = canvas.data() + ((size_t)y * cw + x) * 4u;
			const uint32_t got = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
			const bool inside = x < width && y < height;
			const uint32_t expected = inside ? pixel(x, y) & 0xFFFFFFu : 0u;
			if (got != expected && ++mismatches <= 5)
				ADD_FAILURE() << "canvas " << x << "," << y << ": got " << std::hex << got
					      << ", expected " << expected;
		}
	}
	EXPECT_EQ(mismatches, 0);
}
