#include "filter-color.h"
#include "image-capture-filter.h"

const char *image_capture_filter_get_name(void *type_data)
{
	UNUSED_PARAMETER(type_data);
	return "QRM+ Frame grabber";
}

// Constant-initialised: the library does no work of its own when it is loaded.
const struct obs_source_info image_capture_filter_info = {
    .id = "image_capture_filter",
    .type = OBS_SOURCE_TYPE_FILTER,
    // sRGB-aware: libobs leaves its linear-light state as the caller set it, so the target
    // renders inside the filter as it would without it.
    .output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB,
    .get_name = image_capture_filter_get_name,
    .create = image_capture_filter_create,
    .destroy = image_capture_filter_destroy,
    .get_properties = image_capture_filter_get_properties,
    .video_render = image_capture_filter_video_render,
    .video_get_color_space = image_capture_filter_get_color_space,
};
