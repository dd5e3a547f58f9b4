#pragma once

// A stand-in for the libobs calls the plug-in makes, linked in place of libobs. It records every
// call (with its arguments and whether it ran inside the graphics context), captures log lines,
// counts allocations and GPU objects, and makes any call fail on demand.

#include <obs-module.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace obs_double {

struct call {
	std::string name;
	std::string args;
	bool in_graphics;
};

struct log_line {
	int level;
	std::string text;
	bool operator==(const log_line &) const = default;
};

// What the fake host reports about the filter's surroundings.
struct scene_setup {
	obs_source_t *filter_parent; // obs_filter_get_parent
	obs_source_t *target;        // obs_filter_get_target; null means no target
	uint32_t width;              // of the target
	uint32_t height;
	uint32_t output_flags; // of the target
	uint32_t linesize;     // line size the staging surface maps with; 0 means width * 4
	bool effect_has_image; // whether effects have an "image" parameter
	// What obs_source_get_color_space answers for the target, and gs_get_color_space for the
	// surface being drawn.
	enum gs_color_space target_space;
	enum gs_color_space current_space;
	// obs_get_video_frame_time: with `frame_time_advances`, every call is a new video frame;
	// without it, every call is the same one, as for the draws of one frame.
	uint64_t frame_time;
	bool frame_time_advances;
	// The framebuffer's sRGB state, as gs_enable_framebuffer_srgb leaves it.
	bool framebuffer_srgb;
};

// Forgets calls, logs, failures and registrations, and sets up a default scene: a 64 x 32
// custom-draw, sRGB-aware target that is the filter's parent.
void reset();
scene_setup &scene();

// Fakes handed to the plug-in as host objects.
obs_source_t *filter_source();
obs_source_t *other_source();
gs_effect_t *handed_effect();
gs_effect_t *default_effect();
// Makes the next calls of obs_get_video_frame_time answer one new video frame.
void next_video_frame();

// Makes calls of `name` fail (return null or false), counting calls of that name from 0 after
// this request: calls numbered [from, from + count) fail.
void fail(const char *name, unsigned from = 0, unsigned count = UINT_MAX);

// Called with the name of every call as it is recorded, from the calling thread; null stops it.
// Lets a test look at the plug-in's own state at the moment of a given call.
void set_call_observer(void (*observer)(const char *name));

// Runs `action` once, on the calling thread, when `name` is next called: before that call is
// recorded and outside the double's lock, so that the action may wait for other threads that
// call into the double themselves. Forgotten by reset.
void before_next(const char *name, std::function<void()> action);

const std::vector<call> &calls();
std::vector<std::string> call_names();
size_t count(const char *name);
// Drops the recorded calls and logs but keeps scene, failures and objects.
void clear_records();

const std::vector<log_line> &logs();

// Live host allocations and GPU objects (texture renderers and staging surfaces).
long live_allocations();
long live_gpu_objects();
// Calls that misused a GPU object: destroyed twice, unknown, or used after destruction.
const std::vector<std::string> &misuse();

// The byte the fake staging surface maps for channel c (0..3) of pixel (x, y) in the map
// numbered `map_index` (0 for the first successful map after reset). Padding bytes beyond
// width * 4 in a line are 0xEE.
uint8_t pattern_byte(uint32_t x, uint32_t y, uint32_t c, unsigned map_index);
unsigned successful_maps();

const struct obs_source_info *registered_info();
size_t registered_size();
int registrations();

} // namespace obs_double
