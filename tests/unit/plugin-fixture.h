#pragma once

#include "image-capture-filter.h"
#include "obs-double.h"
#include "shm-double.h"
#include "test-rows.h"

#include <gtest/gtest.h>

// Every test starts from a clean host and an in-memory section, and must leave no instance
// claimed, no GPU object alive, no host allocation behind and no misused object.
class PluginTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		obs_double::reset();
		shm_double::install();
		allocations_before = obs_double::live_allocations();
		ASSERT_FALSE(filter_instance_active.load()) << "an earlier test left an instance active";
	}

	void TearDown() override
	{
		shm_double::uninstall();
		EXPECT_FALSE(filter_instance_active.load());
		EXPECT_EQ(obs_double::live_gpu_objects(), 0);
		EXPECT_EQ(obs_double::live_allocations(), allocations_before);
		EXPECT_EQ(obs_double::misuse(), std::vector<std::string>{});
	}

	static image_capture_filter_data *create_instance()
	{
		return static_cast<image_capture_filter_data *>(
		    image_capture_filter_create(nullptr, obs_double::filter_source()));
	}

	long allocations_before = 0;
};

// One active instance, made before each test and destroyed after it, rendered with the effect the
// host hands in unless a test says otherwise.
class InstanceTest : public PluginTest {
      protected:
	void SetUp() override
	{
		PluginTest::SetUp();
		filter = create_instance();
		ASSERT_NE(filter, nullptr);
		obs_double::clear_records();
	}

	void TearDown() override
	{
		image_capture_filter_destroy(filter);
		shm_double::hold_as_reader(false);
		PluginTest::TearDown();
	}

	void render(gs_effect_t *effect = obs_double::handed_effect())
	{
		image_capture_filter_video_render(filter, effect);
	}

	image_capture_filter_data *filter = nullptr;
};

inline uint32_t read_u32(const std::vector<uint8_t> &bytes, size_t offset)
{
	return (uint32_t)bytes[offset] | (uint32_t)bytes[offset + 1] << 8 | (uint32_t)bytes[offset + 2] << 16 |
	       (uint32_t)bytes[offset + 3] << 24;
}
