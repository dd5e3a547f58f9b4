#include "filter-draw.h"
#include "filter-color.h"
#include "image-capture-filter.h"

#include <graphics/vec4.h>

// libobs hands a plain synchronous parent source the current effect, and inside our texrender
// there is none: it would draw nothing. Such a source is drawn with the default effect instead,
// the way OBS's own filters do it.
static void render_target(image_capture_filter_data *filter, obs_source_t *target)
{
	obs_source_t *parent = obs_filter_get_parent(filter->source);
	const uint32_t flags = obs_source_get_output_flags(target);
	const bool custom_draw = (flags & OBS_SOURCE_CUSTOM_DRAW) != 0;
	const bool async = (flags & OBS_SOURCE_ASYNC) != 0;

	if (target == parent && !custom_draw && !async)
		obs_source_default_render(target);
	else
		obs_source_video_render(target);
}

static bool begin_cleared(gs_texrender_t *texrender, uint32_t width, uint32_t height, enum gs_color_space space)
{
	gs_texrender_reset(texrender);
	if (!gs_texrender_begin_with_color_space(texrender, width, height, space))
		return false;

	// Scenes, images and text leave pixels uncovered: without a clear, each frame would land on
	// top of the one before it.
	struct vec4 transparent;
	vec4_zero(&transparent);
	gs_clear(GS_CLEAR_COLOR, &transparent, 0.0f, 0);
	gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
	return true;
}

static bool render_target_into(image_capture_filter_data *filter, obs_source_t *target, gs_texrender_t *texrender,
			       uint32_t width, uint32_t height, enum gs_color_space space)
{
	if (!begin_cleared(texrender, width, height, space))
		return false;

	// The blending OBS composes a scene with: over transparent black it leaves the target
	// premultiplied, whether it relies on this blending or brings its own, so that one way of
	// drawing the texture back serves every source.
	gs_blend_state_push();
	gs_blend_function_separate(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	render_target(filter, target);
	gs_blend_state_pop();
	gs_texrender_end(texrender);
	return true;
}

// Draws `texture` in `texture_space` with OBS's default effect, converted into the space being
// drawn, as libobs draws a source into a target of another colour space.
static void draw_converted(gs_effect_t *effect, gs_eparam_t *image, gs_texture_t *texture,
			   enum gs_color_space texture_space, uint32_t width, uint32_t height)
{
	float multiplier = 1.0f;
	const char *technique = color_draw_technique(texture_space, gs_get_color_space(), &multiplier);
	gs_effect_set_texture_srgb(image, texture);
	gs_eparam_t *multiplier_param = gs_effect_get_param_by_name(effect, "multiplier");
	if (multiplier_param)
		gs_effect_set_float(multiplier_param, multiplier);
	while (gs_effect_loop(effect, technique))
		gs_draw_sprite(texture, 0, width, height);
}

// The published frame of an HDR target: tonemapped into 8-bit sRGB, as OBS draws HDR into an SDR
// target, so a reader gets what OBS's own screenshot of the source shows.
static bool tonemap_into_published(image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	gs_texture_t *hdr = gs_texrender_get_texture(filter->hdr_texrender);
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_eparam_t *image = effect ? gs_effect_get_param_by_name(effect, "image") : nullptr;
	if (!hdr || !image || !begin_cleared(filter->texrender, width, height, GS_CS_SRGB))
		return false;

	const bool previous_srgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	draw_converted(effect, image, hdr, filter->texture_space, width, height);
	gs_blend_state_pop();
	gs_enable_framebuffer_srgb(previous_srgb);

	gs_texrender_end(filter->texrender);
	return true;
}

static void drop_hdr_texrender(image_capture_filter_data *filter)
{
	if (filter->hdr_texrender)
		gs_texrender_destroy(filter->hdr_texrender);
	filter->hdr_texrender = nullptr;
}

// The float texture for an HDR target, made the first time one is seen and kept while the
// target stays HDR.
static bool have_hdr_texrender(image_capture_filter_data *filter, enum gs_color_space space)
{
	const enum gs_color_format format = gs_get_format_from_space(space);
	if (filter->hdr_texrender && gs_texrender_get_format(filter->hdr_texrender) != format)
		drop_hdr_texrender(filter);
	if (!filter->hdr_texrender)
		filter->hdr_texrender = gs_texrender_create(format, GS_ZS_NONE);
	if (filter->hdr_texrender) {
		filter->hdr_failure_logged = false;
		return true;
	}
	if (!filter->hdr_failure_logged)
		blog(LOG_ERROR, "Failed to create texture renderer");
	filter->hdr_failure_logged = true;
	return false;
}

bool render_target_texture(image_capture_filter_data *filter, obs_source_t *target, uint32_t width, uint32_t height)
{
	const enum gs_color_space space =
	    obs_source_get_color_space(target, OBS_COUNTOF(capture_color_spaces), capture_color_spaces);

	const bool hdr = color_space_is_hdr(space);
	if (!hdr)
		drop_hdr_texrender(filter);

	// Without a float texture the target is asked for sRGB, as before HDR: libobs tonemaps it on
	// the way in, and only the output loses its range.
	if (!hdr || !have_hdr_texrender(filter, space)) {
		filter->texture_space = GS_CS_SRGB;
		return render_target_into(filter, target, filter->texrender, width, height, GS_CS_SRGB);
	}

	filter->texture_space = space;
	return render_target_into(filter, target, filter->hdr_texrender, width, height, space) &&
	       tonemap_into_published(filter, width, height);
}

// Where the target itself would blend what it draws: sources that know of linear light (OBS 28
// and later) do it there; libobs has an older one draw in gamma space, which in an SDR canvas
// the output must do too, or its semi-transparent pixels come out darker over other content.
static bool blends_in_linear_light(obs_source_t *target, bool hdr)
{
	if (hdr || gs_get_color_space() != GS_CS_SRGB)
		return true;
	return (obs_source_get_output_flags(target) & OBS_SOURCE_SRGB) != 0;
}

void draw_captured_texture(image_capture_filter_data *filter, obs_source_t *target, gs_effect_t *effect, uint32_t width,
			   uint32_t height)
{
	const bool hdr = color_space_is_hdr(filter->texture_space) && filter->hdr_texrender;
	gs_texture_t *texture = gs_texrender_get_texture(hdr ? filter->hdr_texrender : filter->texrender);
	gs_effect_t *draw_effect = effect ? effect : obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_eparam_t *image = draw_effect ? gs_effect_get_param_by_name(draw_effect, "image") : nullptr;
	if (!image || !texture)
		return;

	// The texture holds the target over transparent black, premultiplied: drawn with "one,
	// one minus source alpha", what lies beneath comes out exactly as it would under the target
	// itself. The ordinary alpha blend would multiply its colour by alpha twice.
	const bool linear = blends_in_linear_light(target, hdr);
	const bool previous_srgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(linear);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);

	if (!linear) {
		gs_effect_set_texture(image, texture);
		while (gs_effect_loop(draw_effect, "Draw"))
			gs_draw_sprite(texture, 0, width, height);
	} else if (effect) {
		// An effect handed in belongs to whoever draws us (a filter after this one): its own
		// "Draw" technique is the one it asks for.
		gs_effect_set_texture_srgb(image, texture);
		while (gs_effect_loop(effect, "Draw"))
			gs_draw_sprite(texture, 0, width, height);
	} else {
		draw_converted(draw_effect, image, texture, filter->texture_space, width, height);
	}

	gs_blend_state_pop();
	gs_enable_framebuffer_srgb(previous_srgb);
}
