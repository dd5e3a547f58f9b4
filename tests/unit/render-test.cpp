#include "plugin-fixture.h"
#include "render-calls.h"
#include "shared-frame.h"

#include <cstring>
#include <functional>

using obs_double::log_line;

namespace {

const std::vector<std::string> capture_and_draw = concat({capture, draw});

// Removes only the first match, and the name must be in the list, because erasing at the end
// iterator is undefined.
std::vector<std::string> without(std::vector<std::string> names, const std::string &drop)
{
	names.erase(std::find(names.begin(), names.end(), drop));
	return names;
}

// Keeps everything up to and including the first match, which must exist. Cutting capture_and_draw
// at gs_effect_get_param_by_name keeps 15 of its 20 calls.
std::vector<std::string> until(std::vector<std::string> names, const std::string &last)
{
	names.erase(std::find(names.begin(), names.end(), last) + 1, names.end());
	return names;
}

class RenderTest : public InstanceTest {
      protected:
	void resize(uint32_t width, uint32_t height)
	{
		obs_double::scene().width = width;
		obs_double::scene().height = height;
	}

	// The region's header and the packed pixels of the map numbered `map_index`.
	void expect_published(uint32_t width, uint32_t height, uint32_t frame_number, unsigned map_index)
	{
		const std::vector<uint8_t> &region = shm_double::bytes();
		// The region may be larger than the frame needs, for instance when a held section is
		// reused for a smaller one. A failed assertion leaves only this helper; the calling test
		// goes on.
		ASSERT_GE(region.size(), 16 + (size_t)width * height * 4);
		EXPECT_EQ(read_u32(region, 0), width);
		EXPECT_EQ(read_u32(region, 4), height);
		EXPECT_EQ(read_u32(region, 8), width * 4);
		EXPECT_EQ(read_u32(region, 12), frame_number);
		// Rows are packed without padding, so a pixel lies at 16 + (y * width + x) * 4. The
		// pattern depends on the map number, which shows from which capture the bytes came,
		// whatever frame number the header carries.
		for (uint32_t y = 0; y < height; y++)
			for (uint32_t x = 0; x < width; x++)
				for (uint32_t c = 0; c < 4; c++)
					ASSERT_EQ(region[16 + ((size_t)y * width + x) * 4 + c],
						  obs_double::pattern_byte(x, y, c, map_index))
					    << "pixel " << x << "," << y << " channel " << c;
	}
};

// ---- every way a frame can go wrong ----

struct after_state {
	// The new size is stored even if the rebuild then fails: the staging surface row expects 64x32
	// without a surface.
	uint32_t width;
	uint32_t height;
	bool surface;
	bool buffer;
	bool connected;
	// Counts published frames, not rendered ones. A failed begin leaves it at 0, while a failed
	// map gives 1, because the buffer is published all the same.
	uint32_t frame_count;
};

struct failure_row {
	const char *name;
	// Runs just before the frame under test and is handed the fixture's active filter.
	std::function<void(image_capture_filter_data *&)> arrange;
	// The complete list in order, so an extra host call fails the row as surely as a missing one.
	std::vector<std::string> calls;
	std::vector<log_line> logs;
	after_state after;
};

const log_line opened{LOG_INFO, "Opened shared memory connection"};
// The double's create fails with its code; the second line gives the system's words for it.
std::vector<log_line> create_failed()
{
	// The wording depends on the system, so the expected line is built at run time from the same
	// error code.
	char words[256];
	shm_error_text(shm_double::create_error_code, words, sizeof(words));
	return {{LOG_ERROR, "Failed to create shared memory"},
		{LOG_ERROR, std::string("The shared memory ") + shm_section_display_name + " could not be created: " +
				words + " (" + std::to_string(shm_double::create_error_code) +
				"); trying again every frame, logged again only if the error changes"}};
}

const failure_row failure_rows[] = {
    {"no record", [](image_capture_filter_data *&) {}, {}, {}, {0, 0, false, false, false, 0}},
    {"inert instance",
     [](image_capture_filter_data *&) {},
     {"obs_source_skip_video_filter"},
     {},
     {0, 0, false, false, false, 0}},
    {"no target",
     [](image_capture_filter_data *&) { obs_double::scene().target = nullptr; },
     {"obs_filter_get_target", "obs_source_skip_video_filter"},
     {},
     {0, 0, false, false, false, 0}},
    {"zero size",
     [](image_capture_filter_data *&) { obs_double::scene().width = 0; },
     concat({size_queries, {"obs_source_skip_video_filter"}}),
     {},
     {0, 0, false, false, false, 0}},
    {"staging surface fails",
     [](image_capture_filter_data *&) { obs_double::fail("gs_stagesurface_create"); },
     concat({size_queries, {"gs_stagesurface_create", "obs_source_skip_video_filter"}}),
     {{LOG_ERROR, "Failed to allocate staging surface for 64x32"}},
     {64, 32, false, false, false, 0}},
    {"buffer fails",
     [](image_capture_filter_data *&) { obs_double::fail("bmalloc"); },
     concat({size_queries, first_rebuild, {"obs_source_skip_video_filter"}}),
     {{LOG_ERROR, "Failed to allocate image data for 64x32"}},
     {64, 32, true, false, false, 0}},
    {"region fails",
     [](image_capture_filter_data *&) { shm_double::fail("create_or_open"); },
     concat({size_queries, first_rebuild, {"obs_source_skip_video_filter"}}),
     create_failed(),
     {64, 32, true, true, false, 0}},
    {"begin fails",
     [](image_capture_filter_data *&) { obs_double::fail("gs_texrender_begin_with_color_space"); },
     concat({size_queries, first_rebuild, until(capture, "gs_texrender_begin_with_color_space"), draw}),
     {opened},
     {64, 32, true, true, true, 0}},
    {"map fails",
     [](image_capture_filter_data *&) { obs_double::fail("gs_stagesurface_map"); },
     concat({size_queries, first_rebuild, without(capture_and_draw, "gs_stagesurface_unmap")}),
     {opened},
     {64, 32, true, true, true, 1}},
    {"publish fails",
     [](image_capture_filter_data *&filter) {
	     // The rebuild's open fails, and so does the reopen that publishing the next frame tries.
	     shm_double::fail("create_or_open");
	     image_capture_filter_video_render(filter, obs_double::handed_effect());
	     obs_double::clear_records();
     },
     concat({size_queries, capture_and_draw}),
     // The same failure as the frame before: said once, for the first.
     {},
     {64, 32, true, true, false, 0}},
    {"effect without image",
     [](image_capture_filter_data *&) { obs_double::scene().effect_has_image = false; },
     concat({size_queries, first_rebuild, until(capture_and_draw, "gs_effect_get_param_by_name")}),
     {opened},
     {64, 32, true, true, true, 1}},
};

class RenderFailureTable : public RenderTest, public ::testing::WithParamInterface<failure_row> {};

TEST_P(RenderFailureTable, PassesThroughOrDrawsAndLeavesTheExpectedState)
{
	const failure_row &row = GetParam();
	image_capture_filter_data *target_record = filter;
	image_capture_filter_data *inert = nullptr;
	// Two rows are recognised by name, so renaming them in the table would make them render the
	// active filter instead.
	if (std::string(row.name) == "no record")
		target_record = nullptr;
	if (std::string(row.name) == "inert instance") {
		// The fixture's filter already holds the claim, which makes this one inert. Its create
		// call and warning are cleared, as the row lists only what rendering does.
		inert = create_instance();
		target_record = inert;
		obs_double::clear_records();
	}
	row.arrange(filter);

	image_capture_filter_video_render(target_record, obs_double::handed_effect());

	EXPECT_EQ(obs_double::call_names(), row.calls);
	EXPECT_EQ(obs_double::logs(), row.logs);
	// For the row without a record this is the fixture's filter, which must still be untouched.
	image_capture_filter_data *checked = inert ? inert : filter;
	EXPECT_EQ(checked->width, row.after.width);
	EXPECT_EQ(checked->height, row.after.height);
	EXPECT_EQ(checked->stagesurface != nullptr, row.after.surface);
	EXPECT_EQ(checked->image_data != nullptr, row.after.buffer);
	EXPECT_EQ(checked->shm_connected, row.after.connected);
	EXPECT_EQ(checked->frame_count, row.after.frame_count);
	if (inert) {
		EXPECT_TRUE(shm_double::calls().empty());
		// The fixture destroys only its own filter, so this one has to go here.
		image_capture_filter_destroy(inert);
	}
}

INSTANTIATE_TEST_SUITE_P(Rows, RenderFailureTable, ::testing::ValuesIn(failure_rows), row_name);

// ---- the frames that go right ----

TEST_F(RenderTest, FirstFrameRebuildsCapturesPublishesAndDraws)
{
	resize(640, 360);
	render();

	EXPECT_EQ(obs_double::call_names(), concat({size_queries, first_rebuild, capture_and_draw}));
	EXPECT_EQ(obs_double::logs(), std::vector<log_line>{opened});

	auto args_of = [](const char *name) {
		for (const auto &c : obs_double::calls())
			if (c.name == name)
				return c.args;
		return std::string("<not called>");
	};
	EXPECT_EQ(args_of("gs_stagesurface_create"), "640 360 " + std::to_string(GS_BGRA));
	EXPECT_EQ(args_of("bmalloc"), "921600");
	EXPECT_EQ(args_of("gs_texrender_begin_with_color_space"), "640 360 " + std::to_string(GS_CS_SRGB));
	// Cleared to transparent black before the target is drawn.
	EXPECT_EQ(args_of("gs_clear"), std::to_string(GS_CLEAR_COLOR) + " 0 0 0 0 0 0");
	EXPECT_EQ(args_of("gs_ortho"), "0 640 0 360 -100 100");
	// Composed as OBS composes a scene, so the texture holds the target premultiplied...
	EXPECT_EQ(args_of("gs_blend_function_separate"),
		  std::to_string(GS_BLEND_SRCALPHA) + " " + std::to_string(GS_BLEND_INVSRCALPHA) + " " +
		      std::to_string(GS_BLEND_ONE) + " " + std::to_string(GS_BLEND_INVSRCALPHA));
	// ...and drawn back premultiplied, in linear light.
	EXPECT_EQ(args_of("gs_blend_function"),
		  std::to_string(GS_BLEND_ONE) + " " + std::to_string(GS_BLEND_INVSRCALPHA));
	EXPECT_EQ(args_of("gs_enable_framebuffer_srgb"), "1");
	EXPECT_EQ(args_of("gs_effect_get_param_by_name"), "handed image");
	EXPECT_EQ(args_of("gs_effect_set_texture_srgb"), "image texture");
	EXPECT_EQ(args_of("gs_effect_loop"), "handed Draw");
	EXPECT_EQ(args_of("gs_draw_sprite"), "texture 0 640 360");
	for (const auto &c : obs_double::calls())
		if (c.name == "obs_source_skip_video_filter")
			ADD_FAILURE() << "a captured frame must not be skipped";

	EXPECT_EQ(shm_double::last_requested_size(), 16u + 640 * 360 * 4);
	expect_published(640, 360, 0, 0);
	EXPECT_EQ(filter->frame_count, 1u);
}

TEST_F(RenderTest, SameSizeAgainNeitherRebuildsNorReopens)
{
	render();
	const auto region_calls = shm_double::calls().size();
	obs_double::clear_records();

	render();

	EXPECT_EQ(obs_double::call_names(), concat({size_queries, capture_and_draw}));
	EXPECT_TRUE(obs_double::logs().empty());
	// No new section calls means that the region opened by the first frame is still in use.
	EXPECT_EQ(shm_double::calls().size(), region_calls);
	expect_published(64, 32, 1, 1);
}

TEST_F(RenderTest, SizeChangeClosesRebuildsWithReallocAndReopens)
{
	resize(640, 360);
	render();
	// Keeps the section alive across the close, so that the smaller frame reuses it.
	shm_double::hold_as_reader(true);
	obs_double::clear_records();

	resize(320, 180);
	render();

	EXPECT_EQ(obs_double::call_names(), concat({size_queries,
						    {"gs_stagesurface_destroy", "gs_stagesurface_create", "brealloc"},
						    capture_and_draw}));
	EXPECT_EQ(obs_double::logs(), (std::vector<log_line>{{LOG_INFO, "Closed the shared memory"}, opened}));
	// Indices 0 to 2 are the size queries and 3 is the surface's destruction, so 4 is the new
	// surface and 5 the resized buffer of 320 * 180 * 4 bytes.
	EXPECT_EQ(obs_double::calls()[4].args, "320 180 " + std::to_string(GS_BGRA));
	EXPECT_EQ(obs_double::calls()[5].args, "230400");

	// The reader saw the closed mark before the section was reused for the smaller frame.
	const std::vector<uint8_t> mark = shm_double::last_flushed();
	ASSERT_EQ(mark.size(), 16u);
	EXPECT_EQ(read_u32(mark, 0), 0xFFFFFFFFu);
	EXPECT_EQ(read_u32(mark, 12), 0u);
	// The frame number goes on to 1: a size change does not restart the count.
	expect_published(320, 180, 1, 1);
}

TEST_F(RenderTest, AlternatingSizesRebuildEveryFrameAndKeepCounting)
{
	// Both sizes have 2048 pixels and need 8192 bytes, so a filter that compared only the amount
	// of memory would miss the change.
	const uint32_t sizes[][2] = {{64, 32}, {32, 64}, {64, 32}, {32, 64}};
	for (unsigned i = 0; i < 4; i++) {
		resize(sizes[i][0], sizes[i][1]);
		render();
		expect_published(sizes[i][0], sizes[i][1], i, i);
	}
	EXPECT_EQ(obs_double::count("gs_stagesurface_create"), 4u);
	// Of the four rebuilds the first allocates and the other three resize. Likewise only those
	// three have an open region to close.
	EXPECT_EQ(obs_double::count("brealloc"), 3u);
	size_t closes = 0;
	for (const auto &line : obs_double::logs())
		closes += line.text == "Closed the shared memory";
	EXPECT_EQ(closes, 3u);
}

TEST_F(RenderTest, WideLinesAreCopiedRowByRowWithoutTheirPadding)
{
	resize(100, 3);
	// A row of 100 pixels takes 400 bytes, leaving 112 bytes of padding in each 512-byte line. Row
	// 1 starts at byte 512 of the mapped surface but must land at byte 400 of the buffer.
	obs_double::scene().linesize = 512;
	render();

	for (uint32_t y = 0; y < 3; y++)
		EXPECT_EQ(filter->image_data[y * 400], obs_double::pattern_byte(0, y, 0, 0)) << "row " << y;
	expect_published(100, 3, 0, 0);
}

TEST_F(RenderTest, NullEffectDrawsWithTheDefaultEffectFetchedOnce)
{
	render(nullptr);

	EXPECT_EQ(obs_double::count("obs_get_base_effect"), 1u);
	for (const auto &c : obs_double::calls()) {
		if (c.name == "obs_get_base_effect")
			EXPECT_EQ(c.args, std::to_string(OBS_EFFECT_DEFAULT));
		if (c.name == "gs_effect_loop")
			EXPECT_EQ(c.args, "default Draw");
		if (c.name == "gs_effect_get_param_by_name")
			EXPECT_TRUE(c.args == "default image" || c.args == "default multiplier") << c.args;
		if (c.name == "gs_effect_set_float")
			EXPECT_EQ(c.args, "multiplier 1");
	}
	EXPECT_EQ(obs_double::count("gs_draw_sprite"), 1u);
}

TEST_F(RenderTest, FailedBeginPublishesNothingButStillDraws)
{
	render();
	obs_double::fail("gs_texrender_begin_with_color_space");
	render();
	EXPECT_EQ(filter->frame_count, 1u);
	EXPECT_EQ(obs_double::count("gs_draw_sprite"), 2u);
	expect_published(64, 32, 0, 0);
}

TEST_F(RenderTest, FailedMapRepublishesTheLastFrameUnderTheNextNumber)
{
	render();
	obs_double::fail("gs_stagesurface_map");
	render();
	// The buffer keeps the pixels of map 0 when the second map fails, so the header says frame 1
	// over the first frame's picture.
	expect_published(64, 32, 1, 0);
}

TEST_F(RenderTest, RegionThatFailedToOpenIsRetriedByTheNextFrame)
{
	// Fails one open only, so the second render can succeed.
	shm_double::fail("create_or_open", 0, 1);
	render();
	EXPECT_EQ(obs_double::count("obs_source_skip_video_filter"), 1u);
	obs_double::clear_records();

	render();

	EXPECT_EQ(obs_double::logs(),
		  (std::vector<log_line>{opened, {LOG_INFO, "The shared memory opened after 1 failed tries"}}));
	EXPECT_EQ(obs_double::count("obs_source_skip_video_filter"), 0u);
	// The failed frame used up neither a frame number nor a map, so both are still 0.
	expect_published(64, 32, 0, 0);
}

// ---- stale states heal on the next frame of the same size ----

struct stale_row {
	// Also serves as the test's name suffix, so it may hold only letters, digits and underscores.
	const char *name;
	const char *failing; // host call failing during the second, resizing frame
};

class StaleStateHealing : public RenderTest, public ::testing::WithParamInterface<stale_row> {};

TEST_P(StaleStateHealing, NextFrameOfTheSameSizeRebuildsAndCaptures)
{
	render();
	resize(32, 16);
	// Limited to one failure, so that the third frame can rebuild.
	obs_double::fail(GetParam().failing, 0, 1);
	render();
	ASSERT_TRUE(filter->stagesurface == nullptr || filter->image_data == nullptr)
	    << "the rebuild should have failed";
	// The record already carries the new size although the rebuild failed. The next frame
	// therefore sees no size change, and only the missing surface or buffer can tell it to
	// rebuild.
	EXPECT_EQ(filter->width, 32u);
	EXPECT_EQ(filter->frame_count, 1u) << "a stale frame publishes nothing";
	obs_double::clear_records();

	render();

	EXPECT_NE(filter->stagesurface, nullptr);
	EXPECT_NE(filter->image_data, nullptr);
	// Holds for the buffer row too, where the failed frame had already made a surface: healing
	// redoes the whole rebuild.
	EXPECT_EQ(obs_double::count("gs_stagesurface_create"), 1u);
	EXPECT_EQ(obs_double::count("obs_source_skip_video_filter"), 0u);
	// The stale frame neither published nor mapped, so this is frame 1 from map 1.
	expect_published(32, 16, 1, 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, StaleStateHealing,
			 ::testing::Values(stale_row{"surface", "gs_stagesurface_create"},
					   stale_row{"buffer", "brealloc"}),
			 [](const auto &info) { return std::string(info.param.name); });

struct oversize_row {
	const char *name;
	uint32_t width;
	uint32_t height;
};

class OversizeFrames : public RenderTest, public ::testing::WithParamInterface<oversize_row> {};

// A frame whose region size does not fit in 32 bits is refused before any surface or buffer is
// made. 65536 x 16384 pixels take exactly 2^32 bytes, which would wrap to 0.
TEST_P(OversizeFrames, ArePassedThroughWithoutAllocating)
{
	resize(GetParam().width, GetParam().height);
	render();
	EXPECT_EQ(obs_double::call_names(), concat({size_queries, {"obs_source_skip_video_filter"}}));
	ASSERT_EQ(obs_double::logs().size(), 1u);
	EXPECT_EQ(obs_double::logs()[0].level, LOG_ERROR);
	const std::string size = std::to_string(GetParam().width) + "x" + std::to_string(GetParam().height);
	EXPECT_NE(obs_double::logs()[0].text.find(size), std::string::npos) << obs_double::logs()[0].text;
	// Unlike a failed rebuild, a refused size is not stored in the record.
	EXPECT_EQ(filter->width, 0u);
}

// 32767 x 32769 pixels take 2^32 - 4 bytes: the pixels would fit in 32 bits, the region would not.
INSTANTIATE_TEST_SUITE_P(Rows, OversizeFrames,
			 ::testing::Values(oversize_row{"pixels_overflow", 65536, 16384},
					   oversize_row{"header_overflows", 32767, 32769}),
			 [](const auto &info) { return std::string(info.param.name); });

// ---- how the target is drawn into the texture ----

struct draw_row {
	const char *name;
	// False makes the parent a different source, as when another filter sits between this one and
	// the parent.
	bool target_is_parent;
	uint32_t flags;
	const char *expected;
};

class TargetDrawing : public RenderTest, public ::testing::WithParamInterface<draw_row> {};

// The default render is expected only when the target is the parent itself and has neither custom
// drawing nor async video. The other rows each break one of these conditions and must go through
// obs_source_video_render.
TEST_P(TargetDrawing, PlainParentsGetTheDefaultEffect)
{
	if (!GetParam().target_is_parent)
		obs_double::scene().filter_parent = obs_double::other_source();
	obs_double::scene().output_flags = GetParam().flags;
	render();
	EXPECT_EQ(obs_double::count(GetParam().expected), 1u);
	// The sum rules out drawing the target twice, once by each call.
	EXPECT_EQ(obs_double::count("obs_source_default_render") + obs_double::count("obs_source_video_render"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TargetDrawing,
    ::testing::Values(draw_row{"plain_parent", true, OBS_SOURCE_VIDEO, "obs_source_default_render"},
		      draw_row{"custom_draw_parent", true, OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW,
			       "obs_source_video_render"},
		      draw_row{"async_parent", true, OBS_SOURCE_ASYNC_VIDEO, "obs_source_video_render"},
		      draw_row{"earlier_filter", false, OBS_SOURCE_VIDEO, "obs_source_video_render"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
