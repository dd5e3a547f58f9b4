#include "filter-color.h"
#include "plugin-fixture.h"

#include <cstring>

extern "C" {
uint32_t obs_module_ver(void);
bool obs_module_load(void);
void obs_module_set_pointer(obs_module_t *module);
}

using ModuleTest = PluginTest;

TEST_F(ModuleTest, VersionIsTheHeadersApiVersion)
{
	const uint32_t version = obs_module_ver();
	EXPECT_EQ(version, (uint32_t)LIBOBS_API_VER);
	// The version packs major into the top 8 bits, minor into the next 8 and patch into the low
	// 16, so 30.1.2 would be 0x1E010002.
	EXPECT_EQ(version >> 24, (uint32_t)LIBOBS_API_MAJOR_VER);
	EXPECT_EQ((version >> 16) & 0xFF, (uint32_t)LIBOBS_API_MINOR_VER);
	EXPECT_EQ(version & 0xFFFF, (uint32_t)LIBOBS_API_PATCH_VER);
}

TEST_F(ModuleTest, LoadRegistersTheFilterOnceWithTheHeadersSize)
{
	EXPECT_TRUE(obs_module_load());
	EXPECT_EQ(obs_double::registrations(), 1);
	// libobs uses this size to tell how much of the structure the module was built with.
	EXPECT_EQ(obs_double::registered_size(), sizeof(struct obs_source_info));
	EXPECT_EQ(obs_double::call_names(), std::vector<std::string>{"obs_register_source_s"});
	EXPECT_TRUE(obs_double::logs().empty());
	EXPECT_EQ(obs_double::live_allocations(), allocations_before);
}

TEST_F(ModuleTest, RegisteredRecordHoldsTheSixCallbacksAndNothingElse)
{
	ASSERT_TRUE(obs_module_load());
	const struct obs_source_info *info = obs_double::registered_info();
	ASSERT_NE(info, nullptr);

	EXPECT_STREQ(info->id, "image_capture_filter");
	EXPECT_EQ(info->type, OBS_SOURCE_TYPE_FILTER);
	// sRGB-aware, so that libobs leaves the caller's linear-light state to the target.
	EXPECT_EQ(info->output_flags, (uint32_t)(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));
	EXPECT_EQ(info->get_name, &image_capture_filter_get_name);
	EXPECT_EQ(info->create, &image_capture_filter_create);
	EXPECT_EQ(info->destroy, &image_capture_filter_destroy);
	EXPECT_EQ(info->get_properties, &image_capture_filter_get_properties);
	EXPECT_EQ(info->video_render, &image_capture_filter_video_render);
	EXPECT_EQ(info->video_get_color_space, &image_capture_filter_get_color_space);

	// Blank out the members above: every other byte, callbacks and numbers alike, must be zero.
	struct obs_source_info rest;
	memcpy(&rest, info, sizeof(rest));
	rest.id = nullptr;
	rest.type = (enum obs_source_type)0;
	rest.output_flags = 0;
	rest.get_name = nullptr;
	rest.create = nullptr;
	rest.destroy = nullptr;
	rest.get_properties = nullptr;
	rest.video_render = nullptr;
	rest.video_get_color_space = nullptr;
	const auto *bytes = reinterpret_cast<const unsigned char *>(&rest);
	for (size_t i = 0; i < sizeof(rest); i++)
		ASSERT_EQ(bytes[i], 0) << "non-zero byte at offset " << i;
}

TEST_F(ModuleTest, NameIsConstantWhateverTheTypeData)
{
	int some_data = 0;
	const char *name = image_capture_filter_get_name(nullptr);
	EXPECT_STREQ(name, "QRM+ Frame grabber");
	// Compares pointers, not text: every call must return the same string.
	EXPECT_EQ(image_capture_filter_get_name(&some_data), name);
	EXPECT_EQ(image_capture_filter_get_name(nullptr), name);
}

TEST_F(ModuleTest, SetPointerTouchesNothing)
{
	int fake_module = 0;
	// The address of an int serves as the module, so the setter must not look inside it.
	obs_module_set_pointer(reinterpret_cast<obs_module_t *>(&fake_module));
	obs_module_set_pointer(nullptr);
	EXPECT_TRUE(obs_double::calls().empty());
	EXPECT_TRUE(obs_double::logs().empty());
	EXPECT_FALSE(filter_instance_active.load());
}
