#include "headless-host.h"
#include "blend-sources.h"
#include "pattern-sources.h"

#include <obs-nix-platform.h>
#include <util/base.h>
#include <util/bmem.h>

#include <libgen.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void capture_log(int level, const char *format, va_list args, void *param)
{
	auto *host = static_cast<headless_host *>(param);

	char text[4096];
	// Longer messages are cut to 4095 characters.
	vsnprintf(text, sizeof(text), format, args);

	if (host->echo_log)
		fprintf(stderr, "[obs %d] %s\n", level, text);

	// Messages can come from libobs's own threads while the caller reads the log.
	std::lock_guard<std::mutex> lock(host->log_mutex);
	host->log.push_back({level, text});
}

static bool start_video(const headless_host_config *config)
{
	const uint32_t canvas_width = config->canvas_width;
	const uint32_t canvas_height = config->canvas_height;
	obs_video_info video = {};
	video.graphics_module = "libobs-opengl";
	video.fps_num = 30;
	video.fps_den = 1;
	video.base_width = canvas_width;
	video.base_height = canvas_height;
	video.output_width = canvas_width;
	video.output_height = canvas_height;
	video.output_format = config->format != VIDEO_FORMAT_NONE ? config->format : VIDEO_FORMAT_BGRA;
	video.adapter = 0;
	video.gpu_conversion = false;
	video.colorspace = config->colorspace != VIDEO_CS_DEFAULT ? config->colorspace : VIDEO_CS_709;
	video.range = config->range != VIDEO_RANGE_DEFAULT ? config->range : VIDEO_RANGE_FULL;
	video.scale_type = OBS_SCALE_DISABLE;

	const int result = obs_reset_video(&video);
	if (result != OBS_VIDEO_SUCCESS) {
		fprintf(stderr, "headless host: obs_reset_video failed with %d\n", result);
		return false;
	}
	return true;
}

static bool load_plugin(headless_host *host, const char *plugin_path)
{
	// The plug-in ships no data files; its own folder stands in for the data path.
	std::string folder = plugin_path;
	// dirname may write into its argument, hence the copy: "/a/b/x.so" gives "/a/b".
	folder = dirname(folder.data());

	const int opened = obs_open_module(&host->plugin, plugin_path, folder.c_str());
	if (opened != MODULE_SUCCESS) {
		fprintf(stderr, "headless host: obs_open_module(%s) failed with %d\n", plugin_path, opened);
		return false;
	}
	if (!obs_init_module(host->plugin)) {
		fprintf(stderr, "headless host: obs_init_module(%s) failed\n", plugin_path);
		return false;
	}
	return true;
}

bool headless_host_start(headless_host *host, const headless_host_config *config)
{
	host->echo_log = config->echo_log;
	base_set_log_handler(capture_log, host);

	// Mesa's llvmpipe: no GPU or driver of the machine takes part.
	setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

	if (!in_process_wayland_start(&host->wayland)) {
		base_set_log_handler(nullptr, nullptr);
		return false;
	}

	obs_set_nix_platform(OBS_NIX_PLATFORM_WAYLAND);
	obs_set_nix_platform_display(host->wayland.client);

	if (!obs_startup("en-US", nullptr, nullptr)) {
		fprintf(stderr, "headless host: obs_startup failed\n");
		headless_host_stop(host);
		return false;
	}
	host->obs_started = true;

	// Never obs_load_all_modules: it would pick up whatever plug-ins the system has, Qt ones
	// included, and those abort without a Qt application.
	if (!start_video(config) || !load_plugin(host, config->plugin_path)) {
		headless_host_stop(host);
		return false;
	}

	headless_register_pattern_sources();
	headless_register_blend_sources();
	return true;
}

long headless_host_stop(headless_host *host)
{
	if (host->obs_started) {
		// Channel 0 holds a reference to its source. It is dropped first, then the deferred
		// destruction is waited for, so that what was released is gone before the shutdown.
		obs_set_output_source(0, nullptr);
		obs_wait_for_destroy_queue();
		obs_shutdown();
		host->obs_started = false;
		host->plugin = nullptr;
	}
	// The graphics subsystem talks to the display until obs_shutdown is through.
	in_process_wayland_stop(&host->wayland);

	// Counted only after the shutdown, when blocks still allocated through bmem count as leaked.
	const long leaked = bnum_allocs();
	// The handler was given a pointer to `host`, so it must be gone before the host is.
	base_set_log_handler(nullptr, nullptr);
	return leaked;
}

size_t headless_log_mark(headless_host *host)
{
	std::lock_guard<std::mutex> lock(host->log_mutex);
	return host->log.size();
}

std::vector<headless_log_line> headless_log_since(headless_host *host, size_t mark)
{
	std::lock_guard<std::mutex> lock(host->log_mutex);
	// A mark is a line count: with 5 lines logged, mark 3 gives the last two and mark 5 none.
	if (mark >= host->log.size())
		return {};
	return std::vector<headless_log_line>(host->log.begin() + (ptrdiff_t)mark, host->log.end());
}

bool headless_log_contains(headless_host *host, size_t mark, int level, const char *text)
{
	for (const headless_log_line &line : headless_log_since(host, mark)) {
		// The whole line has to be equal to `text`; a part of it does not count.
		if (line.level == level && line.text == text)
			return true;
	}
	return false;
}
