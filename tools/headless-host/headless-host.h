#pragma once

// libobs 29 without a screen: an in-process Wayland display, Mesa's software rasteriser behind
// the OpenGL renderer, the built plug-in loaded on its own, and a few test pattern sources.
// Shared by the end-to-end test and the demo host.

#include "host-scene.h"
#include "in-process-wayland.h"

#include <obs.h>

#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

struct headless_log_line {
	int level;
	std::string text;
};

struct headless_host_config {
	const char *plugin_path;
	uint32_t canvas_width;
	uint32_t canvas_height;
	// Copy every libobs log line to stderr as well.
	bool echo_log;
	// The canvas's format, colour space and range; left zero, BGRA in full-range Rec. 709. A
	// Rec. 2100 space makes an HDR canvas, rendered in 16-bit floats.
	enum video_format format;
	enum video_colorspace colorspace;
	enum video_range_type range;
};

struct headless_host {
	in_process_wayland wayland;
	obs_module_t *plugin;
	bool obs_started;
	bool echo_log;
	std::mutex log_mutex;
	std::vector<headless_log_line> log;
};

// Starts libobs with video at 30 fps on the given canvas, loads the plug-in and registers the
// pattern sources. On false, everything that was started has been stopped again.
bool headless_host_start(headless_host *host, const headless_host_config *config);
// Shuts libobs down and the display after it. Returns the number of blocks that libobs's
// allocator still holds: 0 after a clean run.
long headless_host_stop(headless_host *host);

// Log lines are numbered from the start; a mark is the number of lines logged so far.
size_t headless_log_mark(headless_host *host);
std::vector<headless_log_line> headless_log_since(headless_host *host, size_t mark);
bool headless_log_contains(headless_host *host, size_t mark, int level, const char *text);
