#include "pattern-sources.h"

#include <graphics/vec4.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

// One record for the three kinds; only the texture pattern has a texture.
struct pattern_source {
	// Width in the low 32 bits, height in the high ones, so that both change in one store.
	std::atomic<uint64_t> size;
	// The size a test asked for, taken over in video_tick: between frames, as a source's own size
	// changes. Taken over in the middle of one, the filter would have asked for the old size and
	// the pattern drawn the new one into it, a frame that is neither.
	std::atomic<uint64_t> requested_size;
	// Goes up by one per drawing and is never reset, so callers compare two readings.
	std::atomic<uint64_t> renders;
	// The thread that last drew it: libobs's graphics thread, which runs the filters on it too.
	std::atomic<int> render_thread;
	// Set once at creation; unlike the size it cannot change later.
	bool animated;
	// Sum of the tick times, which places the moving bar. It stays 0 for the kinds without a
	// video_tick.
	float seconds;
	// Owned by this record; null for the kinds that draw with the solid effect.
	gs_texture_t *texture;
};

// 640 x 360 becomes 360 << 32 | 640. The height is widened before the shift, since shifting a
// 32-bit value by 32 is undefined.
static uint64_t pack_size(uint32_t width, uint32_t height)
{
	return (uint64_t)height << 32 | width;
}

static uint32_t packed_width(uint64_t size)
{
	return (uint32_t)size;
}

static uint32_t packed_height(uint64_t size)
{
	return (uint32_t)(size >> 32);
}

// The cast is unchecked: the source must be one of the kinds registered here, whose data is the
// record that its create callback returned.
static pattern_source *pattern_of(obs_source_t *source)
{
	return static_cast<pattern_source *>(obs_obj_get_data(source));
}

// Every kind's video_render starts here: the count that headless_pattern_renders reports, and
// that the counter pattern draws.
static uint64_t count_render(pattern_source *pattern)
{
	// Stored before the count goes up, so whoever has waited for a render also finds the thread
	// that did it.
	pattern->render_thread = (int)gettid();
	// The new value is returned, so the first drawing is number 1.
	return ++pattern->renders;
}

// Distinct in every channel, and neither symmetric nor grey, so a swap of red and blue or of two
// quadrants shows. All are k/255 values, which render exactly.
static const uint32_t quadrant_colors[4] = {
    0xFFFF4000, // top left
    0xFF00C060, // top right
    0xFF2060FF, // bottom left
    0xFFF0F020, // bottom right
};

// Splits where pattern_render does, with the odd pixel going right and down: at width 5, columns 0
// and 1 are left and 2 to 4 are right. The index is 0 or 1 for the column plus 0 or 2 for the row.
uint32_t headless_pattern_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height)
{
	const int right = x >= width / 2 ? 1 : 0;
	const int bottom = y >= height / 2 ? 2 : 0;
	return quadrant_colors[right + bottom];
}

// Each channel mixes x and y differently and wraps at 256, so shifted or mirrored pictures differ
// from the expected one. Pixel (1, 2) has red 7 + 6 = 13, green 10 + 1 = 11 and blue 3 * 11 = 33,
// which gives 0xFF0D0B21.
uint32_t headless_texture_pattern_pixel(uint32_t x, uint32_t y)
{
	const uint32_t red = (x * 7u + y * 3u) & 0xFFu;
	const uint32_t green = (y * 5u + x) & 0xFFu;
	const uint32_t blue = ((x ^ y) * 11u) & 0xFFu;
	return 0xFF000000u | red << 16 | green << 8 | blue;
}

// Takes 0xAARRGGBB apart into the red, green, blue, alpha order of the shader's vector, scaled to
// 0..1: a channel of 0x40 becomes 64 / 255.
static void set_color(gs_eparam_t *color, uint32_t argb)
{
	vec4 value;
	vec4_set(&value, (float)((argb >> 16) & 0xFF) / 255.0f, (float)((argb >> 8) & 0xFF) / 255.0f,
		 (float)(argb & 0xFF) / 255.0f, (float)(argb >> 24) / 255.0f);
	gs_effect_set_vec4(color, &value);
}

// Expects the graphics context to be held, as it is inside video_render. Empty rectangles are
// skipped because a sprite without a texture has no size but the one given; a pattern one pixel
// wide has such empty left quadrants.
static void fill_rect(gs_effect_t *solid, gs_eparam_t *color, uint32_t argb, uint32_t x, uint32_t y, uint32_t width,
		      uint32_t height)
{
	if (!width || !height)
		return;
	set_color(color, argb);
	// The sprite is drawn at the origin, so the matrix moves it into place; the pop keeps the
	// offset from adding to the next rectangle's.
	gs_matrix_push();
	gs_matrix_translate3f((float)x, (float)y, 0.0f);
	// The loop begins and ends the passes of the technique and has to run until it returns false.
	// The colour is set before it, as parameters are uploaded when a pass begins.
	while (gs_effect_loop(solid, "Solid"))
		gs_draw_sprite(nullptr, 0, width, height);
	gs_matrix_pop();
}

static const char *pattern_get_name(void *type_data)
{
	(void)type_data;
	return "Headless quadrant pattern";
}

static void *pattern_create(obs_data_t *settings, obs_source_t *source)
{
	(void)source;
	auto *pattern = new pattern_source{};
	pattern->size =
	    pack_size((uint32_t)obs_data_get_int(settings, "width"), (uint32_t)obs_data_get_int(settings, "height"));
	pattern->requested_size = pattern->size.load();
	pattern->animated = obs_data_get_bool(settings, "animated");
	return pattern;
}

static void pattern_destroy(void *data)
{
	auto *pattern = static_cast<pattern_source *>(data);
	// Textures may be freed only inside the graphics context, which a destroy callback has to
	// enter for itself.
	if (pattern->texture) {
		obs_enter_graphics();
		gs_texture_destroy(pattern->texture);
		obs_leave_graphics();
	}
	delete pattern;
}

static uint32_t pattern_get_width(void *data)
{
	return packed_width(static_cast<pattern_source *>(data)->size);
}

static uint32_t pattern_get_height(void *data)
{
	return packed_height(static_cast<pattern_source *>(data)->size);
}

static void pattern_tick(void *data, float seconds)
{
	auto *pattern = static_cast<pattern_source *>(data);
	pattern->seconds += seconds;
	pattern->size = pattern->requested_size.load();
}

static void pattern_render(void *data, gs_effect_t *effect)
{
	(void)effect;
	auto *pattern = static_cast<pattern_source *>(data);
	count_render(pattern);

	// Read once, so that all rectangles of this frame agree even if the size is changed halfway
	// through.
	const uint64_t size = pattern->size;
	const uint32_t w = packed_width(size);
	const uint32_t h = packed_height(size);
	const uint32_t left = w / 2;
	const uint32_t top = h / 2;

	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	// The right and bottom parts take what the halves leave over, so the four cover an odd size
	// without a gap: width 5 is split into 2 and 3.
	fill_rect(solid, color, quadrant_colors[0], 0, 0, left, top);
	fill_rect(solid, color, quadrant_colors[1], left, 0, w - left, top);
	fill_rect(solid, color, quadrant_colors[2], 0, top, left, h - top);
	fill_rect(solid, color, quadrant_colors[3], left, top, w - left, h - top);

	// Below 16 pixels the bar would be 0 wide.
	if (pattern->animated && w >= 16) {
		// A white bar that crosses the picture once every two seconds.
		const uint32_t bar = w / 16;
		// At width 640 the bar is 40 wide and moves 320 pixels a second. The remainder by 600
		// keeps x at 599 or less, so the bar never reaches past the right edge.
		const uint32_t x = (uint32_t)(pattern->seconds * 0.5f * (float)w) % (w - bar);
		fill_rect(solid, color, 0xFFFFFFFF, x, 0, bar, h);
	}
}

// Draws through the effect it is handed, as libobs's image source does. Handed none, it draws
// without shaders, and the GL errors that follow show up in libobs's log.
static void texture_pattern_render(void *data, gs_effect_t *effect)
{
	auto *pattern = static_cast<pattern_source *>(data);
	count_render(pattern);

	// The sprite is stretched to the current size, while the texture keeps the size it was created
	// with.
	const uint64_t size = pattern->size;
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	gs_effect_set_texture(image, pattern->texture);
	gs_draw_sprite(pattern->texture, 0, packed_width(size), packed_height(size));
}

static void counter_pattern_render(void *data, gs_effect_t *effect)
{
	(void)effect;
	auto *pattern = static_cast<pattern_source *>(data);
	// The number includes this drawing. Count 258 is 0x000102, so the column has red 0, green 1
	// and blue 2; it starts again from 0 after 0xFFFFFF.
	const uint64_t count = count_render(pattern);
	const uint64_t size = pattern->size;
	const uint32_t w = packed_width(size);
	const uint32_t h = packed_height(size);

	gs_effect_t *solid = obs_get_base_effect(OBS_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	// The grey goes first, as the counter column is painted over it.
	fill_rect(solid, color, 0xFF808080, 0, 0, w, h);
	// One column, one counter for all rows: drawn in one go, so it changes for all rows at once.
	fill_rect(solid, color, 0xFF000000 | (uint32_t)(count & 0xFFFFFF), 0, 0, w ? 1 : 0, h);
}

static const char *counter_pattern_get_name(void *type_data)
{
	(void)type_data;
	return "Headless counter pattern";
}

static const char *texture_pattern_get_name(void *type_data)
{
	(void)type_data;
	return "Headless texture pattern";
}

// Builds on pattern_create for the record, then fills a texture of the initial size from the same
// formula that readers compare with.
static void *texture_pattern_create(obs_data_t *settings, obs_source_t *source)
{
	auto *pattern = static_cast<pattern_source *>(pattern_create(settings, source));
	const uint32_t w = pattern_get_width(pattern);
	const uint32_t h = pattern_get_height(pattern);

	std::vector<uint32_t> pixels((size_t)w * h);
	for (uint32_t y = 0; y < h; y++) {
		for (uint32_t x = 0; x < w; x++)
			pixels[(size_t)y * w + x] = headless_texture_pattern_pixel(x, y);
	}
	// On a little-endian machine 0xAARRGGBB lies in memory as B, G, R, A, which is what GS_BGRA
	// expects.
	const uint8_t *levels[1] = {reinterpret_cast<const uint8_t *>(pixels.data())};

	obs_enter_graphics();
	pattern->texture = gs_texture_create(w, h, GS_BGRA, 1, levels, 0);
	obs_leave_graphics();

	// A null result leaves libobs no record to destroy, so it is freed here.
	if (!pattern->texture) {
		delete pattern;
		return nullptr;
	}
	return pattern;
}

// The common base: the other two kinds copy it and replace what differs, so a change here reaches
// all three.
static obs_source_info make_pattern_info()
{
	obs_source_info info = {};
	info.id = HEADLESS_PATTERN_ID;
	info.type = OBS_SOURCE_TYPE_INPUT;
	info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
	info.get_name = pattern_get_name;
	info.create = pattern_create;
	info.destroy = pattern_destroy;
	info.get_width = pattern_get_width;
	info.get_height = pattern_get_height;
	info.video_tick = pattern_tick;
	info.video_render = pattern_render;
	return info;
}

static obs_source_info make_texture_pattern_info()
{
	obs_source_info info = make_pattern_info();
	info.id = HEADLESS_TEXTURE_PATTERN_ID;
	info.output_flags = OBS_SOURCE_VIDEO;
	info.get_name = texture_pattern_get_name;
	info.create = texture_pattern_create;
	info.video_render = texture_pattern_render;
	return info;
}

static obs_source_info make_counter_pattern_info()
{
	obs_source_info info = make_pattern_info();
	info.id = HEADLESS_COUNTER_PATTERN_ID;
	info.get_name = counter_pattern_get_name;
	info.video_render = counter_pattern_render;
	return info;
}

// The structs can be locals because libobs copies them while registering.
void headless_register_pattern_sources(void)
{
	const obs_source_info pattern = make_pattern_info();
	const obs_source_info texture_pattern = make_texture_pattern_info();
	const obs_source_info counter_pattern = make_counter_pattern_info();
	obs_register_source(&pattern);
	obs_register_source(&texture_pattern);
	obs_register_source(&counter_pattern);
}

obs_source_t *headless_create_sized(const char *id, const char *name, uint32_t width, uint32_t height, const char *flag,
				    bool value)
{
	obs_data_t *settings = obs_data_create();
	obs_data_set_int(settings, "width", width);
	obs_data_set_int(settings, "height", height);
	obs_data_set_bool(settings, flag, value);
	obs_source_t *source = obs_source_create_private(id, name, settings);
	obs_data_release(settings);
	return source;
}

obs_source_t *headless_create_pattern(const char *name, uint32_t width, uint32_t height, bool animated)
{
	return headless_create_sized(HEADLESS_PATTERN_ID, name, width, height, "animated", animated);
}

obs_source_t *headless_create_texture_pattern(const char *name, uint32_t width, uint32_t height)
{
	return headless_create_sized(HEADLESS_TEXTURE_PATTERN_ID, name, width, height, "animated", false);
}

obs_source_t *headless_create_counter_pattern(const char *name, uint32_t width, uint32_t height)
{
	return headless_create_sized(HEADLESS_COUNTER_PATTERN_ID, name, width, height, "animated", false);
}

void headless_pattern_set_size(obs_source_t *pattern, uint32_t width, uint32_t height)
{
	pattern_of(pattern)->requested_size = pack_size(width, height);
}

uint64_t headless_pattern_renders(obs_source_t *pattern)
{
	return pattern_of(pattern)->renders;
}

int headless_pattern_render_thread(obs_source_t *pattern)
{
	return pattern_of(pattern)->render_thread;
}

bool headless_wait_count(uint64_t (*count)(obs_source_t *), obs_source_t *source, uint64_t more, int timeout_ms)
{
	const uint64_t target = count(source) + more;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (count(source) < target) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

bool headless_wait_renders(obs_source_t *pattern, uint64_t more, int timeout_ms)
{
	return headless_wait_count(headless_pattern_renders, pattern, more, timeout_ms);
}
