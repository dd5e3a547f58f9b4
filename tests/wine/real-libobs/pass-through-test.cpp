// The video passes through untouched, in the real libobs, for a source that blends as OBS's image
// source does (its own premultiplied blending over a transparent background), for one that
// moves at every frame, and for a source drawn twice in one video frame: every published frame
// equals the source drawn alone into a cleared texture, the canvas with the filter equals the
// canvas without it to the pixel, and each video frame is published once.

#include "real-libobs-e2e.h"

namespace {

expected_pixel blend_quad_at(uint32_t place)
{
	return [=](uint32_t x, uint32_t y) { return windows_blend_quad_pixel(x, y, place); };
}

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

struct pass_through_case {
	const char *name;
	bool moving;
	bool drawn_twice;
};

class PassThrough : public RealLibobs, public testing::WithParamInterface<pass_through_case> {
      protected:
	void TearDown() override
	{
		if (drawing_again)
			obs_remove_main_render_callback(draw_again, &view);
		RealLibobs::TearDown();
	}
	bool drawing_again = false;
	second_view view = {};
};

void PrintTo(const pass_through_case &c, std::ostream *os)
{
	*os << c.name;
}

} // namespace

TEST_P(PassThrough, PublishedFramesAndTheCanvasAreWhatTheSourceDrawsAlone)
{
	const pass_through_case &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(
	    show_with_filter(windows_create_source(WIN_BLEND_QUAD_ID, "blend", quad_width, quad_height, c.moving)));
	if (c.drawn_twice) {
		view.source = source;
		obs_add_main_render_callback(draw_again, &view);
		drawing_again = true;
	}
	// Long enough for anything left over from one frame to pile up in the next.
	ASSERT_TRUE(windows_wait_renders(source, 12, render_timeout_ms));
	ASSERT_NO_FATAL_FAILURE(ask_ok("hold"));

	const uint32_t places = c.moving ? BLEND_QUAD_PLACES : 1;
	std::vector<std::vector<uint8_t>> unfiltered(places);
	for (uint32_t place = 0; place < places; place++)
		ASSERT_NO_FATAL_FAILURE(canvas_without_filter(&unfiltered[place], c.moving ? (int)place : -1));

	// Video frames so far: each draws the source once, or once more in the second view. (A draw
	// that only redraws what the filter captured earlier in the frame does not reach the source.)
	auto frames_so_far = [&] { return c.drawn_twice ? view.frames : windows_source_renders(source); };
	std::vector<uint8_t> first;
	uint64_t first_frames = 0;
	uint32_t seen_places = 0;
	for (int sample = 0; sample < 6; sample++) {
		SCOPED_TRACE(testing::Message() << "sample " << sample);
		if (sample > 0)
			ASSERT_TRUE(windows_wait_renders(source, 1, render_timeout_ms));
		std::vector<uint8_t> bytes, canvas;
		uint64_t frames = 0;
		uint32_t place = 0;
		{
			windows_render_pause pause;
			ASSERT_NO_FATAL_FAILURE(dump_held(&bytes));
			uint32_t w = 0, h = 0;
			ASSERT_TRUE(windows_read_canvas(&canvas, &w, &h));
			frames = frames_so_far();
			place = windows_blend_quad_place(source);
		}
		seen_places |= 1u << place;
		expect_frame(bytes, quad_width, quad_height, blend_quad_at(place));
		expect_same_canvas(canvas, unfiltered[c.moving ? place : 0]);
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

INSTANTIATE_TEST_SUITE_P(BlendingSources, PassThrough,
			 testing::Values(pass_through_case{"still", false, false},
					 pass_through_case{"moving", true, false},
					 pass_through_case{"still_drawn_twice", false, true},
					 pass_through_case{"moving_drawn_twice", true, true}),
			 [](const testing::TestParamInfo<pass_through_case> &info) { return info.param.name; });
