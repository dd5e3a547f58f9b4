#include "obs-double.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace obs_double {
namespace {

// A window of calls to refuse. The seen counter advances on each call of that name after the
// request, inside the window or not.
struct failure {
	unsigned from;
	unsigned count;
	unsigned seen;
};

// The size is kept because a map has to build its pixels from it; the flag lets an unmap without a
// map be noticed.
struct stage_info {
	uint32_t width;
	uint32_t height;
	bool mapped;
};

struct state {
	scene_setup scene;
	std::vector<call> calls;
	std::vector<log_line> logs;
	std::map<std::string, failure> failures;
	std::map<void *, size_t> allocations;
	std::map<void *, gs_color_format> texrenders;
	// The spaces that texrenders begun and not yet ended took over from.
	std::vector<enum gs_color_space> space_stack;
	std::map<void *, stage_info> stagesurfaces;
	std::vector<std::string> misuse;
	std::vector<uint8_t> mapped;
	unsigned maps = 0;
	int graphics_depth = 0;
	bool effect_looped = false;
	void (*observer)(const char *name) = nullptr;
	const struct obs_source_info *info = nullptr;
	size_t info_size = 0;
	int registrations = 0;
};

// A local static is built on first use, so static objects of other files may call in early. It
// takes no lock itself; the fakes hold guard() around it.
state &st()
{
	static state s;
	return s;
}

char filter_token, other_token, target_token, parent_token;
char handed_effect_token, default_effect_token, image_param_token, texture_token, properties_token;
// The float texture of an HDR target's texrender, and the default effect's "multiplier".
char hdr_texture_token, multiplier_param_token;

// The lifecycle tests create and destroy instances from several threads at once.
std::recursive_mutex &guard()
{
	// Recursive, so that a thread already inside a fake can enter another one without blocking
	// itself.
	static std::recursive_mutex m;
	return m;
}

// Kept apart from the double's state, whose lock the actions must not hold.
std::mutex hooks_guard;
std::map<std::string, std::function<void()>> hooks;

// Takes the action out of the map and drops the lock before running it. The action can therefore
// call before_next again, and calling the same fake from inside it doesn't start it a second time.
void run_hook(const char *name)
{
	std::function<void()> action;
	{
		std::lock_guard<std::mutex> lock(hooks_guard);
		auto it = hooks.find(name);
		if (it == hooks.end())
			return;
		action = std::move(it->second);
		hooks.erase(it);
	}
	action();
}

// Every fake starts here: the call is recorded, and the double's state stays locked for as long
// as the fake holds what this returns.
[[nodiscard]] std::unique_lock<std::recursive_mutex> record(const char *name, const char *fmt = nullptr, ...)
{
	run_hook(name);
	std::unique_lock<std::recursive_mutex> held(guard());
	char args[256] = "";
	if (fmt) {
		va_list va;
		va_start(va, fmt);
		vsnprintf(args, sizeof(args), fmt, va);
		va_end(va);
	}
	st().calls.push_back({name, args, st().graphics_depth > 0});
	if (st().observer)
		st().observer(name);
	return held;
}

// Counts the call as well as judging it, so a fake must ask exactly once per call. After
// fail("bmalloc", 1, 2), call 0 passes, calls 1 and 2 fail and call 3 passes.
bool failing(const char *name)
{
	auto it = st().failures.find(name);
	if (it == st().failures.end())
		return false;
	failure &f = it->second;
	const unsigned n = f.seen++;
	// Subtracting avoids overflow: with from 1 and the default count of UINT_MAX, from + count
	// would wrap to 0 and nothing would fail.
	return n >= f.from && n - f.from < f.count;
}

// Only records; the caller decides whether it can go on with the object. The caller must hold the
// double's lock.
void note_misuse(const char *name, const void *object)
{
	char text[128];
	snprintf(text, sizeof(text), "%s(%p)", name, object);
	st().misuse.push_back(text);
}

} // namespace

// One action is kept per name, so a second request before the call replaces the first.
void before_next(const char *name, std::function<void()> action)
{
	std::lock_guard<std::mutex> lock(hooks_guard);
	hooks[name] = std::move(action);
}

void reset()
{
	{
		std::lock_guard<std::mutex> lock(hooks_guard);
		hooks.clear();
	}
	state &s = st();
	s.scene = {reinterpret_cast<obs_source_t *>(&parent_token),
		   reinterpret_cast<obs_source_t *>(&parent_token),
		   64,
		   32,
		   OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB,
		   0,
		   true,
		   GS_CS_SRGB,
		   GS_CS_SRGB,
		   1000,
		   true,
		   false};
	s.calls.clear();
	s.logs.clear();
	s.failures.clear();
	s.misuse.clear();
	s.maps = 0;
	s.space_stack.clear();
	s.graphics_depth = 0;
	s.effect_looped = false;
	s.info = nullptr;
	s.info_size = 0;
	s.registrations = 0;
	// Allocations and GPU objects are kept: a test checks their balance across its own steps.
}

// Hands out the live scene: a test edits fields in place and the next fake call sees the change.
scene_setup &scene()
{
	return st().scene;
}

obs_source_t *filter_source()
{
	return reinterpret_cast<obs_source_t *>(&filter_token);
}

// Differs from the filter and from the default target, so fakes record it as "other" and report no
// size or flags for it.
obs_source_t *other_source()
{
	return reinterpret_cast<obs_source_t *>(&other_token);
}

// Has an address of its own, so recorded arguments show whether drawing used this effect or the
// default one.
gs_effect_t *handed_effect()
{
	return reinterpret_cast<gs_effect_t *>(&handed_effect_token);
}

gs_effect_t *default_effect()
{
	return reinterpret_cast<gs_effect_t *>(&default_effect_token);
}

void next_video_frame()
{
	std::lock_guard<std::recursive_mutex> lock(guard());
	st().scene.frame_time += 33333333;
}

// Replaces an earlier request for the name and restarts its count. It has an effect only in fakes
// that pass this exact name to failing.
void fail(const char *name, unsigned from, unsigned count)
{
	st().failures[name] = {from, count, 0};
}

void set_call_observer(void (*observer)(const char *name))
{
	std::lock_guard<std::recursive_mutex> lock(guard());
	st().observer = observer;
}

// Refers to the live list, which later fake calls extend and may move; copy it to compare before
// and after.
const std::vector<call> &calls()
{
	return st().calls;
}

std::vector<std::string> call_names()
{
	std::vector<std::string> names;
	for (const call &c : st().calls)
		names.push_back(c.name);
	return names;
}

size_t count(const char *name)
{
	size_t n = 0;
	for (const call &c : st().calls)
		n += c.name == name;
	return n;
}

// Misuse notes stay, and failure windows keep their position, so a window may still be half used
// after this.
void clear_records()
{
	st().calls.clear();
	st().logs.clear();
}

const std::vector<log_line> &logs()
{
	return st().logs;
}

// Counts blocks, not bytes. Since reset keeps them, compare with a value taken at the start of the
// test.
long live_allocations()
{
	return (long)st().allocations.size();
}

long live_gpu_objects()
{
	return (long)(st().texrenders.size() + st().stagesurfaces.size());
}

const std::vector<std::string> &misuse()
{
	return st().misuse;
}

// Wraps modulo 256. Channel 3 of pixel (2, 1) in map 0 is 8 + 3 + 29 + 0 + 1 = 41, and in map 1 it
// is 94, so a frame left over from the previous map shows up.
uint8_t pattern_byte(uint32_t x, uint32_t y, uint32_t c, unsigned map_index)
{
	return (uint8_t)(x * 4 + c + y * 29 + map_index * 53 + 1);
}

// Also the index the next map will use; the latest map's index is one less.
unsigned successful_maps()
{
	return st().maps;
}

// The very pointer that was registered, not a copy; null before registration.
const struct obs_source_info *registered_info()
{
	return st().info;
}

size_t registered_size()
{
	return st().info_size;
}

int registrations()
{
	return st().registrations;
}

} // namespace obs_double

using namespace obs_double;

// ---- logging and memory ----

void blog(int log_level, const char *format, ...)
{
	// Locks directly instead of going through record, so log lines neither appear among the calls
	// nor trigger a hook.
	std::lock_guard<std::recursive_mutex> lock(guard());
	char text[1024];
	va_list va;
	va_start(va, format);
	vsnprintf(text, sizeof(text), format, va);
	va_end(va);
	st().logs.push_back({log_level, text});
}

void *bmalloc(size_t size)
{
	const auto held = record("bmalloc", "%zu", size);
	if (failing("bmalloc"))
		return nullptr;
	// malloc(0) may return null, which a caller would take for a failed allocation.
	void *p = malloc(size ? size : 1);
	st().allocations[p] = size;
	return p;
}

void *brealloc(void *ptr, size_t size)
{
	const auto held = record("brealloc", "%zu", size);
	// A refused call leaves the old block valid and still tracked, as a failing realloc would.
	if (failing("brealloc"))
		return nullptr;
	if (ptr && !st().allocations.count(ptr))
		note_misuse("brealloc", ptr);
	void *p = realloc(ptr, size ? size : 1);
	// Erase before insert: realloc may return the same address, and the other order would delete
	// the new entry.
	st().allocations.erase(ptr);
	st().allocations[p] = size;
	return p;
}

void bfree(void *ptr)
{
	const auto held = record("bfree");
	// Freeing null is allowed and still recorded as a call.
	if (!ptr)
		return;
	if (!st().allocations.erase(ptr))
		note_misuse("bfree", ptr);
	free(ptr);
}

// ---- module registration ----

void obs_register_source_s(const struct obs_source_info *info, size_t size)
{
	const auto held = record("obs_register_source_s", "%zu", size);
	st().info = info;
	st().info_size = size;
	st().registrations++;
}

// ---- sources and filters ----

obs_source_t *obs_filter_get_target(const obs_source_t *filter)
{
	const auto held = record("obs_filter_get_target", "%s", filter == filter_source() ? "filter" : "other");
	return failing("obs_filter_get_target") ? nullptr : st().scene.target;
}

obs_source_t *obs_filter_get_parent(const obs_source_t *filter)
{
	const auto held = record("obs_filter_get_parent", "%s", filter == filter_source() ? "filter" : "other");
	return failing("obs_filter_get_parent") ? nullptr : st().scene.filter_parent;
}

uint32_t obs_source_get_output_flags(const obs_source_t *source)
{
	const auto held = record("obs_source_get_output_flags");
	// A source other than the current target has no flags, just as it has no width or height
	// below.
	return source == st().scene.target ? st().scene.output_flags : 0;
}

uint32_t obs_source_get_width(obs_source_t *source)
{
	const auto held = record("obs_source_get_width");
	return source == st().scene.target ? st().scene.width : 0;
}

uint32_t obs_source_get_height(obs_source_t *source)
{
	const auto held = record("obs_source_get_height");
	return source == st().scene.target ? st().scene.height : 0;
}

void obs_source_video_render(obs_source_t *source)
{
	const auto held = record("obs_source_video_render", "%s", source == st().scene.target ? "target" : "other");
}

void obs_source_default_render(obs_source_t *source)
{
	const auto held = record("obs_source_default_render", "%s", source == st().scene.target ? "target" : "other");
}

void obs_source_skip_video_filter(obs_source_t *filter)
{
	const auto held = record("obs_source_skip_video_filter", "%s", filter == filter_source() ? "filter" : "other");
}

gs_effect_t *obs_get_base_effect(enum obs_base_effect effect)
{
	const auto held = record("obs_get_base_effect", "%d", (int)effect);
	// The same effect comes back whichever one is asked for; the request shows only in the
	// recorded arguments.
	return failing("obs_get_base_effect") ? nullptr : default_effect();
}

void obs_enter_graphics(void)
{
	const auto held = record("obs_enter_graphics");
	st().graphics_depth++;
}

void obs_leave_graphics(void)
{
	const auto held = record("obs_leave_graphics");
	// An unmatched leave is noted and the depth stays at 0, so later calls aren't recorded with a
	// negative depth.
	if (st().graphics_depth == 0)
		note_misuse("obs_leave_graphics", nullptr);
	else
		st().graphics_depth--;
}

// ---- properties (the panel's own tests use the real libobs) ----

obs_properties_t *obs_properties_create(void)
{
	const auto held = record("obs_properties_create");
	return reinterpret_cast<obs_properties_t *>(&properties_token);
}

obs_property_t *obs_properties_add_text(obs_properties_t *, const char *name, const char *, enum obs_text_type)
{
	const auto held = record("obs_properties_add_text", "%s", name);
	return nullptr;
}

obs_property_t *obs_properties_add_button(obs_properties_t *, const char *name, const char *, obs_property_clicked_t)
{
	const auto held = record("obs_properties_add_button", "%s", name);
	return nullptr;
}

// ---- graphics ----

gs_texrender_t *gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat)
{
	const auto held = record("gs_texrender_create", "%d %d", (int)format, (int)zsformat);
	if (failing("gs_texrender_create"))
		return nullptr;
	void *object = malloc(1);
	st().texrenders[object] = format;
	return static_cast<gs_texrender_t *>(object);
}

void gs_texrender_destroy(gs_texrender_t *texrender)
{
	const auto held = record("gs_texrender_destroy");
	if (!texrender)
		return;
	// An unknown or already destroyed object is noted and not freed, which avoids a double free in
	// the test itself.
	if (!st().texrenders.erase(texrender)) {
		note_misuse("gs_texrender_destroy", texrender);
		return;
	}
	free(texrender);
}

// Called by fakes that hold the double's lock already.
static void check_texrender(const char *name, const gs_texrender_t *texrender)
{
	if (!st().texrenders.count(const_cast<gs_texrender_t *>(texrender)))
		note_misuse(name, texrender);
}

void gs_texrender_reset(gs_texrender_t *texrender)
{
	const auto held = record("gs_texrender_reset");
	check_texrender("gs_texrender_reset", texrender);
}

bool gs_texrender_begin_with_color_space(gs_texrender_t *texrender, uint32_t cx, uint32_t cy, enum gs_color_space space)
{
	const auto held = record("gs_texrender_begin_with_color_space", "%u %u %d", cx, cy, (int)space);
	check_texrender("gs_texrender_begin_with_color_space", texrender);
	if (failing("gs_texrender_begin_with_color_space"))
		return false;
	st().space_stack.push_back(st().scene.current_space);
	st().scene.current_space = space;
	return true;
}

enum gs_color_format gs_texrender_get_format(const gs_texrender_t *texrender)
{
	const auto held = record("gs_texrender_get_format");
	auto it = st().texrenders.find(const_cast<gs_texrender_t *>(texrender));
	if (it == st().texrenders.end()) {
		note_misuse("gs_texrender_get_format", texrender);
		return GS_UNKNOWN;
	}
	return it->second;
}

void gs_texrender_end(gs_texrender_t *texrender)
{
	const auto held = record("gs_texrender_end");
	check_texrender("gs_texrender_end", texrender);
	if (st().space_stack.empty()) {
		note_misuse("gs_texrender_end", texrender);
		return;
	}
	st().scene.current_space = st().space_stack.back();
	st().space_stack.pop_back();
}

gs_texture_t *gs_texrender_get_texture(const gs_texrender_t *texrender)
{
	const auto held = record("gs_texrender_get_texture");
	auto it = st().texrenders.find(const_cast<gs_texrender_t *>(texrender));
	if (it == st().texrenders.end()) {
		note_misuse("gs_texrender_get_texture", texrender);
		return nullptr;
	}
	return reinterpret_cast<gs_texture_t *>(it->second == GS_BGRA ? &texture_token : &hdr_texture_token);
}

gs_stagesurf_t *gs_stagesurface_create(uint32_t width, uint32_t height, enum gs_color_format color_format)
{
	const auto held = record("gs_stagesurface_create", "%u %u %d", width, height, (int)color_format);
	if (failing("gs_stagesurface_create"))
		return nullptr;
	void *object = malloc(1);
	st().stagesurfaces[object] = {width, height, false};
	return static_cast<gs_stagesurf_t *>(object);
}

void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	const auto held = record("gs_stagesurface_destroy");
	if (!stagesurf)
		return;
	if (!st().stagesurfaces.erase(stagesurf)) {
		note_misuse("gs_stagesurface_destroy", stagesurf);
		return;
	}
	free(stagesurf);
}

void gs_stage_texture(gs_stagesurf_t *dst, gs_texture_t *src)
{
	const auto held = record("gs_stage_texture");
	if (!st().stagesurfaces.count(dst) || src != reinterpret_cast<gs_texture_t *>(&texture_token))
		note_misuse("gs_stage_texture", dst);
}

bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)
{
	const auto held = record("gs_stagesurface_map");
	auto it = st().stagesurfaces.find(stagesurf);
	// Checked before failing, so a call with an unknown surface doesn't use up a place in a
	// failure window.
	if (it == st().stagesurfaces.end()) {
		note_misuse("gs_stagesurface_map", stagesurf);
		return false;
	}
	if (failing("gs_stagesurface_map"))
		return false;

	const stage_info &surface = it->second;
	// A line size set by the test must be at least width * 4, or rows would overlap. With width 64
	// and line size 300, each row ends in 44 padding bytes.
	const uint32_t line = st().scene.linesize ? st().scene.linesize : surface.width * 4;
	std::vector<uint8_t> &bytes = st().mapped;
	bytes.assign((size_t)line * surface.height, 0xEE);
	for (uint32_t y = 0; y < surface.height; y++)
		for (uint32_t x = 0; x < surface.width; x++)
			for (uint32_t c = 0; c < 4; c++)
				bytes[(size_t)y * line + x * 4 + c] = pattern_byte(x, y, c, st().maps);
	// Raised after the fill, so the first map's bytes use index 0.
	st().maps++;
	it->second.mapped = true;
	*data = bytes.data();
	*linesize = line;
	return true;
}

void gs_stagesurface_unmap(gs_stagesurf_t *stagesurf)
{
	const auto held = record("gs_stagesurface_unmap");
	auto it = st().stagesurfaces.find(stagesurf);
	// Unmapping twice, or without a successful map, counts as misuse just like an unknown surface.
	if (it == st().stagesurfaces.end() || !it->second.mapped) {
		note_misuse("gs_stagesurface_unmap", stagesurf);
		return;
	}
	it->second.mapped = false;
	// Whatever the plug-in kept of the mapping is garbage from here on.
	std::fill(st().mapped.begin(), st().mapped.end(), 0xDD);
}

void gs_ortho(float left, float right, float top, float bottom, float znear, float zfar)
{
	// %g drops trailing zeros, so 64.0f is recorded as "64".
	const auto held = record("gs_ortho", "%g %g %g %g %g %g", left, right, top, bottom, znear, zfar);
}

void gs_blend_state_push(void)
{
	const auto held = record("gs_blend_state_push");
}

void gs_blend_state_pop(void)
{
	const auto held = record("gs_blend_state_pop");
}

void gs_blend_function(enum gs_blend_type src, enum gs_blend_type dest)
{
	const auto held = record("gs_blend_function", "%d %d", (int)src, (int)dest);
}

void gs_blend_function_separate(enum gs_blend_type src_c, enum gs_blend_type dest_c, enum gs_blend_type src_a,
				enum gs_blend_type dest_a)
{
	const auto held =
	    record("gs_blend_function_separate", "%d %d %d %d", (int)src_c, (int)dest_c, (int)src_a, (int)dest_a);
}

void gs_clear(uint32_t clear_flags, const struct vec4 *color, float depth, uint8_t stencil)
{
	const auto held = record("gs_clear", "%u %g %g %g %g %g %u", clear_flags, color->x, color->y, color->z,
				 color->w, depth, (unsigned)stencil);
}

void gs_enable_framebuffer_srgb(bool enable)
{
	const auto held = record("gs_enable_framebuffer_srgb", "%d", (int)enable);
	st().scene.framebuffer_srgb = enable;
}

bool gs_framebuffer_srgb_enabled(void)
{
	const auto held = record("gs_framebuffer_srgb_enabled");
	return st().scene.framebuffer_srgb;
}

enum gs_color_space gs_get_color_space(void)
{
	const auto held = record("gs_get_color_space");
	return st().scene.current_space;
}

enum gs_color_space obs_source_get_color_space(obs_source_t *source, size_t count,
					       const enum gs_color_space *preferred_spaces)
{
	(void)preferred_spaces;
	const auto held =
	    record("obs_source_get_color_space", "%s %zu", source == st().scene.target ? "target" : "?", count);
	return st().scene.target_space;
}

float obs_get_video_sdr_white_level(void)
{
	const auto held = record("obs_get_video_sdr_white_level");
	return 300.0f;
}

uint64_t obs_get_video_frame_time(void)
{
	const auto held = record("obs_get_video_frame_time");
	if (st().scene.frame_time_advances)
		st().scene.frame_time += 33333333;
	return st().scene.frame_time;
}

gs_eparam_t *gs_effect_get_param_by_name(const gs_effect_t *effect, const char *name)
{
	const auto held =
	    record("gs_effect_get_param_by_name", "%s %s", effect == handed_effect() ? "handed" : "default", name);
	if (effect == default_effect() && strcmp(name, "multiplier") == 0)
		return reinterpret_cast<gs_eparam_t *>(&multiplier_param_token);
	if (!st().scene.effect_has_image || strcmp(name, "image") != 0)
		return nullptr;
	return reinterpret_cast<gs_eparam_t *>(&image_param_token);
}

static const char *texture_name(const gs_texture_t *texture)
{
	if (texture == reinterpret_cast<const gs_texture_t *>(&texture_token))
		return "texture";
	if (texture == reinterpret_cast<const gs_texture_t *>(&hdr_texture_token))
		return "hdr-texture";
	return "?";
}

void gs_effect_set_texture_srgb(gs_eparam_t *param, gs_texture_t *val)
{
	const auto held =
	    record("gs_effect_set_texture_srgb", "%s %s",
		   param == reinterpret_cast<gs_eparam_t *>(&image_param_token) ? "image" : "?", texture_name(val));
}

void gs_effect_set_float(gs_eparam_t *param, float val)
{
	const auto held =
	    record("gs_effect_set_float", "%s %g",
		   param == reinterpret_cast<gs_eparam_t *>(&multiplier_param_token) ? "multiplier" : "?", val);
}

void gs_effect_set_texture(gs_eparam_t *param, gs_texture_t *val)
{
	const auto held = record("gs_effect_set_texture", "%s %s",
				 param == reinterpret_cast<gs_eparam_t *>(&image_param_token) ? "image" : "?",
				 val == reinterpret_cast<gs_texture_t *>(&texture_token) ? "texture" : "?");
}

bool gs_effect_loop(gs_effect_t *effect, const char *name)
{
	const auto held = record("gs_effect_loop", "%s %s", effect == handed_effect() ? "handed" : "default", name);
	// One pass per technique, as the default effect's "Draw" has.
	st().effect_looped = !st().effect_looped;
	// Returns true, then false, so a while loop around it runs its body once. The flag is shared
	// by all effects, so loops can't nest, and one left early makes the next loop end at once.
	return st().effect_looped;
}

void gs_draw_sprite(gs_texture_t *tex, uint32_t flip, uint32_t width, uint32_t height)
{
	const auto held = record("gs_draw_sprite", "%s %u %u %u", texture_name(tex), flip, width, height);
}
