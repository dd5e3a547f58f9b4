#include "image-capture-filter.h"

obs_properties_t *image_capture_filter_get_properties(void *data)
{
	UNUSED_PARAMETER(data);
	return obs_properties_create();
}
