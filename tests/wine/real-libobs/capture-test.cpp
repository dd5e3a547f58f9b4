// Capture in the real libobs: exact pixels of opaque sources, size changes, the single-instance
// rule, the panel, removal, and the failures a real host can run into.

#include "real-libobs-e2e.h"

#include <obs-module.h>

#include <string.h>

namespace {

const char *const instance_warning = "QRM+ Frame grabber: Only one instance allowed";

expected_pixel quadrants_of(uint32_t width, uint32_t height)
{
	return [=](uint32_t x, uint32_t y) { return windows_quadrant_pixel(x, y, width, height); };
}

// The canvas shows the source at its top-left corner.
void expect_canvas_shows(const std::vector<uint8_t> &canvas, uint32_t width, uint32_t height,
			 const expected_pixel &pixel)
{
	ASSERT_EQ(canvas.size(), (size_t)canvas_width * canvas_height * 4u);
	int mismatches = 0;
	for (uint32_t y = 0; y < height && y < canvas_height; y++)
		for (uint32_t x = 0; x < width && x < canvas_width; x++)
			if (pixel_at(canvas, 0, canvas_width * 4u, x, y) != pixel(x, y) && ++mismatches <= 5)
				ADD_FAILURE()
				    << "canvas pixel " << x << "," << y << ": got " << std::hex
				    << pixel_at(canvas, 0, canvas_width * 4u, x, y) << ", expected " << pixel(x, y);
	EXPECT_EQ(mismatches, 0);
}

std::vector<std::string> panel_keys(obs_source_t *filter)
{
	std::vector<std::string> keys;
	obs_properties_t *props = obs_source_properties(filter);
	for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p))
		keys.push_back(obs_property_name(p));
	obs_properties_destroy(props);
	return keys;
}

} // namespace

TEST(RealLibobsModule, FoundByLibobsDiscoveryAndRegistersTheFilter)
{
	bool found = false;
	for (const std::string &module : real_host.modules)
		found = found || module == "quorrimplus-framegrabber.dll";
	EXPECT_TRUE(found) << "obs_load_all_modules2 did not load the plug-in from ..\\..\\obs-plugins\\64bit";
	EXPECT_EQ(real_host.modules_failed, 0u);

	bool listed = false;
	const char *id = nullptr;
	for (size_t i = 0; obs_enum_filter_types(i, &id); i++)
		listed = listed || strcmp(id, "image_capture_filter") == 0;
	EXPECT_TRUE(listed);
	EXPECT_STREQ(obs_source_get_display_name("image_capture_filter"), "QRM+ Frame grabber");
	const uint32_t flags = obs_get_source_output_flags("image_capture_filter");
	EXPECT_EQ(flags & (OBS_SOURCE_VIDEO | OBS_SOURCE_ASYNC | OBS_SOURCE_AUDIO), (uint32_t)OBS_SOURCE_VIDEO);
}

// Exact to the byte, in a size whose rows the staging surface may pad (333 x 4 bytes is no
// multiple of any alignment a driver likes) and in one whose rows need none.
TEST_F(RealLibobs, PublishesEveryPixelOfOpaqueSourcesAndPassesThemThrough)
{
	struct {
		const char *id;
		uint32_t width, height;
	} const cases[] = {
	    {WIN_QUADRANTS_ID, 160, 96},
	    {WIN_QUADRANTS_ID, 333, 177},
	    {WIN_TEXTURE_ID, 120, 72},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.id << " " << c.width << "x" << c.height);
		const expected_pixel pixel = strcmp(c.id, WIN_TEXTURE_ID) == 0 ? expected_pixel(windows_texture_pixel)
									       : quadrants_of(c.width, c.height);
		ASSERT_NO_FATAL_FAILURE(
		    show_with_filter(windows_create_source(c.id, "opaque", c.width, c.height, false)));
		std::vector<uint8_t> bytes, canvas;
		uint64_t renders = 0;
		{
			windows_render_pause pause;
			ASSERT_NO_FATAL_FAILURE(dump_fresh(&bytes));
			uint32_t w = 0, h = 0;
			ASSERT_TRUE(headless_read_canvas(&canvas, &w, &h));
			renders = windows_source_renders(source);
		}
		expect_frame(bytes, c.width, c.height, pixel);
		// Every draw went through the filter and was published, the first as number 0.
		EXPECT_EQ(region_header_of(bytes).frame_number, renders - 1);
		expect_canvas_shows(canvas, c.width, c.height, pixel);
		std::vector<uint8_t> unfiltered;
		ASSERT_NO_FATAL_FAILURE(canvas_without_filter(&unfiltered));
		expect_same_canvas(canvas, unfiltered);
		printf("%s: staging surface of %ux%u maps %u bytes a line\n", c.id, c.width, c.height,
		       windows_staging_linesize(c.width, c.height));
		ASSERT_TRUE(headless_remove_source(source, destroy_timeout_ms));
		source = nullptr;
	}
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_INFO, "Opened shared memory connection"));
	for (const windows_log_line &line : windows_log_since(&real_host, mark))
		EXPECT_GT(line.level, LOG_WARNING) << line.text;
}

// A smaller frame goes into the section a reader holds, at once, and the count runs on.
TEST_F(RealLibobs, ShrinkingGoesOnInTheHeldSectionAndTheCountContinues)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	std::vector<uint8_t> before, after;
	uint64_t renders_before = 0, renders_after = 0;
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));
		ASSERT_NO_FATAL_FAILURE(dump_held(&before));
		renders_before = windows_source_renders(source);
		windows_source_set_size(source, 120, 64);
	}
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_held(&after));
		renders_after = windows_source_renders(source);
	}
	expect_frame(before, 160, 96, quadrants_of(160, 96));
	expect_frame(after, 120, 64, quadrants_of(120, 64));
	EXPECT_EQ((uint64_t)(region_header_of(after).frame_number - region_header_of(before).frame_number),
		  renders_after - renders_before);
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_INFO, "Closed the shared memory"));
}

// A larger frame does not fit the section a reader still holds: that reader keeps the closed
// mark over the last frame of the old size, the publisher says why it cannot go on and passes
// the video through, and once the reader lets go a new section of the new size carries the count
// on from where it stopped.
TEST_F(RealLibobs, GrowingPastAHeldSectionLeavesTheClosedMarkUntilTheReaderLetsGo)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	std::vector<uint8_t> before, held, after, canvas;
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));
		ASSERT_NO_FATAL_FAILURE(dump_held(&before));
		windows_source_set_size(source, 224, 128);
	}
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	uint64_t renders_at_release = 0, renders_now = 0;
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_held(&held));
		uint32_t w = 0, h = 0;
		ASSERT_TRUE(headless_read_canvas(&canvas, &w, &h));
		ASSERT_NO_FATAL_FAILURE(ask_ok("release"));
		renders_at_release = windows_source_renders(source);
	}
	expect_closed_mark(held);
	expect_pixel_block(held, 160, 96, quadrants_of(160, 96));
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_ERROR, "Failed to map shared memory"));
	expect_canvas_shows(canvas, 224, 128, quadrants_of(224, 128));

	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_fresh(&after));
		renders_now = windows_source_renders(source);
	}
	expect_frame(after, 224, 128, quadrants_of(224, 128));
	EXPECT_EQ((uint64_t)(region_header_of(after).frame_number - region_header_of(before).frame_number),
		  renders_now - renders_at_release);
}

// Another program holds the name with a section too small for the frame: nothing is published,
// the video passes through, and the first frame after it lets go opens a section of our own.
TEST_F(RealLibobs, ASectionOfAnotherProgramIsLeftAloneAndTheVideoPassesThrough)
{
	ASSERT_NO_FATAL_FAILURE(ask_ok("occupy 4096"));
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	std::vector<uint8_t> foreign, canvas, ours;
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_fresh(&foreign));
		uint32_t w = 0, h = 0;
		ASSERT_TRUE(headless_read_canvas(&canvas, &w, &h));
	}
	EXPECT_EQ(foreign.size(), 4096u);
	EXPECT_EQ(region_header_of(foreign).width, 0u) << "the publisher wrote into a section too small for its frame";
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_ERROR, "Failed to map shared memory"));
	expect_canvas_shows(canvas, 160, 96, quadrants_of(160, 96));

	ASSERT_NO_FATAL_FAILURE(ask_ok("vacate"));
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_fresh(&ours));
	}
	expect_frame(ours, 160, 96, quadrants_of(160, 96));
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_INFO, "Opened shared memory connection"));
}

// A source of no size (hidden, an empty capture) is passed through: the section keeps its last
// frame, nothing is rebuilt, and the same size coming back goes on with the next number.
TEST_F(RealLibobs, ASourceOfNoSizeIsPassedThroughAndTheSectionKeepsItsLastFrame)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	std::vector<uint8_t> before, hidden, back;
	uint64_t renders_shown = 0, renders_now = 0;
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));
		ASSERT_NO_FATAL_FAILURE(dump_held(&before));
		windows_source_set_size(source, 0, 0);
	}
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_held(&hidden));
		windows_source_set_size(source, 160, 96);
		renders_shown = windows_source_renders(source);
	}
	EXPECT_EQ(hidden, before);
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_held(&back));
		renders_now = windows_source_renders(source);
	}
	expect_frame(back, 160, 96, quadrants_of(160, 96));
	EXPECT_EQ((uint64_t)(region_header_of(back).frame_number - region_header_of(before).frame_number),
		  renders_now - renders_shown);
	EXPECT_FALSE(windows_log_contains(&real_host, mark, LOG_INFO, "Closed the shared memory"));
	for (const windows_log_line &line : windows_log_since(&real_host, mark))
		EXPECT_GT(line.level, LOG_WARNING) << line.text;
}

TEST_F(RealLibobs, SecondInstanceIsInertAndTheFirstOneKeepsPublishing)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));
	obs_source_t *inert = headless_add_filter(source, "second grabber");
	ASSERT_NE(inert, nullptr);
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_WARNING, instance_warning));

	std::vector<uint8_t> first, later, canvas;
	uint64_t first_renders = 0, later_renders = 0;
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_held(&first));
		first_renders = windows_source_renders(source);
	}
	ASSERT_TRUE(windows_wait_renders(source, 3, render_timeout_ms));
	{
		windows_render_pause pause;
		ASSERT_NO_FATAL_FAILURE(dump_held(&later));
		later_renders = windows_source_renders(source);
		uint32_t w = 0, h = 0;
		ASSERT_TRUE(headless_read_canvas(&canvas, &w, &h));
	}
	// The view taken before the second instance came still carries the frames: the region was
	// never reopened, and only the first instance publishes.
	expect_frame(later, 160, 96, quadrants_of(160, 96));
	EXPECT_EQ((uint64_t)(region_header_of(later).frame_number - region_header_of(first).frame_number),
		  later_renders - first_renders);
	EXPECT_FALSE(windows_log_contains(&real_host, mark, LOG_INFO, "Closed the shared memory"));
	expect_canvas_shows(canvas, 160, 96, quadrants_of(160, 96));

	EXPECT_EQ(panel_keys(filter), (std::vector<std::string>{"plugin_description", "description", "github_link",
								"discord_link", "version", "author"}));
	EXPECT_EQ(panel_keys(inert), std::vector<std::string>{"error_message"});
	obs_properties_t *props = obs_source_properties(inert);
	obs_property_t *error = obs_properties_get(props, "error_message");
	ASSERT_NE(error, nullptr);
	EXPECT_EQ(obs_property_get_type(error), OBS_PROPERTY_TEXT);
	EXPECT_STREQ(obs_property_description(error), "\u274C Error: Only one QRM+ Frame Grabber instance allowed");
	obs_properties_destroy(props);
}

TEST_F(RealLibobs, PanelOfTheActiveInstanceHasItsTextsAndButtons)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 64, 32, false)));
	obs_properties_t *props = obs_source_properties(filter);
	ASSERT_NE(props, nullptr);
	for (const char *key : {"plugin_description", "description", "version", "author"}) {
		obs_property_t *p = obs_properties_get(props, key);
		ASSERT_NE(p, nullptr) << key;
		EXPECT_EQ(obs_property_get_type(p), OBS_PROPERTY_TEXT) << key;
		EXPECT_EQ(obs_property_text_type(p), OBS_TEXT_INFO) << key;
	}
	EXPECT_STREQ(obs_property_description(obs_properties_get(props, "plugin_description")),
		     "Quorrim+ Frame Grabber");
	EXPECT_STREQ(obs_property_description(obs_properties_get(props, "version")), "\nVersion: 0.3.0");
	for (const char *key : {"github_link", "discord_link"}) {
		obs_property_t *p = obs_properties_get(props, key);
		ASSERT_NE(p, nullptr) << key;
		EXPECT_EQ(obs_property_get_type(p), OBS_PROPERTY_BUTTON) << key;
	}
	obs_properties_destroy(props);
}

TEST_F(RealLibobs, RemovalLeavesTheClosedMarkAndTheSectionGoesWithTheLastReader)
{
	ASSERT_NO_FATAL_FAILURE(show_with_filter(windows_create_source(WIN_QUADRANTS_ID, "q", 160, 96, false)));
	ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));
	obs_source_t *removed = source;
	source = nullptr;
	ASSERT_TRUE(headless_remove_source(removed, destroy_timeout_ms));

	std::vector<uint8_t> bytes;
	ASSERT_NO_FATAL_FAILURE(dump_held(&bytes));
	expect_closed_mark(bytes);
	expect_pixel_block(bytes, 160, 96, quadrants_of(160, 96));
	EXPECT_TRUE(windows_log_contains(&real_host, mark, LOG_INFO, "Closed the shared memory"));
	ASSERT_NO_FATAL_FAILURE(ask_ok("release"));
	EXPECT_EQ(ask_reader(&reader, "absent"), "ok");
}
