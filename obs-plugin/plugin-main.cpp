#include "image-capture-filter.h"

#include <obs-module.h>

// The Windows build takes its export list from quorrimplus-framegrabber.def; these
// declarations give the Linux build the same three names with default visibility.
extern "C" {
EXPORT void obs_module_set_pointer(obs_module_t *module);
EXPORT uint32_t obs_module_ver(void);
EXPORT bool obs_module_load(void);
}

void obs_module_set_pointer(obs_module_t *module)
{
	// Nothing in the module needs its own handle.
	UNUSED_PARAMETER(module);
}

uint32_t obs_module_ver(void)
{
	return LIBOBS_API_VER;
}

bool obs_module_load(void)
{
	obs_register_source(&image_capture_filter_info);
	return true;
}
