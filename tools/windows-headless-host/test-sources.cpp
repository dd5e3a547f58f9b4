#include "test-sources.h"

#include <graphics/vec4.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// One record for every kind; only the texture source has a texture.
struct test_source {
	// Width in the low 32 bits, height in the high ones, so that both change in one store.
	std::atomic<uint64_t> size;
	std::atomic<uint64_t> renders;
	// Advanced once per video frame (video_tick), so that every draw of one frame draws the same.
	std::atomic<uint32_t> ticks;
	std::atomic<uint32_t> drawn_place;
	std::atomic<int> forced_place{-1};
	bool moving;
	bool linear_light;
	gs_texture_t *texture;
};

// Draws wake the tests that wait for them.
static std::mutex render_mutex;
static std::condition_variable render_signal;

static uint64_t pack_size(uint32_t width, uint32_t height)
{
	return (uint64_t)height << 32 | width;
}

static test_source *record_of(obs_source_t *source)
{
	return static_cast<test_source *>(obs_obj_get_data(source));
}

static uint64_t count_render(test_source *record)
{
	uint64_t count;
	{
		std::lock_guard<std::mutex> lock(render_mutex);
		count = ++record->renders;
	}
	render_signal.notify_all();
	return count;
}

// Distinct in every channel, neither symmetric nor grey, so a swap of red and blue or of two
// quadrants shows; all k/255 values, which render exactly.
static const uint32_t quadrant_colors[4] = {0xFFFF4000, 0xFF00C060, 0xFF2060FF, 0xFFF0F020};

uint32_t windows_quadrant_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
	return quadrant_colors[(x >= width / 2 ? 1 : 0) + (y >= height / 2 ? 2 : 0)];
}

uint32_t windows_texture_pixel(uint32_t x, uint32_t y)
{
	const uint32_t red = (x * 7u + y * 3u) & 0xFFu;
	const uint32_t green = (y * 5u + x) & 0xFFu;
	const uint32_t blue = ((x ^ y) * 11u) & 0xFFu;
	return 0xFF000000u | red << 16 | green << 8 | blue;
}

static uint32_t blend_quad_left(uint32_t place)
{
	return 16 + place * BLEND_QUAD_STEP;
}

uint32_t windows_blend_quad_pixel(uint32_t x, uint32_t y, uint32_t place)
{
	const uint32_t left = blend_quad_left(place);
	const bool inside =
	    x >= left && x < left + BLEND_QUAD_SIZE && y >= BLEND_QUAD_TOP && y < BLEND_QUAD_TOP + BLEND_QUAD_SIZE;
	return inside ? (uint32_t)BLEND_QUAD_COLOR : 0u;
}

uint32_t windows_counter_pixel(uint32_t x, uint64_t renders)
{
	return x == 0 ? 0xFF000000u | (uint32_t)(renders & 0xFFFFFF) : 0xFF808080u;
}

static void set_color(gs_eparam_t *color, uint32_t argb)
{
	vec4 value;
	vec4_set(&value, (float)((argb >> 16) & 0xFF) / 255.0f, (float)((argb >> 8) & 0xFF) / 255.0f,
		 (float)(argb & 0xFF) / 255.0f, (float)(argb >> 24) / 255.0f);
	gs_effect_set_vec4(color, &value);
}

static void fill_rect(uint32_t argb, uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
	if (!width || !height)
		return;
	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	set_color(gs_effect_get_param_by_name(solid, "color"), argb);
	gs_matrix_push();
	gs_matrix_translate3f((float)x, (float)y, 0.0f);
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, width, height);
	gs_matrix_pop();
}

static void *source_create(obs_data_t *settings, obs_source_t *source)
{
	(void)source;
	auto *record = new test_source{};
	record->size =
	    pack_size((uint32_t)obs_data_get_int(settings, "width"), (uint32_t)obs_data_get_int(settings, "height"));
	record->moving = obs_data_get_bool(settings, "moving");
	return record;
}

static void source_destroy(void *data)
{
	auto *record = static_cast<test_source *>(data);
	if (record->texture) {
		obs_enter_graphics();
		gs_texture_destroy(record->texture);
		obs_leave_graphics();
	}
	delete record;
}

static uint32_t source_width(void *data)
{
	return (uint32_t) static_cast<test_source *>(data)->size.load();
}

static uint32_t source_height(void *data)
{
	return (uint32_t)(static_cast<test_source *>(data)->size.load() >> 32);
}

static void source_tick(void *data, float seconds)
{
	(void)seconds;
	static_cast<test_source *>(data)->ticks++;
}

static void quadrants_render(void *data, gs_effect_t *effect)
{
	(void)effect;
	auto *record = static_cast<test_source *>(data);
	count_render(record);
	const uint32_t w = source_width(record);
	const uint32_t h = source_height(record);
	const uint32_t left = w / 2;
	const uint32_t top = h / 2;
	fill_rect(quadrant_colors[0], 0, 0, left, top);
	fill_rect(quadrant_colors[1], left, 0, w - left, top);
	fill_rect(quadrant_colors[2], 0, top, left, h - top);
	fill_rect(quadrant_colors[3], left, top, w - left, h - top);
}

static void texture_render(void *data, gs_effect_t *effect)
{
	auto *record = static_cast<test_source *>(data);
	count_render(record);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), record->texture);
	gs_draw_sprite(record->texture, 0, source_width(record), source_height(record));
}

static void counter_render(void *data, gs_effect_t *effect)
{
	(void)effect;
	auto *record = static_cast<test_source *>(data);
	const uint64_t count = count_render(record);
	const uint32_t h = source_height(record);
	fill_rect(0xFF808080, 0, 0, source_width(record), h);
	// One column drawn in one go: it changes for all rows at once.
	fill_rect(windows_counter_pixel(0, count), 0, 0, 1, h);
}

static void blend_quad_render(void *data, gs_effect_t *effect)
{
	(void)effect;
	auto *record = static_cast<test_source *>(data);
	const int forced = record->forced_place;
	const uint32_t place = forced >= 0 ? (uint32_t)forced : record->moving ? record->ticks % BLEND_QUAD_PLACES : 0;
	if (forced < 0)
		record->drawn_place = place;
	count_render(record);
	// Its own blending, premultiplied, over whatever is below, and nothing drawn around the quad;
	// in linear light when it is sRGB-aware, as OBS's image source draws.
	const bool previous_srgb = gs_framebuffer_srgb_enabled();
	if (record->linear_light)
		gs_enable_framebuffer_srgb(true);
	gs_blend_state_push();
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	fill_rect(BLEND_QUAD_COLOR, blend_quad_left(place), BLEND_QUAD_TOP, BLEND_QUAD_SIZE, BLEND_QUAD_SIZE);
	gs_blend_state_pop();
	gs_enable_framebuffer_srgb(previous_srgb);
}

static void *blend_quad_create(obs_data_t *settings, obs_source_t *source)
{
	auto *record = static_cast<test_source *>(source_create(settings, source));
	record->linear_light = true;
	return record;
}

static void *texture_create(obs_data_t *settings, obs_source_t *source)
{
	auto *record = static_cast<test_source *>(source_create(settings, source));
	const uint32_t w = source_width(record);
	const uint32_t h = source_height(record);
	std::vector<uint32_t> pixels((size_t)w * h);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			pixels[(size_t)y * w + x] = windows_texture_pixel(x, y);
	const uint8_t *levels[1] = {reinterpret_cast<const uint8_t *>(pixels.data())};
	obs_enter_graphics();
	record->texture = gs_texture_create(w, h, GS_BGRA, 1, levels, 0);
	obs_leave_graphics();
	if (!record->texture) {
		delete record;
		return nullptr;
	}
	return record;
}

static const char *quadrants_name(void *)
{
	return "Windows host quadrants";
}
static const char *texture_name(void *)
{
	return "Windows host texture";
}
static const char *counter_name(void *)
{
	return "Windows host counter";
}
static const char *blend_quad_name(void *)
{
	return "Windows host blend quad";
}
static const char *legacy_blend_quad_name(void *)
{
	return "Windows host legacy blend quad";
}

static obs_source_info make_info(const char *id, const char *(*name)(void *), void (*render)(void *, gs_effect_t *))
{
	obs_source_info info = {};
	info.id = id;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = name;
	info.create = source_create;
	info.destroy = source_destroy;
	info.get_width = source_width;
	info.get_height = source_height;
	info.video_tick = source_tick;
	info.video_render = render;
	return info;
}

void windows_register_test_sources(void)
{
	const obs_source_info quadrants = make_info(WIN_QUADRANTS_ID, quadrants_name, quadrants_render);
	obs_source_info texture = make_info(WIN_TEXTURE_ID, texture_name, texture_render);
	texture.output_flags = OBS_SOURCE_VIDEO;
	texture.create = texture_create;
	const obs_source_info counter = make_info(WIN_COUNTER_ID, counter_name, counter_render);
	obs_source_info blend_quad = make_info(WIN_BLEND_QUAD_ID, blend_quad_name, blend_quad_render);
	blend_quad.output_flags |= OBS_SOURCE_SRGB;
	blend_quad.create = blend_quad_create;
	const obs_source_info legacy_blend_quad =
	    make_info(WIN_LEGACY_BLEND_QUAD_ID, legacy_blend_quad_name, blend_quad_render);
	obs_register_source(&quadrants);
	obs_register_source(&texture);
	obs_register_source(&counter);
	obs_register_source(&blend_quad);
	obs_register_source(&legacy_blend_quad);
}

obs_source_t *windows_create_source(const char *id, const char *name, uint32_t width, uint32_t height, bool moving)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "width", width);
	obs_data_set_int(settings, "height", height);
	obs_data_set_bool(settings, "moving", moving);
	obs_source_t *source = obs_source_create_private(id, name, settings);
	obs_data_release(settings);
	return source;
}

void windows_source_set_size(obs_source_t *source, uint32_t width, uint32_t height)
{
	record_of(source)->size = pack_size(width, height);
}

uint64_t windows_source_renders(obs_source_t *source)
{
	return record_of(source)->renders;
}

uint32_t windows_blend_quad_place(obs_source_t *source)
{
	return record_of(source)->drawn_place;
}

void windows_blend_quad_force_place(obs_source_t *source, int place)
{
	record_of(source)->forced_place = place;
}

bool windows_wait_renders(obs_source_t *source, uint64_t more, int timeout_ms)
{
	test_source *record = record_of(source);
	std::unique_lock<std::mutex> lock(render_mutex);
	const uint64_t target = record->renders + more;
	return render_signal.wait_for(lock, std::chrono::milliseconds(timeout_ms),
				      [&] { return record->renders >= target; });
}
