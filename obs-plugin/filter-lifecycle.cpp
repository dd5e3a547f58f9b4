#include "image-capture-filter.h"
#include "shared-frame.h"

#include <obs-module.h>

std::atomic<bool> filter_instance_active{false};

void *image_capture_filter_create(obs_data_t *settings, obs_source_t *source)
{
	UNUSED_PARAMETER(settings);

	auto *filter = static_cast<image_capture_filter_data *>(bzalloc(sizeof(image_capture_filter_data)));
	if (!filter) {
		blog(LOG_ERROR, "Failed to allocate filter data");
		return nullptr;
	}

	// Reading and taking the claim in one step: two creates on two threads cannot both win.
	bool expected = false;
	const bool claimed = filter_instance_active.compare_exchange_strong(expected, true);
	filter->source = source;
	filter->is_primary = claimed;

	if (!claimed) {
		blog(LOG_WARNING, "QRM+ Frame grabber: Only one instance allowed");
		return filter;
	}

	filter->texrender = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	if (!filter->texrender) {
		blog(LOG_ERROR, "Failed to create texture renderer");
		filter_instance_active.store(false);
		bfree(filter);
		return nullptr;
	}

	filter->frame_count = 0;
	filter->shm_connected = false;
	return filter;
}

void image_capture_filter_destroy(void *data)
{
	auto *filter = static_cast<image_capture_filter_data *>(data);
	if (!filter)
		return;

	if (!filter->is_primary) {
		bfree(filter);
		return;
	}

	// OBS destroys sources outside the graphics context, where these calls would leak the
	// GPU objects instead of releasing them.
	obs_enter_graphics();
	if (filter->texrender)
		gs_texrender_destroy(filter->texrender);
	if (filter->hdr_texrender)
		gs_texrender_destroy(filter->hdr_texrender);
	if (filter->stagesurface)
		gs_stagesurface_destroy(filter->stagesurface);
	obs_leave_graphics();

	if (filter->image_data)
		bfree(filter->image_data);

	close_shared_memory(filter);
	bfree(filter);

	// Given up last: this instance exists until here, and an instance created while it still
	// held the section would publish into the object that the close above marks and unlinks.
	filter_instance_active.store(false);
}
