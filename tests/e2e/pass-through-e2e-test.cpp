// The filter on what users really filter, in a real libobs: sources that blend, scenes with
// semi-transparent items, nested scenes, a source that moves, a source drawn twice in one video
// frame. The canvas with the filter must equal the canvas without it, and every published frame
// the target drawn alone onto transparent black, as OBS composes it.

#include "blend-sources.h"
#include "e2e-host.h"
#include "e2e-support.h"
#include "headless-host.h"
#include "pattern-sources.h"
#include "reader-client.h"

#include <graphics/vec4.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

const int timeout_ms = 20000;

bool wait_frames(uint64_t more)
{
	return e2e_wait_frames(more, timeout_ms);
}
const uint32_t canvas_width = 320;
const uint32_t canvas_height = 180;

// What a test shows: the source shown as the canvas, the target that carries the filter (the
// same one, or a source or scene inside it), and what is to be released at the end.
struct shown {
	obs_source_t *canvas_source = nullptr;
	obs_source_t *target = nullptr;
	obs_source_t *filter = nullptr;
	// The blending pattern, to move its quad and count its draws.
	obs_source_t *blend = nullptr;
	uint32_t width = 0;
	uint32_t height = 0;
};

obs_sceneitem_t *add_at(obs_scene_t *scene, obs_source_t *source, float x, float y)
{
	obs_sceneitem_t *item = obs_scene_add(scene, source);
	vec2 pos;
	vec2_set(&pos, x, y);
	obs_sceneitem_set_pos(item, &pos);
	return item;
}

// An opaque background with the blending pattern over it.
obs_scene_t *make_scene_with_blend(const char *name, obs_source_t *blend, float x, float y)
{
	obs_scene_t *scene = obs_scene_create_private(name);
	obs_source_t *background = headless_create_pattern("background", 200, 120, false);
	add_at(scene, background, 0.0f, 0.0f);
	obs_source_release(background);
	add_at(scene, blend, x, y);
	return scene;
}

// The texture holds the target in 8 bits, as OBS's own item and filter textures do: drawn over
// nothing it comes out exact, blended over other content its rounding shows by at most 1.
const int over_nothing = 0;
const int over_content = 1;

// The pattern at (x, y) over a background in a scene shown as the canvas; the filter goes on the
// pattern or, with `filter_scene`, on the scene.
shown in_a_scene(obs_source_t *blend, float x, float y, bool filter_scene)
{
	shown s;
	s.blend = blend;
	obs_scene_t *scene = make_scene_with_blend("scene", blend, x, y);
	obs_source_release(blend);
	s.canvas_source = obs_scene_get_source(scene);
	s.target = filter_scene ? s.canvas_source : blend;
	return s;
}

struct setup_row {
	const char *name;
	std::function<shown()> make;
	int canvas_tolerance;
};

const setup_row setup_rows[] = {
    {"blending_source_alone",
     [] {
	     shown s;
	     s.blend = headless_create_blend_pattern("blend", 96, 72);
	     s.canvas_source = s.target = s.blend;
	     return s;
     },
     over_nothing},
    {"blending_source_over_a_background",
     [] { return in_a_scene(headless_create_blend_pattern("blend", 96, 72), 30.0f, 20.0f, false); }, over_content},
    {"older_source_over_a_background",
     [] { return in_a_scene(headless_create_older_blend_pattern("older blend", 96, 72), 30.0f, 20.0f, false); },
     over_content},
    {"scene_with_a_semi_transparent_item",
     [] { return in_a_scene(headless_create_blend_pattern("blend", 96, 72), 150.0f, 60.0f, true); }, over_nothing},
    {"nested_scene",
     [] {
	     shown s;
	     s.blend = headless_create_blend_pattern("blend", 96, 72);
	     obs_scene_t *inner = make_scene_with_blend("inner", s.blend, 40.0f, 30.0f);
	     obs_source_release(s.blend);
	     obs_scene_t *outer = obs_scene_create_private("outer");
	     obs_source_t *backdrop = headless_create_texture_pattern("backdrop", 320, 180);
	     add_at(outer, backdrop, 0.0f, 0.0f);
	     obs_source_release(backdrop);
	     add_at(outer, obs_scene_get_source(inner), 60.0f, 40.0f);
	     s.target = obs_scene_get_source(inner);
	     obs_scene_release(inner);
	     s.canvas_source = obs_scene_get_source(outer);
	     return s;
     },
     over_nothing},
};

void PrintTo(const setup_row &row, std::ostream *os)
{
	*os << row.name;
}

class PassThroughE2E : public testing::Test {
      protected:
	static void SetUpTestSuite() { e2e_count_frames(true); }
	static void TearDownTestSuite() { e2e_count_frames(false); }

	void SetUp() override
	{
		ASSERT_FALSE(region_exists()) << "a region left over from before the test";
		ASSERT_TRUE(reader_start(&reader, e2e_reader_path));
	}

	void TearDown() override
	{
		e2e_second_view = nullptr;
		if (s.canvas_source)
			EXPECT_TRUE(headless_remove_source(s.canvas_source, timeout_ms));
		// Sources inside a scene go with it, on libobs's destruction thread.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
		while (region_exists() && std::chrono::steady_clock::now() < deadline) {
			obs_wait_for_destroy_queue();
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		EXPECT_FALSE(region_exists()) << "the filter was not destroyed";
		if (reader.pid >= 0)
			EXPECT_TRUE(reader_stop(&reader));
	}

	void show(shown made)
	{
		s = made;
		ASSERT_NE(s.canvas_source, nullptr);
		ASSERT_NE(s.target, nullptr);
		s.filter = headless_add_filter(s.target, "grabber");
		ASSERT_NE(s.filter, nullptr);
		s.width = obs_source_get_width(s.target);
		s.height = obs_source_get_height(s.target);
		headless_show(s.canvas_source);
		// Enough frames for anything left behind by one frame to pile up under the next.
		ASSERT_TRUE(wait_frames(10));
	}

	// The published frame's pixels, read while the render thread is held off.
	void read_published(std::vector<uint8_t> *pixels, region_header *header)
	{
		size_t size = 0;
		ASSERT_TRUE(reader_open(&reader, 0, &size)) << "nothing published";
		std::vector<uint8_t> bytes;
		ASSERT_TRUE(reader_read(&reader, 0, &bytes));
		ASSERT_TRUE(reader_close(&reader, 0));
		*header = region_header_of(bytes);
		ASSERT_EQ(header->width, s.width);
		ASSERT_EQ(header->height, s.height);
		pixels->assign(bytes.begin() + 16, bytes.begin() + 16 + (size_t)s.width * s.height * 4u);
	}

	// The published frame against the target alone, and the canvas with the filter against the
	// canvas without it.
	void expect_untouched(int canvas_tolerance)
	{
		std::vector<uint8_t> published, alone, with_filter, without_filter;
		region_header header = {};
		uint32_t cw = 0, ch = 0;
		{
			render_pause pause;
			ASSERT_NO_FATAL_FAILURE(read_published(&published, &header));
			ASSERT_TRUE(headless_read_canvas(&with_filter, &cw, &ch));
			obs_source_set_enabled(s.filter, false);
			alone = headless_render_alone(s.target, s.width, s.height, GS_CS_SRGB);
		}
		ASSERT_TRUE(wait_frames(3));
		ASSERT_TRUE(headless_read_canvas(&without_filter, &cw, &ch));
		obs_source_set_enabled(s.filter, true);
		ASSERT_TRUE(wait_frames(3));

		ASSERT_EQ(alone.size(), published.size());
		EXPECT_EQ(count_differences(published, alone, s.width, "published frame", 0), 0);
		ASSERT_EQ(with_filter.size(), (size_t)canvas_width * canvas_height * 4u);
		EXPECT_EQ(count_differences(with_filter, without_filter, cw, "canvas", canvas_tolerance), 0);
	}

	reader_client reader;
	shown s;
};

class BlendingSources : public PassThroughE2E, public testing::WithParamInterface<setup_row> {};

TEST_P(BlendingSources, PublishTheTargetAloneAndLeaveTheCanvasAsItIsWithoutTheFilter)
{
	ASSERT_NO_FATAL_FAILURE(show(GetParam().make()));
	ASSERT_NO_FATAL_FAILURE(expect_untouched(GetParam().canvas_tolerance));
}

INSTANTIATE_TEST_SUITE_P(Setups, BlendingSources, testing::ValuesIn(setup_rows),
			 [](const testing::TestParamInfo<setup_row> &info) { return std::string(info.param.name); });

// A moved item must leave no ghost of its old place, in the published frame or on the canvas.
TEST_F(PassThroughE2E, AMovedQuadLeavesNoGhost)
{
	ASSERT_NO_FATAL_FAILURE(show(setup_rows[1].make()));
	headless_blend_set_quad(s.blend, 4, 4, false);
	ASSERT_TRUE(wait_frames(5));
	headless_blend_set_quad(s.blend, 60, 40, false);
	ASSERT_TRUE(wait_frames(5));
	ASSERT_NO_FATAL_FAILURE(expect_untouched(setup_rows[1].canvas_tolerance));
}

// A quad that moves every frame: each published frame holds it once, where that frame drew it.
TEST_F(PassThroughE2E, AQuadMovingEveryFrameIsPublishedOnceWhereItWas)
{
	ASSERT_NO_FATAL_FAILURE(show(setup_rows[0].make()));
	headless_blend_set_quad(s.blend, 0, 2, true);
	ASSERT_TRUE(wait_frames(20));

	std::vector<uint8_t> published, alone;
	region_header header = {};
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(read_published(&published, &header));
		// Row 3 crosses only the moving quad: its first covered pixel is where the frame drew it.
		uint32_t x = 0;
		while (x < s.width && published[((size_t)3 * s.width + x) * 4u + 3] == 0)
			x++;
		ASSERT_LT(x, s.width) << "the moving quad is not in the published frame";
		obs_source_set_enabled(s.filter, false);
		headless_blend_set_quad(s.blend, x, 2, false);
		alone = headless_render_alone(s.target, s.width, s.height, GS_CS_SRGB);
		obs_source_set_enabled(s.filter, true);
	}
	EXPECT_EQ(count_differences(published, alone, s.width, "published frame", 0), 0);
}

// However many views draw the source in one video frame, it is rendered, read back and published
// once; every view shows it as it is.
struct twice_row {
	const char *name;
	bool second_item; // a second item of the same source in the scene
	bool second_view; // a second view drawing the filtered source in the same frame
};

void PrintTo(const twice_row &row, std::ostream *os)
{
	*os << row.name;
}

class DrawnTwice : public PassThroughE2E, public testing::WithParamInterface<twice_row> {};

TEST_P(DrawnTwice, IsPublishedOncePerVideoFrame)
{
	shown made;
	made.blend = headless_create_blend_pattern("blend", 96, 72);
	obs_scene_t *scene = make_scene_with_blend("scene", made.blend, 20.0f, 20.0f);
	if (GetParam().second_item)
		add_at(scene, made.blend, 200.0f, 90.0f);
	obs_source_release(made.blend);
	made.canvas_source = obs_scene_get_source(scene);
	made.target = made.blend;
	ASSERT_NO_FATAL_FAILURE(show(made));
	if (GetParam().second_view)
		e2e_second_view = s.blend;
	ASSERT_TRUE(wait_frames(3));

	std::vector<uint8_t> pixels;
	region_header first = {}, later = {};
	uint64_t frames_first = 0, frames_later = 0, draws_first = 0, draws_later = 0;
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(read_published(&pixels, &first));
		frames_first = e2e_frames_rendered;
		draws_first = headless_blend_renders(s.blend);
	}
	ASSERT_TRUE(wait_frames(10));
	{
		render_pause pause;
		ASSERT_NO_FATAL_FAILURE(read_published(&pixels, &later));
		frames_later = e2e_frames_rendered;
		draws_later = headless_blend_renders(s.blend);
	}
	EXPECT_EQ((uint64_t)(later.frame_number - first.frame_number), frames_later - frames_first);
	// The target itself is drawn once a frame: the later views draw the captured texture.
	EXPECT_EQ(draws_later - draws_first, frames_later - frames_first);
	ASSERT_NO_FATAL_FAILURE(expect_untouched(over_content));
}

INSTANTIATE_TEST_SUITE_P(Ways, DrawnTwice,
			 testing::Values(twice_row{"two_items_of_one_source", true, false},
					 twice_row{"a_second_view_in_the_same_frame", false, true}),
			 [](const testing::TestParamInfo<twice_row> &info) { return std::string(info.param.name); });

} // namespace
