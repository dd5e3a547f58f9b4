#pragma once

// libobs for Windows without a screen of its own: the real obs.dll, started with the OpenGL or
// the Direct3D 11 back end, modules found by libobs's own discovery from the folder layout OBS
// ships in (bin\64bit beside ..\..\obs-plugins\64bit and ..\..\data\libobs), and the test sources
// of test-sources.h. Run from bin\64bit, under Wine on an X server (xvfb-run). What it does with
// libobs once it runs (filters, showing, removing, reading the canvas) it shares with the Linux
// host: host-scene.h.

#include "host-scene.h"

#include <obs.h>

#include <mutex>
#include <stdint.h>
#include <string>
#include <vector>

struct windows_log_line {
	int level;
	std::string text;
};

struct windows_host_config {
	// "libobs-opengl.dll" or "libobs-d3d11.dll"
	const char *graphics_module;
	uint32_t canvas_width;
	uint32_t canvas_height;
	// Keep libobs's log lines to the host instead of copying every one to stderr as well.
	bool quiet;
};

struct windows_host {
	bool obs_started;
	bool quiet;
	std::mutex log_mutex;
	std::vector<windows_log_line> log;
	// The modules libobs's discovery loaded, by file name.
	std::vector<std::string> modules;
	size_t modules_failed;
};

// Starts libobs with video at 30 fps on the canvas, loads every module of ..\..\obs-plugins\64bit
// and registers the test sources. On false, what was started has been stopped again.
bool windows_host_start(windows_host *host, const windows_host_config *config);
// Shuts libobs down. Returns the number of blocks libobs's allocator still holds: 0 after a clean run.
long windows_host_stop(windows_host *host);

size_t windows_log_mark(windows_host *host);
std::vector<windows_log_line> windows_log_since(windows_host *host, size_t mark);
bool windows_log_contains(windows_host *host, size_t mark, int level, const char *text);

// Keeps libobs's render thread out while it lives: what the last frame rendered holds still.
struct windows_render_pause {
	windows_render_pause() { obs_enter_graphics(); }
	~windows_render_pause() { obs_leave_graphics(); }
	windows_render_pause(const windows_render_pause &) = delete;
	windows_render_pause &operator=(const windows_render_pause &) = delete;
};

// The line size that a staging surface of the given size maps with in this back end.
uint32_t windows_staging_linesize(uint32_t width, uint32_t height);
