#pragma once

// The test host: loads the real quorrimplus-framegrabber.dll, whose obs.dll import is our fake,
// and plays OBS's part towards it.

// Before any libobs header: those rename SSE intrinsics (simde) that windows.h declares again.
#include <windows.h>

#include "fake-obs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The DLL under test, from the command line.
extern std::wstring plugin_path;

using module_load_fn = bool (*)(void);
using module_ver_fn = uint32_t (*)(void);
using module_set_pointer_fn = void (*)(obs_module_t *);

// A video source with one filter on it, wired as OBS wires them.
struct filtered_source {
	obs_source video;
	obs_source filter;
};

// Each test loads the plug-in afresh, runs its obs_module_load and unloads it at the end, so
// the module's process-wide state starts out as a host's would.
struct loaded_plugin : testing::Test {
	void SetUp() override;
	void TearDown() override;

	void make_source(filtered_source *source, uint32_t width, uint32_t height);
	// One video_render of `instance`, whose staging surface then maps the picture of `generation`.
	void render(void *instance, uint8_t generation);

	HMODULE module = nullptr;
	module_load_fn module_load = nullptr;
	module_ver_fn module_ver = nullptr;
	module_set_pointer_fn module_set_pointer = nullptr;
	const obs_source_info *info = nullptr;
	fake_obs_state *obs = nullptr;
};

// The recorded lines of one level, in order.
std::vector<std::string> log_lines(int level);
void clear_log(void);
