#include "fake-obs.h"
#include "frame-pattern.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static fake_obs_state state;

// Stand-ins for the handles the plug-in only passes back to the host.
static gs_effect_t *const base_effect = reinterpret_cast<gs_effect_t *>(0x1000);
static gs_eparam_t *const image_param = reinterpret_cast<gs_eparam_t *>(0x2000);
static obs_properties_t *const properties = reinterpret_cast<obs_properties_t *>(0x3000);
static obs_property_t *const property = reinterpret_cast<obs_property_t *>(0x4000);

fake_obs_state *fake_obs(void)
{
	return &state;
}

void *bmalloc(size_t size)
{
	// libobs hands out a valid block for 0 bytes as well.
	void *block = malloc(size ? size : 1);
	if (block)
		state.live_allocations++;
	// A watched_size of 0 turns this off. For a 64 x 32 frame a test would set 64 * 32 * 4 = 8192;
	// a later block of that size replaces the earlier one.
	if (block && state.watched_size && size == state.watched_size)
		state.watched_block = static_cast<uint8_t *>(block);
	return block;
}

void *brealloc(void *ptr, size_t size)
{
	// A null pointer goes through bmalloc so that the new block is counted. Resizing below leaves
	// the count alone, since one live block stays one.
	if (!ptr)
		return bmalloc(size);
	void *block = realloc(ptr, size ? size : 1);
	if (block && state.watched_size && size == state.watched_size)
		state.watched_block = static_cast<uint8_t *>(block);
	return block;
}

void bfree(void *ptr)
{
	// Freeing null is allowed and must not lower the count, as bmalloc never counted it.
	if (!ptr)
		return;
	state.live_allocations--;
	free(ptr);
}

void blog(int log_level, const char *format, ...)
{
	// Sized like a log entry, so vsnprintf cuts longer messages to 255 characters and the memcpy
	// below fills the entry exactly.
	char text[sizeof(state.log[0].text)];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);

	// Echoed so that a failing test shows what the plug-in said.
	printf("[blog %d] %s\n", log_level, text);
	fflush(stdout);
	// Once the log is full, further lines are still echoed but not recorded, and log_count stops
	// at the capacity, so log_lines stays within the array.
	if (state.log_count < fake_log_capacity) {
		state.log[state.log_count].level = log_level;
		memcpy(state.log[state.log_count].text, text, sizeof(text));
		state.log_count++;
	}
}

void obs_register_source_s(const struct obs_source_info *info, size_t size)
{
	// Keeps the pointer and not a copy, so the struct must outlive every use through
	// state.registered.
	state.registered = info;
	state.registered_size = size;
	state.registrations++;
}

void obs_enter_graphics(void)
{
	// A plain balance: it is back at 0 when each enter has been matched by a leave.
	state.graphics_depth++;
}

void obs_leave_graphics(void)
{
	state.graphics_depth--;
}

gs_effect_t *obs_get_base_effect(enum obs_base_effect effect)
{
	UNUSED_PARAMETER(effect);
	return base_effect;
}

obs_source_t *obs_filter_get_parent(const obs_source_t *filter)
{
	return filter->parent;
}

obs_source_t *obs_filter_get_target(const obs_source_t *filter)
{
	return filter->target;
}

uint32_t obs_source_get_output_flags(const obs_source_t *source)
{
	return source->output_flags;
}

uint32_t obs_source_get_width(obs_source_t *source)
{
	return source->width;
}

uint32_t obs_source_get_height(obs_source_t *source)
{
	return source->height;
}

void obs_source_video_render(obs_source_t *source)
{
	source->renders++;
}

void obs_source_default_render(obs_source_t *source)
{
	// Shares the counter with obs_source_video_render, so a test sees one number whichever way the
	// target was drawn.
	source->renders++;
}

void obs_source_skip_video_filter(obs_source_t *filter)
{
	filter->skipped++;
}

obs_properties_t *obs_properties_create(void)
{
	return properties;
}

obs_property_t *obs_properties_add_text(obs_properties_t *props, const char *name, const char *description,
					enum obs_text_type type)
{
	UNUSED_PARAMETER(props);
	UNUSED_PARAMETER(name);
	UNUSED_PARAMETER(description);
	UNUSED_PARAMETER(type);
	return property;
}

obs_property_t *obs_properties_add_button(obs_properties_t *props, const char *name, const char *text,
					  obs_property_clicked_t callback)
{
	UNUSED_PARAMETER(props);
	UNUSED_PARAMETER(name);
	UNUSED_PARAMETER(text);
	UNUSED_PARAMETER(callback);
	return property;
}

gs_texrender_t *gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat)
{
	UNUSED_PARAMETER(format);
	UNUSED_PARAMETER(zsformat);
	state.live_texrenders++;
	return static_cast<gs_texrender_t *>(calloc(1, sizeof(gs_texrender_t)));
}

void gs_texrender_destroy(gs_texrender_t *texrender)
{
	if (!texrender)
		return;
	state.live_texrenders--;
	free(texrender);
}

void gs_texrender_reset(gs_texrender_t *texrender)
{
	UNUSED_PARAMETER(texrender);
}

bool gs_texrender_begin_with_color_space(gs_texrender_t *texrender, uint32_t cx, uint32_t cy, enum gs_color_space space)
{
	UNUSED_PARAMETER(space);
	texrender->texture.width = cx;
	texrender->texture.height = cy;
	return true;
}

enum gs_color_format gs_texrender_get_format(const gs_texrender_t *texrender)
{
	UNUSED_PARAMETER(texrender);
	return GS_BGRA;
}

void gs_clear(uint32_t clear_flags, const struct vec4 *color, float depth, uint8_t stencil)
{
	UNUSED_PARAMETER(clear_flags);
	UNUSED_PARAMETER(color);
	UNUSED_PARAMETER(depth);
	UNUSED_PARAMETER(stencil);
}

enum gs_color_space gs_get_color_space(void)
{
	return GS_CS_SRGB;
}

enum gs_color_space obs_source_get_color_space(obs_source_t *source, size_t count,
					       const enum gs_color_space *preferred_spaces)
{
	UNUSED_PARAMETER(source);
	UNUSED_PARAMETER(count);
	UNUSED_PARAMETER(preferred_spaces);
	return GS_CS_SRGB;
}

float obs_get_video_sdr_white_level(void)
{
	return 300.0f;
}

// Every render the host makes is a video frame of its own.
uint64_t obs_get_video_frame_time(void)
{
	static uint64_t frame_time;
	frame_time += 33333333;
	return frame_time;
}

static bool framebuffer_srgb;

void gs_enable_framebuffer_srgb(bool enable)
{
	framebuffer_srgb = enable;
}

bool gs_framebuffer_srgb_enabled(void)
{
	return framebuffer_srgb;
}

void gs_texrender_end(gs_texrender_t *texrender)
{
	UNUSED_PARAMETER(texrender);
}

gs_texture_t *gs_texrender_get_texture(const gs_texrender_t *texrender)
{
	// The texture is a member of the texrender, so it is not released by itself and its pointer
	// dies with gs_texrender_destroy.
	return const_cast<gs_texture_t *>(&texrender->texture);
}

gs_stagesurf_t *gs_stagesurface_create(uint32_t width, uint32_t height, enum gs_color_format color_format)
{
	UNUSED_PARAMETER(color_format);
	auto *surface = static_cast<gs_stagesurf_t *>(calloc(1, sizeof(gs_stagesurf_t)));
	surface->width = width;
	surface->height = height;
	// For a width of 64 this gives 256 + 52 = 308 bytes per line, so code that steps by width * 4
	// drifts from the second line on.
	surface->linesize = width * 4 + pattern_line_padding;
	surface->pixels = static_cast<uint8_t *>(calloc(height, surface->linesize));
	state.live_stagesurfaces++;
	// Comes last, when the surface is complete and counted, so the hook sees consistent state.
	if (state.on_stagesurface_create)
		state.on_stagesurface_create(width, height);
	return surface;
}

void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	if (!stagesurf)
		return;
	state.live_stagesurfaces--;
	free(stagesurf->pixels);
	free(stagesurf);
}

void gs_stage_texture(gs_stagesurf_t *dst, gs_texture_t *src)
{
	UNUSED_PARAMETER(src);
	// Runs before any pixel is written, so a pattern_generation the hook sets applies to this very
	// frame.
	if (state.on_stage_texture)
		state.on_stage_texture();
	for (uint32_t y = 0; y < dst->height; y++) {
		uint8_t *line = dst->pixels + (size_t)y * dst->linesize;
		for (uint32_t x = 0; x < dst->width; x++)
			pattern_pixel(x, y, state.pattern_generation, line + x * 4);
		// Overwrites the tail of each line: at width 64, bytes 256 to 307. A copy that takes whole
		// lines would carry these bytes into the packed frame.
		memset(line + dst->width * 4, pattern_padding_byte, pattern_line_padding);
	}
}

// Hands out the surface's own buffer without copying; the pointer is valid until
// gs_stagesurface_destroy.
bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)
{
	*data = stagesurf->pixels;
	*linesize = stagesurf->linesize;
	return true;
}

void gs_stagesurface_unmap(gs_stagesurf_t *stagesurf)
{
	UNUSED_PARAMETER(stagesurf);
	if (state.on_stagesurface_unmap)
		state.on_stagesurface_unmap();
}

void gs_ortho(float left, float right, float top, float bottom, float znear, float zfar)
{
	UNUSED_PARAMETER(left);
	UNUSED_PARAMETER(right);
	UNUSED_PARAMETER(top);
	UNUSED_PARAMETER(bottom);
	UNUSED_PARAMETER(znear);
	UNUSED_PARAMETER(zfar);
}

void gs_blend_state_push(void) {}

void gs_blend_state_pop(void) {}

void gs_blend_function(enum gs_blend_type src, enum gs_blend_type dest)
{
	UNUSED_PARAMETER(src);
	UNUSED_PARAMETER(dest);
}

void gs_blend_function_separate(enum gs_blend_type src_c, enum gs_blend_type dest_c, enum gs_blend_type src_a,
				enum gs_blend_type dest_a)
{
	UNUSED_PARAMETER(src_c);
	UNUSED_PARAMETER(dest_c);
	UNUSED_PARAMETER(src_a);
	UNUSED_PARAMETER(dest_a);
}

gs_eparam_t *gs_effect_get_param_by_name(const gs_effect_t *effect, const char *name)
{
	UNUSED_PARAMETER(effect);
	// Only "image" is known; any other name gets null.
	return strcmp(name, "image") == 0 ? image_param : nullptr;
}

void gs_effect_set_texture(gs_eparam_t *param, gs_texture_t *val)
{
	UNUSED_PARAMETER(param);
	UNUSED_PARAMETER(val);
}

void gs_effect_set_texture_srgb(gs_eparam_t *param, gs_texture_t *val)
{
	UNUSED_PARAMETER(param);
	UNUSED_PARAMETER(val);
}

void gs_effect_set_float(gs_eparam_t *param, float val)
{
	UNUSED_PARAMETER(param);
	UNUSED_PARAMETER(val);
}

// One pass per technique, as OBS's default effect has.
bool gs_effect_loop(gs_effect_t *effect, const char *name)
{
	UNUSED_PARAMETER(effect);
	UNUSED_PARAMETER(name);
	// Flips on each call: true, then false, so a while loop around it runs its body once. The
	// caller has to loop until false, since leaving early would make the next loop run no pass.
	// The flag is shared by all effects and lies outside fake_obs_state, so clearing that does not
	// reset it.
	static bool in_pass = false;
	in_pass = !in_pass;
	return in_pass;
}

void gs_draw_sprite(gs_texture_t *tex, uint32_t flip, uint32_t width, uint32_t height)
{
	UNUSED_PARAMETER(tex);
	UNUSED_PARAMETER(flip);
	UNUSED_PARAMETER(width);
	UNUSED_PARAMETER(height);
	state.sprites_drawn++;
}
