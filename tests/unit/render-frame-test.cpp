// What one video frame costs and what the output is drawn with: one capture per video frame
// however often OBS draws the source, and the colour handling of SDR and HDR targets.

#include "filter-color.h"
#include "plugin-fixture.h"
#include "render-calls.h"
#include "shared-frame.h"

#include <string>
#include <utility>

using obs_double::log_line;

namespace {

class FrameTest : public InstanceTest {
      protected:
	static uint32_t published_frame_number() { return read_u32(shm_double::bytes(), 12); }

	// The techniques looped and the textures drawn, in order: "technique texture".
	static std::vector<std::string> draws()
	{
		std::vector<std::string> seen;
		std::string technique;
		for (const auto &c : obs_double::calls()) {
			if (c.name == "gs_effect_loop")
				technique = c.args;
			if (c.name == "gs_draw_sprite")
				seen.push_back(technique + " " + c.args.substr(0, c.args.find(' ')));
		}
		return seen;
	}

	static std::string args_of(const char *name, unsigned nth = 0)
	{
		for (const auto &c : obs_double::calls())
			if (c.name == name && nth-- == 0)
				return c.args;
		return "<not called>";
	}
};

// ---- one capture per video frame ----

TEST_F(FrameTest, LaterDrawsOfTheSameVideoFrameOnlyDrawTheCapturedTexture)
{
	obs_double::scene().frame_time_advances = false;
	render();
	obs_double::clear_records();

	// A preview and a projector draw the source again in the same video frame.
	render();
	render();

	const std::vector<std::string> redraw = concat({size_queries, {"obs_get_video_frame_time"}, draw});
	std::vector<std::string> both = redraw;
	both.insert(both.end(), redraw.begin(), redraw.end());
	EXPECT_EQ(obs_double::call_names(), both);
	EXPECT_EQ(filter->frame_count, 1u);
	EXPECT_EQ(published_frame_number(), 0u);

	// The next video frame is captured again, under the next number.
	obs_double::next_video_frame();
	render();
	EXPECT_EQ(obs_double::count("gs_stage_texture"), 1u);
	EXPECT_EQ(filter->frame_count, 2u);
	EXPECT_EQ(published_frame_number(), 1u);
}

TEST_F(FrameTest, ASizeChangeWithinAVideoFrameIsCapturedAtOnce)
{
	obs_double::scene().frame_time_advances = false;
	render();
	obs_double::scene().width = 32;
	obs_double::scene().height = 16;

	render();

	EXPECT_EQ(filter->frame_count, 2u);
	EXPECT_EQ(read_u32(shm_double::bytes(), 0), 32u);
	EXPECT_EQ(published_frame_number(), 1u);
}

// A draw that could not capture leaves the frame to the next draw, which tries again.
struct retry_row {
	const char *name;
	const char *failing;
	uint32_t published_after_two_draws;
};

class FailedCaptureRetry : public FrameTest, public ::testing::WithParamInterface<retry_row> {};

TEST_P(FailedCaptureRetry, IsTriedAgainByTheNextDrawOfTheSameFrame)
{
	obs_double::scene().frame_time_advances = false;
	obs_double::fail(GetParam().failing, 0, 1);
	render();
	render();
	render();
	EXPECT_EQ(filter->frame_count, GetParam().published_after_two_draws);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedCaptureRetry,
			 ::testing::Values(retry_row{"begin", "gs_texrender_begin_with_color_space", 1},
					   // A failed rebuild is passed through; the next draw rebuilds.
					   retry_row{"staging_surface", "gs_stagesurface_create", 1},
					   // A failed map still publishes the frame (the buffer's last contents):
					   // the frame counts as captured.
					   retry_row{"map", "gs_stagesurface_map", 1}),
			 row_name);

TEST_F(FrameTest, AnInertInstanceSkipsEveryDraw)
{
	image_capture_filter_data *inert = create_instance();
	obs_double::scene().frame_time_advances = false;
	obs_double::clear_records();
	image_capture_filter_video_render(inert, obs_double::handed_effect());
	image_capture_filter_video_render(inert, obs_double::handed_effect());
	EXPECT_EQ(obs_double::call_names(),
		  (std::vector<std::string>{"obs_source_skip_video_filter", "obs_source_skip_video_filter"}));
	image_capture_filter_destroy(inert);
}

// ---- graphics state is left as found ----

class StateRestored : public FrameTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StateRestored, FramebufferSrgbAndBlendStateComeBackAsTheyWere)
{
	for (enum gs_color_space space : {GS_CS_SRGB, GS_CS_709_EXTENDED}) {
		obs_double::scene().target_space = space;
		obs_double::scene().framebuffer_srgb = GetParam();
		render(nullptr);
		EXPECT_EQ(obs_double::scene().framebuffer_srgb, GetParam()) << "target space " << space;
	}
	EXPECT_EQ(obs_double::count("gs_blend_state_push"), obs_double::count("gs_blend_state_pop"));
}

INSTANTIATE_TEST_SUITE_P(Rows, StateRestored, ::testing::Bool(),
			 [](const auto &info) { return std::string(info.param ? "srgb_on" : "srgb_off"); });

// ---- colour spaces ----

struct color_row {
	const char *name;
	enum gs_color_space target_space;
	enum gs_color_space current_space;
	// What reaches the 8-bit texture that is published and what the output is drawn with:
	// "technique texture" per draw, the default effect's.
	std::vector<std::string> draws;
	const char *output_multiplier;
	bool float_texture;
};

const color_row color_rows[] = {
    {"sdr_target_sdr_canvas", GS_CS_SRGB, GS_CS_SRGB, {"default Draw texture"}, "multiplier 1", false},
    {"sdr_target_scrgb_display",
     GS_CS_SRGB,
     GS_CS_709_SCRGB,
     {"default DrawMultiply texture"},
     "multiplier 3.75",
     false},
    {"hdr_target_hdr_canvas",
     GS_CS_709_EXTENDED,
     GS_CS_709_EXTENDED,
     {"default DrawTonemap hdr-texture", "default Draw hdr-texture"},
     "multiplier 1",
     true},
    {"hdr_target_sdr_view",
     GS_CS_709_EXTENDED,
     GS_CS_SRGB,
     {"default DrawTonemap hdr-texture", "default DrawTonemap hdr-texture"},
     "multiplier 1",
     true},
    {"hdr_target_scrgb_display",
     GS_CS_709_EXTENDED,
     GS_CS_709_SCRGB,
     {"default DrawTonemap hdr-texture", "default DrawMultiply hdr-texture"},
     "multiplier 3.75",
     true},
    {"sdr_16f_target_sdr_canvas",
     GS_CS_SRGB_16F,
     GS_CS_SRGB,
     {"default Draw hdr-texture", "default Draw hdr-texture"},
     "multiplier 1",
     true},
};

class ColorSpaces : public FrameTest, public ::testing::WithParamInterface<color_row> {};

TEST_P(ColorSpaces, TargetIsKeptInItsSpaceAndPublishedAsEightBitSrgb)
{
	const color_row &row = GetParam();
	obs_double::scene().target_space = row.target_space;
	obs_double::scene().current_space = row.current_space;
	render(nullptr);

	EXPECT_EQ(args_of("gs_texrender_begin_with_color_space"),
		  "64 32 " + std::to_string(row.float_texture ? row.target_space : GS_CS_SRGB));
	if (row.float_texture) {
		EXPECT_EQ(args_of("gs_texrender_create"),
			  std::to_string(GS_RGBA16F) + " " + std::to_string(GS_ZS_NONE));
		EXPECT_EQ(args_of("gs_texrender_begin_with_color_space", 1), "64 32 " + std::to_string(GS_CS_SRGB));
	} else {
		EXPECT_EQ(obs_double::count("gs_texrender_create"), 0u);
	}
	EXPECT_EQ(draws(), row.draws);
	EXPECT_EQ(args_of("gs_effect_set_float", row.float_texture ? 1 : 0), row.output_multiplier);
	// Staged from the 8-bit texture (the double flags a staged float texture as misuse).
	EXPECT_EQ(obs_double::count("gs_stage_texture"), 1u);
	EXPECT_EQ(filter->frame_count, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ColorSpaces, ::testing::ValuesIn(color_rows), row_name);

TEST_F(FrameTest, TheFloatTextureLivesWhileTheTargetIsHdr)
{
	render();
	const long objects_before = obs_double::live_gpu_objects();
	obs_double::scene().target_space = GS_CS_709_EXTENDED;
	render();
	render();
	EXPECT_EQ(obs_double::count("gs_texrender_create"), 1u);
	EXPECT_EQ(obs_double::live_gpu_objects(), objects_before + 1);

	obs_double::scene().target_space = GS_CS_SRGB;
	render();
	EXPECT_EQ(obs_double::count("gs_texrender_destroy"), 1u);
	EXPECT_EQ(obs_double::live_gpu_objects(), objects_before);

	// Released with the instance too (the fixture checks that no GPU object is left).
	obs_double::scene().target_space = GS_CS_709_EXTENDED;
	render();
	EXPECT_EQ(obs_double::live_gpu_objects(), objects_before + 1);
}

TEST_F(FrameTest, WithoutAFloatTextureAnHdrTargetIsCapturedAsSrgbAndSaidOnce)
{
	obs_double::scene().target_space = GS_CS_709_EXTENDED;
	obs_double::fail("gs_texrender_create", 0, 2);
	render();
	render();

	EXPECT_EQ(obs_double::logs(), (std::vector<log_line>{{LOG_INFO, "Opened shared memory connection"},
							     {LOG_ERROR, "Failed to create texture renderer"}}));
	EXPECT_EQ(args_of("gs_texrender_begin_with_color_space", 1), "64 32 " + std::to_string(GS_CS_SRGB));
	EXPECT_EQ(filter->frame_count, 2u);

	// Made at the next try; a later failure would be said again.
	render();
	EXPECT_EQ(args_of("gs_texrender_begin_with_color_space", 2), "64 32 " + std::to_string(GS_CS_709_EXTENDED));
	EXPECT_FALSE(filter->hdr_failure_logged);
}

// ---- where the output blends ----

// A source that knows of linear light blends there; libobs has an older one (no OBS_SOURCE_SRGB)
// draw in gamma space in an SDR canvas, and the output must blend where the target would.
struct light_row {
	const char *name;
	bool srgb_aware;
	enum gs_color_space target_space;
	enum gs_color_space current_space;
	bool linear;
};

class OutputLight : public FrameTest, public ::testing::WithParamInterface<light_row> {};

TEST_P(OutputLight, BlendsWhereTheTargetWould)
{
	const light_row &row = GetParam();
	obs_double::scene().output_flags =
	    OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | (row.srgb_aware ? OBS_SOURCE_SRGB : 0);
	obs_double::scene().target_space = row.target_space;
	obs_double::scene().current_space = row.current_space;
	render();

	// The output's own draw is the last one: its framebuffer state is the last but one set.
	std::vector<std::string> states;
	for (const auto &c : obs_double::calls())
		if (c.name == "gs_enable_framebuffer_srgb")
			states.push_back(c.args);
	ASSERT_GE(states.size(), 2u);
	EXPECT_EQ(states[states.size() - 2], row.linear ? "1" : "0");
	const std::string bound = row.linear ? "gs_effect_set_texture_srgb" : "gs_effect_set_texture";
	std::string last_bound;
	for (const auto &c : obs_double::calls())
		if (c.name == "gs_effect_set_texture" || c.name == "gs_effect_set_texture_srgb")
			last_bound = c.name;
	EXPECT_EQ(last_bound, bound);
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputLight,
			 ::testing::Values(light_row{"srgb_aware_sdr_canvas", true, GS_CS_SRGB, GS_CS_SRGB, true},
					   light_row{"older_source_sdr_canvas", false, GS_CS_SRGB, GS_CS_SRGB, false},
					   // An HDR canvas composes in linear light whatever the source.
					   light_row{"older_source_hdr_canvas", false, GS_CS_SRGB, GS_CS_709_EXTENDED,
						     true},
					   light_row{"older_hdr_source", false, GS_CS_709_EXTENDED, GS_CS_SRGB, true}),
			 row_name);

// ---- the colour space the filter reports ----

struct reported_row {
	const char *name;
	bool capture_first;
	std::vector<enum gs_color_space> preferred;
	enum gs_color_space expected;
};

const reported_row reported_rows[] = {
    // Before the first capture the output is the target itself (the double's target answers HDR).
    {"before_capture", false, {GS_CS_SRGB}, GS_CS_709_EXTENDED},
    {"hdr_texture_preferred", true, {GS_CS_SRGB, GS_CS_709_EXTENDED}, GS_CS_709_EXTENDED},
    // Not among the caller's spaces: the filter converts while it draws, in the caller's space.
    {"hdr_texture_not_preferred", true, {GS_CS_SRGB}, GS_CS_SRGB},
    {"nothing_preferred", true, {}, GS_CS_709_EXTENDED},
};

class ReportedSpace : public FrameTest, public ::testing::WithParamInterface<reported_row> {};

TEST_P(ReportedSpace, FollowsTheCapturedTexture)
{
	const reported_row &row = GetParam();
	obs_double::scene().target_space = GS_CS_709_EXTENDED;
	if (row.capture_first)
		render();
	EXPECT_EQ(image_capture_filter_get_color_space(filter, row.preferred.size(), row.preferred.data()),
		  row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReportedSpace, ::testing::ValuesIn(reported_rows), row_name);

TEST_F(FrameTest, AnInertInstanceReportsTheTargetsSpace)
{
	image_capture_filter_data *inert = create_instance();
	obs_double::scene().target_space = GS_CS_709_EXTENDED;
	const enum gs_color_space preferred[] = {GS_CS_SRGB};
	EXPECT_EQ(image_capture_filter_get_color_space(inert, 1, preferred), GS_CS_709_EXTENDED);
	image_capture_filter_destroy(inert);
}

} // namespace
