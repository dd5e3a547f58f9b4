#pragma once

// What the real-libobs tests share: the host, the reader process, and the reads and checks of
// the section and of the canvas.

#include "reader-process.h"
#include "test-sources.h"
#include "windows-host.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdint.h>
#include <string>
#include <vector>

extern windows_host real_host;

const uint32_t canvas_width = 320;
const uint32_t canvas_height = 180;
const int render_timeout_ms = 20000;
const int destroy_timeout_ms = 20000;

// Expected pixel at (x, y) as 0xAARRGGBB.
using expected_pixel = std::function<uint32_t(uint32_t x, uint32_t y)>;

struct region_header {
	uint32_t width, height, stride, frame_number;
};
region_header region_header_of(const std::vector<uint8_t> &bytes);
uint32_t pixel_at(const std::vector<uint8_t> &bgra, size_t offset, uint32_t stride, uint32_t x, uint32_t y);

void expect_frame(const std::vector<uint8_t> &bytes, uint32_t width, uint32_t height, const expected_pixel &pixel);
void expect_closed_mark(const std::vector<uint8_t> &bytes);
// The pixels of a width x height frame behind the header, as `pixel` gives them.
void expect_pixel_block(const std::vector<uint8_t> &bytes, uint32_t width, uint32_t height,
			const expected_pixel &pixel);
// Two canvases byte for byte, with the first few differences named.
void expect_same_canvas(const std::vector<uint8_t> &with_filter, const std::vector<uint8_t> &without_filter);

// A path in the prefix's temporary folder for what the reader writes.
std::string scratch_path(const char *name);
bool read_file(const std::string &path, std::vector<uint8_t> *bytes);

class RealLibobs : public testing::Test {
      protected:
	void SetUp() override;
	void TearDown() override;

	// A source with the filter attached, shown as the canvas and drawn a few times.
	void show_with_filter(obs_source_t *created);
	// Asks the reader, which must answer "ok" (or start with "ok ").
	void ask_ok(const char *format, const char *argument = nullptr);
	// The held view, or a view of its own (open_dump), as the reader sees it now.
	void dump_held(std::vector<uint8_t> *bytes);
	void dump_fresh(std::vector<uint8_t> *bytes);
	// The canvas without the filter: disabled, drawn anew, read, and enabled again. With
	// `place`, the canvas of the frame in which the blend quad was drawn there.
	void canvas_without_filter(std::vector<uint8_t> *canvas, int place = -1);

	// The test source whose draws are counted: `source` itself, unless that is a scene.
	obs_source_t *counted() const { return drawn_source ? drawn_source : source; }

	reader_process reader = {};
	// The source the filter is on; the test holds its one reference.
	obs_source_t *source = nullptr;
	obs_source_t *drawn_source = nullptr;
	obs_source_t *filter = nullptr;
	size_t mark = 0;
};
