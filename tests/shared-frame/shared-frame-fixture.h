#pragma once

#include "image-capture-filter.h"
#include "obs-double.h"
#include "recording-platform.h"
#include "section-probe.h"
#include "shared-frame.h"
#include "test-rows.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string>
#include <vector>

// The publisher against the platform's real named section, seen through the test's own
// mapping. Every test starts with no section under the name and leaves none behind, nor a
// host allocation.
class SharedFrameTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		obs_double::reset();
		remove_section_name();
		remove_mark_name();
		ASSERT_FALSE(section_exists()) << "something else holds qrm_grabber";
		recording_platform::install();
		allocations_before = obs_double::live_allocations();
	}

	void TearDown() override
	{
		close_shared_memory(&filter);
		probe_release(&reader);
		EXPECT_FALSE(mark_exists()) << "the completion mark outlived its publisher";
		recording_platform::uninstall();
		remove_section_name();
		remove_mark_name();
		EXPECT_EQ(obs_double::live_allocations(), allocations_before);
		EXPECT_EQ(obs_double::misuse(), std::vector<std::string>{});
	}

	// Fills the record's pixel buffer for a width x height frame with bytes that differ from
	// one `seed` to the next.
	void make_frame(uint32_t width, uint32_t height, uint8_t seed)
	{
		pixels.resize((size_t)width * height * 4u);
		for (size_t i = 0; i < pixels.size(); i++)
			pixels[i] = (uint8_t)(seed + i * 7u);
		filter.image_data = pixels.data();
	}

	void clear_records()
	{
		obs_double::clear_records();
		recording_platform::clear_calls();
	}

	static std::vector<uint8_t> closed_mark_bytes()
	{
		return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
	}

	image_capture_filter_data filter = {};
	std::vector<uint8_t> pixels;
	// The test's own mapping of the section, as a reader in another process would hold it.
	section_probe reader = {};
	long allocations_before = 0;
};

using log_lines = std::vector<obs_double::log_line>;
