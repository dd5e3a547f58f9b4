/*
 * Plays the host for each test: SetUp loads the plug-in and keeps the source info it registers,
 * and render later calls through that info. The pointers taken from the DLL are valid only until
 * TearDown unloads it.
 */
#include "dll-path-argument.h"
#include "fake-host.h"

#include <stdio.h>
#include <string.h>

std::wstring plugin_path;

void loaded_plugin::SetUp()
{
	obs = fake_obs();
	// Has to precede the load, or counts from an earlier test would remain and registrations would
	// not be 1.
	memset(obs, 0, sizeof(*obs));

	module = LoadLibraryW(plugin_path.c_str());
	ASSERT_NE(module, nullptr) << "LoadLibraryW failed: " << GetLastError();
	module_load = reinterpret_cast<module_load_fn>(GetProcAddress(module, "obs_module_load"));
	module_ver = reinterpret_cast<module_ver_fn>(GetProcAddress(module, "obs_module_ver"));
	module_set_pointer = reinterpret_cast<module_set_pointer_fn>(GetProcAddress(module, "obs_module_set_pointer"));
	ASSERT_NE(module_load, nullptr);
	ASSERT_NE(module_ver, nullptr);
	ASSERT_NE(module_set_pointer, nullptr);

	ASSERT_TRUE(module_load());
	ASSERT_EQ(obs->registrations, 1);
	info = obs->registered;
}

void loaded_plugin::TearDown()
{
	// GoogleTest calls TearDown even after a fatal failure in SetUp, so module may be null.
	if (module)
		FreeLibrary(module);
}

void loaded_plugin::make_source(filtered_source *source, uint32_t width, uint32_t height)
{
	*source = {};
	source->video.width = width;
	source->video.height = height;
	source->video.output_flags = OBS_SOURCE_VIDEO;
	// Both pointers lead into *source itself, so the struct must not be copied or moved
	// afterwards.
	source->filter.parent = &source->video;
	source->filter.target = &source->video;
}

void loaded_plugin::render(void *instance, uint8_t generation)
{
	obs->pattern_generation = generation;
	info->video_render(instance, nullptr);
}

std::vector<std::string> log_lines(int level)
{
	const fake_obs_state *obs = fake_obs();
	std::vector<std::string> lines;
	for (int i = 0; i < obs->log_count; i++)
		if (obs->log[i].level == level)
			lines.push_back(obs->log[i].text);
	return lines;
}

void clear_log(void)
{
	fake_obs()->log_count = 0;
}

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (!take_dll_path(argc, argv, "fake-host", &plugin_path))
		return 2;
	return RUN_ALL_TESTS();
}
