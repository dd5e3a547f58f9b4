// The video passes through untouched, in the real libobs: for a source that blends as OBS's image
// source does (its own premultiplied blending over a transparent background), for one that moves
// at every frame, over other content, in a scene and a nested scene, and for a source drawn twice
// in one video frame. Every published frame equals the source drawn alone into a cleared
// texture, the canvas with the filter equals the canvas without it, and each video frame is
// published once.

#include "pixel-differences.h"
#include "real-libobs-e2e.h"

#include <graphics/vec2.h>
#include <obs.h>

#include <stdlib.h>

namespace {

const uint32_t quad_width = 128;
const uint32_t quad_height = 64;

// Draws the source a second time in every video frame, inside the main view, as a second view of
// it (a projector, a multiview, Studio mode's other side) would. libobs calls it once per video
// frame, inside the graphics context, so its count is the count of video frames.
struct second_view {
	obs_source_t *source;
	uint64_t frames;
};

void draw_again(void *param, uint32_t, uint32_t)
{
	auto *view = static_cast<second_view *>(param);
	view->frames++;
	obs_source_video_render(view->source);
}

// What a row puts on the canvas: channel 0, and channel 1 drawn over it when given. The filter
// goes on `target`; `blend` is the blend quad whose draws are counted.
struct layout {
	obs_source_t *channel0 = nullptr;
	obs_source_t *channel1 = nullptr;
	obs_source_t *target = nullptr;
	obs_source_t *blend = nullptr;
	// References the row holds besides the target's.
	std::vector<obs_source_t *> held;
};

obs_sceneitem_t *add_at(obs_scene_t *scene, obs_source_t *item_source, float x, float y)
{
	obs_sceneitem_t *item = obs_scene_add(scene, item_source);
	vec2 pos;
	vec2_set(&pos, x, y);
	obs_sceneitem_set_pos(item, &pos);
	return item;
}

obs_source_t *blend_quad(bool moving, bool legacy = false)
{
	return windows_create_source(legacy ? WIN_LEGACY_BLEND_QUAD_ID : WIN_BLEND_QUAD_ID, "blend", quad_width,
				     quad_height, moving);
}

obs_source_t *background(const char *name, uint32_t width, uint32_t height)
{
	return windows_create_source(WIN_QUADRANTS_ID, name, width, height, false);
}

// An opaque background with the blend quad over it, as a scene composes them.
obs_scene_t *scene_with_blend(const char *name, obs_source_t *blend, float x, float y)
{
	obs_scene_t *scene = obs_scene_create_private(name);
	obs_source_t *below = background("background", 200, 120);
	add_at(scene, below, 0.0f, 0.0f);
	obs_source_release(below);
	add_at(scene, blend, x, y);
	return scene;
}

struct pass_through_case {
	const char *name;
	std::function<layout(bool moving)> make;
	bool moving;
	bool drawn_twice;
	// OBS composes a scene in linear light, and the texture holds the target in 8 bits, as OBS's
	// own item and filter textures do: blended over other content, its rounding shows by 1.
	int canvas_tolerance;
};

layout alone(bool moving)
{
	layout l;
	l.channel0 = l.target = l.blend = blend_quad(moving);
	return l;
}

// A source that is not sRGB-aware is drawn by libobs in gamma space: alone, and over other
// content, here another output channel drawn before it.
layout legacy_alone(bool moving)
{
	layout l;
	l.channel0 = l.target = l.blend = blend_quad(moving, true);
	return l;
}

layout legacy_over_another_channel(bool moving)
{
	layout l;
	l.channel0 = background("background", canvas_width, canvas_height);
	l.held.push_back(l.channel0);
	l.channel1 = l.target = l.blend = blend_quad(moving, true);
	return l;
}

// The filter on a blending item of a scene, over the scene's background.
layout in_a_scene_over_a_background(bool moving, bool legacy)
{
	layout l;
	l.target = l.blend = blend_quad(moving, legacy);
	obs_scene_t *scene = scene_with_blend("scene", l.blend, 30.0f, 20.0f);
	l.channel0 = obs_scene_get_source(scene);
	l.held.push_back(l.channel0);
	return l;
}

layout item_over_a_background(bool moving)
{
	return in_a_scene_over_a_background(moving, false);
}

layout legacy_item_over_a_background(bool moving)
{
	return in_a_scene_over_a_background(moving, true);
}

layout scene_with_a_semi_transparent_item(bool moving)
{
	layout l;
	l.blend = blend_quad(moving);
	// The quad straddles the background's corner: half over it, half over nothing.
	obs_scene_t *scene = scene_with_blend("scene", l.blend, 168.0f, 88.0f);
	l.held.push_back(l.blend);
	l.channel0 = l.target = obs_scene_get_source(scene);
	return l;
}

layout nested_scene(bool moving)
{
	layout l;
	l.blend = blend_quad(moving);
	l.held.push_back(l.blend);
	obs_scene_t *inner = scene_with_blend("inner", l.blend, 168.0f, 88.0f);
	obs_scene_t *outer = obs_scene_create_private("outer");
	obs_source_t *backdrop = windows_create_source(WIN_TEXTURE_ID, "backdrop", canvas_width, canvas_height, false);
	add_at(outer, backdrop, 0.0f, 0.0f);
	obs_source_release(backdrop);
	add_at(outer, obs_scene_get_source(inner), 60.0f, 40.0f);
	l.target = obs_scene_get_source(inner);
	l.channel0 = obs_scene_get_source(outer);
	l.held.push_back(l.channel0);
	return l;
}

void PrintTo(const pass_through_case &c, std::ostream *os)
{
	*os << c.name;
}

class PassThrough : public RealLibobs, public testing::WithParamInterface<pass_through_case> {
      protected:
	void TearDown() override
	{
		if (drawing_again)
			obs_remove_main_render_callback(draw_again, &view);
		obs_set_output_source(0, nullptr);
		obs_set_output_source(1, nullptr);
		for (obs_source_t *held : shown.held)
			obs_source_release(held);
		RealLibobs::TearDown();
	}

	void show(const pass_through_case &c)
	{
		shown = c.make(c.moving);
		source = shown.target;
		drawn_source = shown.blend;
		ASSERT_NE(source, nullptr);
		filter = headless_add_filter(source, "grabber");
		ASSERT_NE(filter, nullptr);
		obs_set_output_source(0, shown.channel0);
		obs_set_output_source(1, shown.channel1);
		if (c.drawn_twice) {
			view.source = source;
			obs_add_main_render_callback(draw_again, &view);
			drawing_again = true;
		}
		// Long enough for anything left over from one frame to pile up in the next.
		ASSERT_TRUE(windows_wait_renders(counted(), 12, render_timeout_ms));
	}

	layout shown;
	bool drawing_again = false;
	second_view view = {};
};

} // namespace

TEST_P(PassThrough, PublishedFramesAndTheCanvasAreWhatTheSourceDrawsAlone)
{
	const pass_through_case &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(show(c));
	ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));
	const uint32_t width = obs_source_get_width(source);
	const uint32_t height = obs_source_get_height(source);

	const uint32_t places = c.moving ? BLEND_QUAD_PLACES : 1;
	std::vector<std::vector<uint8_t>> unfiltered(places);
	for (uint32_t place = 0; place < places; place++)
		ASSERT_NO_FATAL_FAILURE(canvas_without_filter(&unfiltered[place], c.moving ? (int)place : -1));

	// Video frames so far: each draws the source once, or once more in the second view. (A draw
	// that only redraws what the filter captured earlier in the frame does not reach the source.)
	// The draws of the reference below are no frames.
	uint64_t reference_draws = 0;
	auto frames_so_far = [&] {
		return c.drawn_twice ? view.frames : windows_source_renders(counted()) - reference_draws;
	};
	std::vector<uint8_t> first;
	uint64_t first_frames = 0;
	uint32_t seen_places = 0;
	for (int sample = 0; sample < 6; sample++) {
		SCOPED_TRACE(testing::Message() << "sample " << sample);
		if (sample > 0)
			ASSERT_TRUE(windows_wait_renders(counted(), 1, render_timeout_ms));
		std::vector<uint8_t> bytes, canvas, drawn_alone;
		uint64_t frames = 0;
		uint32_t place = 0;
		{
			windows_render_pause pause;
			ASSERT_NO_FATAL_FAILURE(dump_held(&bytes));
			uint32_t w = 0, h = 0;
			ASSERT_TRUE(headless_read_canvas(&canvas, &w, &h));
			frames = frames_so_far();
			place = windows_blend_quad_place(counted());
			// The target as libobs draws it alone, with the filter out of the way and the
			// quad where this frame drew it.
			const uint64_t before = windows_source_renders(counted());
			obs_source_set_enabled(filter, false);
			windows_blend_quad_force_place(counted(), (int)place);
			drawn_alone = headless_render_alone(source, width, height, GS_CS_SRGB);
			windows_blend_quad_force_place(counted(), -1);
			obs_source_set_enabled(filter, true);
			reference_draws += windows_source_renders(counted()) - before;
		}
		seen_places |= 1u << place;
		const region_header header = region_header_of(bytes);
		ASSERT_EQ(header.width, width);
		ASSERT_EQ(header.height, height);
		const std::vector<uint8_t> published(bytes.begin() + 16,
						     bytes.begin() + 16 + (size_t)width * height * 4u);
		EXPECT_EQ(count_differences(published, drawn_alone, width, "published frame", 0), 0);
		if (source == counted()) {
			// And what that is, in the alpha that every way of drawing leaves alone: the quad at
			// 50 %, nothing around it.
			int wrong_alpha = 0;
			for (uint32_t y = 0; y < height; y++)
				for (uint32_t x = 0; x < width; x++)
					wrong_alpha += published[((size_t)y * width + x) * 4u + 3] !=
						       windows_blend_quad_pixel(x, y, place) >> 24;
			EXPECT_EQ(wrong_alpha, 0) << "published pixels whose alpha is not the quad's";
		}
		if (counted() == source && std::string(obs_source_get_id(source)) == WIN_LEGACY_BLEND_QUAD_ID)
			expect_frame(bytes, width, height,
				     [&](uint32_t x, uint32_t y) { return windows_blend_quad_pixel(x, y, place); });
		EXPECT_EQ(count_differences(canvas, unfiltered[c.moving ? place : 0], canvas_width, "canvas",
					    c.canvas_tolerance),
			  0)
		    << "canvas pixels that the filter changed";
		if (sample == 0) {
			first = bytes;
			first_frames = frames;
			continue;
		}
		// One publication per video frame, however often the frame draws the source.
		EXPECT_EQ((uint64_t)(region_header_of(bytes).frame_number - region_header_of(first).frame_number),
			  frames - first_frames);
	}
	if (c.moving)
		EXPECT_GT(__builtin_popcount(seen_places), 1) << "the quad never moved between the samples";
}

INSTANTIATE_TEST_SUITE_P(
    BlendingSources, PassThrough,
    testing::Values(
	pass_through_case{"alone", alone, false, false, 0}, pass_through_case{"moving", alone, true, false, 0},
	pass_through_case{"drawn_twice", alone, false, true, 0},
	pass_through_case{"moving_drawn_twice", alone, true, true, 0},
	pass_through_case{"legacy_alone", legacy_alone, false, false, 0},
	pass_through_case{"legacy_moving_drawn_twice", legacy_alone, true, true, 0},
	pass_through_case{"legacy_over_another_channel", legacy_over_another_channel, false, false, 0},
	pass_through_case{"in_a_scene_over_a_background", item_over_a_background, false, false, 1},
	pass_through_case{"legacy_in_a_scene_over_a_background", legacy_item_over_a_background, false, false, 1},
	pass_through_case{"moving_in_a_scene_drawn_twice", item_over_a_background, true, true, 1},
	pass_through_case{"scene_with_a_semi_transparent_item", scene_with_a_semi_transparent_item, false, false, 0},
	pass_through_case{"nested_scene", nested_scene, false, false, 0}),
    [](const testing::TestParamInfo<pass_through_case> &info) { return std::string(info.param.name); });
