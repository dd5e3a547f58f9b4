#pragma once

#include <functional>
#include <stdint.h>

// What the host's canvas must show: the filtered source, passed through, at its top left.

using expected_pixel = std::function<uint32_t(uint32_t x, uint32_t y)>;

// The quadrant pattern of the host's pattern sources at that size.
expected_pixel quadrants_of(uint32_t width, uint32_t height);

// Reads the last rendered canvas back and compares it with `pixel` inside width x height and
// black outside; the canvas must measure canvas_width x canvas_height.
void expect_canvas_shows(uint32_t canvas_width, uint32_t canvas_height, uint32_t width, uint32_t height,
			 const expected_pixel &pixel, bool quadrant_edges);
