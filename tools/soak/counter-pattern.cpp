/*
 * Draws a grey picture whose first pixel column holds a running draw count, and lets a test resize
 * it and read that count from outside. Registration has to come before creation, since the source
 * is made by its id. The graphics thread and the callers share only the atomics in the source's
 * data, so no lock is taken.
 */
#include "counter-pattern.h"

#include <graphics/vec4.h>

#include <atomic>
#include <unistd.h>

struct counter_pattern {
	// Width in the low 32 bits, height in the high ones.
	std::atomic<uint64_t> size;
	std::atomic<uint64_t> renders;
	// The thread that draws it: libobs's graphics thread, which runs the filter on it too.
	std::atomic<int> render_thread;
};

static void set_color(gs_eparam_t *color, uint32_t argb)
{
	vec4 value;
	vec4_set(&value, (float)((argb >> 16) & 0xFF) / 255.0f, (float)((argb >> 8) & 0xFF) / 255.0f,
		 (float)(argb & 0xFF) / 255.0f, (float)(argb >> 24) / 255.0f);
	gs_effect_set_vec4(color, &value);
}

// Fills from the top edge down, with x as the left edge. The matrix push and pop keep that shift
// from reaching the next rectangle.
static void fill_rect(gs_effect_t *solid, gs_eparam_t *color, uint32_t argb, uint32_t x, uint32_t width,
		      uint32_t height)
{
	set_color(color, argb);
	gs_matrix_push();
	gs_matrix_translate3f((float)x, 0.0f, 0.0f);
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, width, height);
	gs_matrix_pop();
}

static const char *counter_get_name(void *)
{
	return "Soak counter pattern";
}

static void *counter_create(obs_data_t *settings, obs_source_t *)
{
	auto *pattern = new counter_pattern{};
	// 320 x 180 is stored as 180 << 32 | 320. The cast on the width keeps its upper bits out of
	// the height.
	pattern->size =
	    (uint64_t)obs_data_get_int(settings, "height") << 32 | (uint32_t)obs_data_get_int(settings, "width");
	return pattern;
}

static void counter_destroy(void *data)
{
	delete static_cast<counter_pattern *>(data);
}

static uint32_t counter_get_width(void *data)
{
	return (uint32_t) static_cast<counter_pattern *>(data)->size;
}

static uint32_t counter_get_height(void *data)
{
	return (uint32_t)(static_cast<counter_pattern *>(data)->size >> 32);
}

static void counter_render(void *data, gs_effect_t *)
{
	auto *pattern = static_cast<counter_pattern *>(data);
	// Stored before the count rises, so whoever sees a count of 1 also finds the thread id.
	pattern->render_thread = (int)gettid();
	// The first drawing carries 1, and a call at size 0 x 0 counts too. The colour repeats after
	// 16777216 drawings; count 0x010203 gives red 1, green 2, blue 3.
	const uint64_t count = ++pattern->renders;
	// Loaded once, so both sides come from the same resize.
	const uint64_t size = pattern->size;
	const uint32_t w = (uint32_t)size;
	const uint32_t h = (uint32_t)(size >> 32);
	if (!w || !h)
		return;

	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	fill_rect(solid, color, 0xFF808080, 0, w, h);
	// One column, one counter for all rows: drawn in one go, so it changes for all rows at once.
	fill_rect(solid, color, 0xFF000000 | (uint32_t)(count & 0xFFFFFF), 0, 1, h);
}

void soak_register_counter_pattern(void)
{
	obs_source_info info = {};
	info.id = SOAK_COUNTER_PATTERN_ID;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = counter_get_name;
	info.create = counter_create;
	info.destroy = counter_destroy;
	info.get_width = counter_get_width;
	info.get_height = counter_get_height;
	info.video_render = counter_render;
	obs_register_source(&info);
}

obs_source_t *soak_create_counter_pattern(const char *name, uint32_t width, uint32_t height)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "width", width);
	obs_data_set_int(settings, "height", height);
	obs_source_t *source = obs_source_create_private(SOAK_COUNTER_PATTERN_ID, name, settings);
	// The source keeps its own reference to the settings.
	obs_data_release(settings);
	return source;
}

void soak_counter_pattern_set_size(obs_source_t *pattern, uint32_t width, uint32_t height)
{
	// The cast is unchecked: the argument must be a live source of this type.
	static_cast<counter_pattern *>(obs_obj_get_data(pattern))->size = (uint64_t)height << 32 | width;
}

uint64_t soak_counter_pattern_renders(obs_source_t *pattern)
{
	return static_cast<counter_pattern *>(obs_obj_get_data(pattern))->renders;
}

int soak_counter_pattern_render_thread(obs_source_t *pattern)
{
	return static_cast<counter_pattern *>(obs_obj_get_data(pattern))->render_thread;
}
