#include "blend-sources.h"
#include "pattern-sources.h"

#include <graphics/vec4.h>

#include <atomic>

struct blend_source {
	uint32_t width;
	uint32_t height;
	bool hdr;
	bool older;
	// The premultiplied quad's corner, x in the low 32 bits and y in the high ones.
	std::atomic<uint64_t> quad;
	std::atomic<bool> moving;
	std::atomic<uint64_t> renders;
};

static blend_source *blend_of(obs_source_t *source)
{
	return static_cast<blend_source *>(obs_obj_get_data(source));
}

static void draw_quad(gs_effect_t *solid, float r, float g, float b, float a, uint32_t x, uint32_t y, uint32_t width,
		      uint32_t height)
{
	vec4 color;
	vec4_set(&color, r, g, b, a);
	gs_effect_set_vec4(gs_effect_get_param_by_name(solid, "color"), &color);
	gs_matrix_push();
	gs_matrix_translate3f((float)x, (float)y, 0.0f);
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, width, height);
	gs_matrix_pop();
}

// Colours are linear light, as libobs composes since OBS 28.
static void blend_render(void *data, gs_effect_t *effect)
{
	(void)effect;
	auto *pattern = static_cast<blend_source *>(data);
	pattern->renders++;
	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	const uint64_t quad = pattern->quad;

	const bool previous_srgb = gs_framebuffer_srgb_enabled();
	if (!pattern->older)
		gs_enable_framebuffer_srgb(true);

	if (pattern->hdr) {
		// Opaque quadrants above SDR white, as an HDR video has them.
		const uint32_t w = pattern->width / 2;
		const uint32_t h = pattern->height / 2;
		draw_quad(solid, 4.0f, 1.0f, 0.25f, 1.0f, 0, 0, w, h);
		draw_quad(solid, 0.5f, 2.5f, 0.1f, 1.0f, w, 0, pattern->width - w, h);
		draw_quad(solid, 0.05f, 0.3f, 6.0f, 1.0f, 0, h, w, pattern->height - h);
		draw_quad(solid, 1.5f, 1.5f, 1.5f, 1.0f, w, h, pattern->width - w, pattern->height - h);
	}

	// Straight alpha, blended by whoever draws the source, as the colour source relies on.
	draw_quad(solid, 0.1f, 0.5f, 0.9f, 0.5f, headless_straight_quad_x, headless_straight_quad_y,
		  headless_blend_quad, headless_blend_quad);

	// Premultiplied, with blending of its own, as the image and text sources draw.
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	draw_quad(solid, 0.45f, 0.2f, 0.05f, 0.5f, (uint32_t)quad, (uint32_t)(quad >> 32), headless_blend_quad,
		  headless_blend_quad);
	// A glyph's soft edge: white at alpha 1/16 to 16/16, two pixels a step.
	for (uint32_t step = 1; step <= 16; step++) {
		const float alpha = (float)step / 16.0f;
		draw_quad(solid, alpha, alpha, alpha, alpha, 2 * (step - 1), headless_ramp_y, 2, 8);
	}
	gs_blend_state_pop();

	gs_enable_framebuffer_srgb(previous_srgb);
}

static void blend_tick(void *data, float seconds)
{
	(void)seconds;
	auto *pattern = static_cast<blend_source *>(data);
	if (!pattern->moving)
		return;
	const uint64_t quad = pattern->quad;
	const uint32_t span = pattern->width - headless_blend_quad;
	const uint32_t x = ((uint32_t)quad + 1) % (span ? span : 1);
	pattern->quad = (quad & 0xFFFFFFFF00000000ull) | x;
}

static void *blend_create(obs_data_t *settings, obs_source_t *source)
{
	(void)source;
	auto *pattern = new blend_source{};
	pattern->width = (uint32_t)obs_data_get_int(settings, "width");
	pattern->height = (uint32_t)obs_data_get_int(settings, "height");
	pattern->hdr = obs_data_get_bool(settings, "hdr");
	pattern->older = obs_data_get_bool(settings, "older");
	pattern->quad = (uint64_t)8 << 32 | 8;
	return pattern;
}

static void blend_destroy(void *data)
{
	delete static_cast<blend_source *>(data);
}

static uint32_t blend_width(void *data)
{
	return static_cast<blend_source *>(data)->width;
}

static uint32_t blend_height(void *data)
{
	return static_cast<blend_source *>(data)->height;
}

static const char *blend_name(void *type_data)
{
	(void)type_data;
	return "Headless blending pattern";
}

static enum gs_color_space hdr_color_space(void *data, size_t count, const enum gs_color_space *preferred_spaces)
{
	(void)data;
	(void)count;
	(void)preferred_spaces;
	return GS_CS_709_EXTENDED;
}

void headless_register_blend_sources(void)
{
	obs_source_info info = {};
	info.id = HEADLESS_BLEND_PATTERN_ID;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB;
	info.get_name = blend_name;
	info.create = blend_create;
	info.destroy = blend_destroy;
	info.get_width = blend_width;
	info.get_height = blend_height;
	info.video_tick = blend_tick;
	info.video_render = blend_render;
	obs_register_source(&info);

	info.id = HEADLESS_OLDER_BLEND_PATTERN_ID;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	obs_register_source(&info);

	info.id = HEADLESS_HDR_PATTERN_ID;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB;
	info.video_get_color_space = hdr_color_space;
	obs_register_source(&info);
}

obs_source_t *headless_create_blend_pattern(const char *name, uint32_t width, uint32_t height)
{
	return headless_create_sized(HEADLESS_BLEND_PATTERN_ID, name, width, height, "hdr", false);
}

obs_source_t *headless_create_hdr_pattern(const char *name, uint32_t width, uint32_t height)
{
	return headless_create_sized(HEADLESS_HDR_PATTERN_ID, name, width, height, "hdr", true);
}

obs_source_t *headless_create_older_blend_pattern(const char *name, uint32_t width, uint32_t height)
{
	return headless_create_sized(HEADLESS_OLDER_BLEND_PATTERN_ID, name, width, height, "older", true);
}

void headless_blend_set_quad(obs_source_t *pattern, uint32_t x, uint32_t y, bool moving)
{
	blend_source *blend = blend_of(pattern);
	blend->quad = (uint64_t)y << 32 | x;
	blend->moving = moving;
}

uint64_t headless_blend_renders(obs_source_t *pattern)
{
	return blend_of(pattern)->renders;
}

bool headless_wait_blend_renders(obs_source_t *pattern, uint64_t more, int timeout_ms)
{
	return headless_wait_count(headless_blend_renders, pattern, more, timeout_ms);
}
