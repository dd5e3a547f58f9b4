/*
 * Implements an OBS video filter whose only state is one floor_filter per instance, handed to
 * every callback as `data`. Creation makes the render texture; the staging surface waits until a
 * frame gives its size. Each render then runs in a fixed order: draw the target into the texture,
 * stage it, map the result, draw the texture onward. When there is nothing to measure, the filter
 * is skipped and the target shows unfiltered.
 */
#include "floor-filter.h"

#include <obs-module.h>

#include <stdint.h>

struct floor_filter {
	obs_source_t *source;
	gs_texrender_t *texrender;
	gs_stagesurf_t *stagesurface;
	uint32_t width;
	uint32_t height;
};

static const char *floor_get_name(void *type_data)
{
	(void)type_data;
	return "Benchmark readback floor";
}

static void *floor_create(obs_data_t *settings, obs_source_t *source)
{
	(void)settings;
	// Zeroed memory matters: a null surface and a 0x0 size make the first render allocate the
	// surface.
	auto *filter = static_cast<floor_filter *>(bzalloc(sizeof(floor_filter)));
	filter->source = source;
	obs_enter_graphics();
	filter->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	obs_leave_graphics();
	return filter;
}

static void floor_destroy(void *data)
{
	auto *filter = static_cast<floor_filter *>(data);
	obs_enter_graphics();
	gs_stagesurface_destroy(filter->stagesurface);
	gs_texrender_destroy(filter->texrender);
	obs_leave_graphics();
	bfree(filter);
}

// The target is drawn exactly as the frame grabber draws it, so that both pay the same render.
static void render_target(floor_filter *filter, obs_source_t *target)
{
	const uint32_t flags = obs_source_get_output_flags(target);
	const bool plain = !(flags & OBS_SOURCE_CUSTOM_DRAW) && !(flags & OBS_SOURCE_ASYNC);
	// Default rendering bypasses the target's own drawing, so it suits only the parent itself;
	// another filter in between must run its own render.
	if (target == obs_filter_get_parent(filter->source) && plain)
		obs_source_default_render(target);
	else
		obs_source_video_render(target);
}

static void floor_render(void *data, gs_effect_t *effect)
{
	auto *filter = static_cast<floor_filter *>(data);
	obs_source_t *target = obs_filter_get_target(filter->source);
	const uint32_t width = target ? obs_source_get_width(target) : 0;
	const uint32_t height = target ? obs_source_get_height(target) : 0;
	if (!width || !height || !filter->texrender) {
		obs_source_skip_video_filter(filter->source);
		return;
	}

	// A staging surface has a fixed size, so going from 1280x720 to 1920x1080 replaces it. The
	// null test retries after a failed creation, when the size already matches.
	if (width != filter->width || height != filter->height || !filter->stagesurface) {
		gs_stagesurface_destroy(filter->stagesurface);
		filter->stagesurface = gs_stagesurface_create(width, height, GS_BGRA);
		filter->width = width;
		filter->height = height;
		if (!filter->stagesurface) {
			obs_source_skip_video_filter(filter->source);
			return;
		}
	}

	// Without the reset, begin would refuse to render a second time.
	gs_texrender_reset(filter->texrender);
	if (gs_texrender_begin(filter->texrender, width, height)) {
		gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
		gs_blend_state_push();
		// Source times one plus destination times zero: pixels, alpha included, are stored
		// unblended.
		gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
		render_target(filter, target);
		gs_blend_state_pop();
		gs_texrender_end(filter->texrender);

		gs_stage_texture(filter->stagesurface, gs_texrender_get_texture(filter->texrender));
		uint8_t *mapped = nullptr;
		uint32_t linesize = 0;
		// Mapping right after staging makes the processor wait for the GPU's copy, which is the
		// cost being measured.
		if (gs_stagesurface_map(filter->stagesurface, &mapped, &linesize))
			gs_stagesurface_unmap(filter->stagesurface);
	}

	gs_effect_t *draw_effect = effect ? effect : obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_eparam_t *image = gs_effect_get_param_by_name(draw_effect, "image");
	if (!image)
		return;
	gs_texture_t *texture = gs_texrender_get_texture(filter->texrender);
	gs_effect_set_texture(image, texture);
	while (gs_effect_loop(draw_effect, "Draw"))
		gs_draw_sprite(texture, 0, width, height);
}

void bench_register_floor_filter(void)
{
	obs_source_info info = {};
	info.id = BENCH_FLOOR_FILTER_ID;
	info.type = OBS_SOURCE_TYPE_FILTER;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = floor_get_name;
	info.create = floor_create;
	info.destroy = floor_destroy;
	info.video_render = floor_render;
	obs_register_source(&info);
}
