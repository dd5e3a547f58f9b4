#include "windows-host.h"

#include "test-sources.h"

#include <util/base.h>
#include <graphics/vec4.h>
#include <util/bmem.h>

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

static windows_host *logging_host;

static void log_handler(int level, const char *format, va_list args, void *param)
{
	(void)param;
	char text[4096];
	vsnprintf(text, sizeof(text), format, args);
	// Everything goes to stderr too unless asked otherwise: a failing run's log is what tells why.
	if (!logging_host || !logging_host->quiet)
		fprintf(stderr, "[obs %d] %s\n", level, text);
	if (logging_host) {
		std::lock_guard<std::mutex> lock(logging_host->log_mutex);
		logging_host->log.push_back({level, text});
	}
}

static void note_module(void *param, obs_module_t *module)
{
	static_cast<windows_host *>(param)->modules.push_back(obs_get_module_file_name(module));
}

bool windows_host_start(windows_host *host, const windows_host_config *config)
{
	host->quiet = config->quiet;
	logging_host = host;
	base_set_log_handler(log_handler, nullptr);
	if (!obs_startup("en-US", nullptr, nullptr)) {
		fprintf(stderr, "windows-host: obs_startup failed\n");
		return false;
	}
	host->obs_started = true;

	obs_video_info ovi = {};
	ovi.graphics_module = config->graphics_module;
	ovi.fps_num = 30;
	ovi.fps_den = 1;
	ovi.base_width = ovi.output_width = config->canvas_width;
	ovi.base_height = ovi.output_height = config->canvas_height;
	ovi.output_format = VIDEO_FORMAT_BGRA;
	ovi.colorspace = VIDEO_CS_709;
	ovi.range = VIDEO_RANGE_FULL;
	ovi.scale_type = OBS_SCALE_DISABLE;
	const int reset = obs_reset_video(&ovi);
	if (reset != OBS_VIDEO_SUCCESS) {
		fprintf(stderr, "windows-host: obs_reset_video(%s) failed: %d\n", config->graphics_module, reset);
		windows_host_stop(host);
		return false;
	}

	windows_register_test_sources();

	// OBS's own discovery: the default ..\..\obs-plugins\64bit of bin\64bit, and libobs's check of
	// each DLL's export table.
	obs_module_failure_info failures = {};
	obs_load_all_modules2(&failures);
	host->modules_failed = failures.count;
	obs_module_failure_info_free(&failures);
	obs_post_load_modules();
	obs_enum_modules(note_module, host);
	return true;
}

long windows_host_stop(windows_host *host)
{
	if (host->obs_started) {
		obs_set_output_source(0, nullptr);
		obs_wait_for_destroy_queue();
		obs_shutdown();
		host->obs_started = false;
	}
	base_set_log_handler(nullptr, nullptr);
	logging_host = nullptr;
	return bnum_allocs();
}

size_t windows_log_mark(windows_host *host)
{
	std::lock_guard<std::mutex> lock(host->log_mutex);
	return host->log.size();
}

std::vector<windows_log_line> windows_log_since(windows_host *host, size_t mark)
{
	std::lock_guard<std::mutex> lock(host->log_mutex);
	if (mark >= host->log.size())
		return {};
	return std::vector<windows_log_line>(host->log.begin() + (long)mark, host->log.end());
}

bool windows_log_contains(windows_host *host, size_t mark, int level, const char *text)
{
	for (const windows_log_line &line : windows_log_since(host, mark))
		if (line.level == level && line.text.find(text) != std::string::npos)
			return true;
	return false;
}

uint32_t windows_staging_linesize(uint32_t width, uint32_t height)
{
	uint32_t linesize = 0;
	obs_enter_graphics();
	gs_texrender_t *texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	gs_stagesurf_t *surface = gs_stagesurface_create(width, height, GS_BGRA);
	if (texrender && surface && gs_texrender_begin(texrender, width, height)) {
		gs_texrender_end(texrender);
		gs_stage_texture(surface, gs_texrender_get_texture(texrender));
		uint8_t *mapped = nullptr;
		if (gs_stagesurface_map(surface, &mapped, &linesize))
			gs_stagesurface_unmap(surface);
	}
	gs_stagesurface_destroy(surface);
	gs_texrender_destroy(texrender);
	obs_leave_graphics();
	return linesize;
}
