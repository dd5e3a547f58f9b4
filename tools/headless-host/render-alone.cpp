#include "host-scene.h"

#include <graphics/vec4.h>

#include <string.h>

static bool begin_cleared(gs_texrender_t *texrender, uint32_t width, uint32_t height, enum gs_color_space space)
{
	if (!gs_texrender_begin_with_color_space(texrender, width, height, space))
		return false;
	vec4 transparent;
	vec4_zero(&transparent);
	gs_clear(GS_CLEAR_COLOR, &transparent, 0.0f, 0);
	gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
	return true;
}

static bool draw_alone(gs_texrender_t *texrender, obs_source_t *target, uint32_t width, uint32_t height,
		       enum gs_color_space space)
{
	if (!begin_cleared(texrender, width, height, space))
		return false;
	gs_blend_state_push();
	gs_reset_blend_state();
	obs_source_video_render(target);
	gs_blend_state_pop();
	gs_texrender_end(texrender);
	return true;
}

static bool tonemap(gs_texrender_t *into, gs_texture_t *hdr, uint32_t width, uint32_t height)
{
	if (!begin_cleared(into, width, height, GS_CS_SRGB))
		return false;
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	const bool previous = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), hdr);
	gs_effect_set_float(gs_effect_get_param_by_name(effect, "multiplier"), 1.0f);
	while (gs_effect_loop(effect, "DrawTonemap"))
		gs_draw_sprite(hdr, 0, width, height);
	gs_blend_state_pop();
	gs_enable_framebuffer_srgb(previous);
	gs_texrender_end(into);
	return true;
}

static std::vector<uint8_t> stage(gs_texture_t *texture, uint32_t width, uint32_t height)
{
	std::vector<uint8_t> bgra;
	gs_stagesurf_t *surface = gs_stagesurface_create(width, height, GS_BGRA);
	uint8_t *mapped = nullptr;
	uint32_t linesize = 0;
	if (surface) {
		gs_stage_texture(surface, texture);
		if (gs_stagesurface_map(surface, &mapped, &linesize)) {
			bgra.resize((size_t)width * height * 4u);
			for (uint32_t y = 0; y < height; y++)
				memcpy(bgra.data() + (size_t)y * width * 4u, mapped + (size_t)y * linesize,
				       (size_t)width * 4u);
			gs_stagesurface_unmap(surface);
		}
		gs_stagesurface_destroy(surface);
	}
	return bgra;
}

std::vector<uint8_t> headless_render_alone(obs_source_t *target, uint32_t width, uint32_t height,
					   enum gs_color_space space)
{
	std::vector<uint8_t> bgra;
	obs_enter_graphics();
	gs_texrender_t *sdr = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	gs_texrender_t *hdr =
	    space == GS_CS_SRGB ? nullptr : gs_texrender_create(gs_get_format_from_space(space), GS_ZS_NONE);
	bool drawn = false;
	if (!hdr)
		drawn = sdr && draw_alone(sdr, target, width, height, GS_CS_SRGB);
	else
		drawn = sdr && draw_alone(hdr, target, width, height, space) &&
			tonemap(sdr, gs_texrender_get_texture(hdr), width, height);
	if (drawn)
		bgra = stage(gs_texrender_get_texture(sdr), width, height);
	gs_texrender_destroy(hdr);
	gs_texrender_destroy(sdr);
	obs_leave_graphics();
	return bgra;
}
