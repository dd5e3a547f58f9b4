#include "shared-frame.h"
#include "image-capture-filter.h"
#include "completion-mark.h"
#include "open-failures.h"
#include "platform/shm-platform.h"

#include <obs-module.h>

#include <string.h>

// The reader in the other process relies on the order of these writes: the header, then the
// pixels. Each goes through the platform layer as one write, in that order.
static bool write_region(image_capture_filter_data *filter, uint32_t offset, const void *bytes, uint32_t count)
{
	if (shm_platform->write(filter->shm_handle, filter->shm_view, offset, bytes, count)) {
		filter->write_failure_logged = false;
		return true;
	}
	// A full /dev/shm fails every frame alike; one line until a write succeeds again.
	if (!filter->write_failure_logged) {
		blog(LOG_ERROR, "Failed to write the shared memory: %lu", shm_platform->last_error());
		filter->write_failure_logged = true;
	}
	return false;
}

// The region's size and the pixel copy are 32-bit quantities; a frame whose region does not fit
// in 32 bits would be mapped or copied with a truncated product, so it is refused outright.
static bool region_fits(uint32_t width, uint32_t height)
{
	if (shared_frame_fits(width, height))
		return true;
	blog(LOG_ERROR, "Frame size %ux%u is too large for the shared memory region", width, height);
	return false;
}

bool open_shared_memory(image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	if (filter->shm_handle && filter->shm_connected)
		return true;

	if (!region_fits(width, height))
		return false;
	const auto size = static_cast<uint32_t>(shared_frame_region_size(width, height));

	filter->shm_handle = shm_platform->create_or_open(&filter->shm_slot, size);
	if (!filter->shm_handle) {
		log_open_failure(filter, SHM_OPEN_CREATE, shm_platform->last_error());
		return false;
	}

	filter->shm_view = shm_platform->map(filter->shm_handle, size);
	if (!filter->shm_view) {
		const unsigned long code = shm_platform->last_error();
		log_open_failure(filter, SHM_OPEN_MAP, code);
		shm_platform->close(filter->shm_handle);
		filter->shm_handle = nullptr;
		return false;
	}

	filter->shm_connected = true;
	log_open_success(filter);
	shm_sandbox_notice();
	completion_mark_open(filter);
	return true;
}

bool publish_frame(image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	// Checked here too: an open region is not measured again, and the copy below must not wrap.
	if (!region_fits(width, height))
		return false;
	completion_mark_keep_named(filter);
	if (filter->shm_connected && filter->shm_handle && !shm_platform->still_named(filter->shm_handle)) {
		// Another publisher's close removed the name of the object we share with it, or a newer
		// one replaced it: readers opening the name would never see these frames again.
		blog(LOG_INFO, "The shared memory lost its name; opening it again");
		close_shared_memory(filter);
	}
	if (!filter->shm_connected && !open_shared_memory(filter, width, height))
		return false;

	if (!filter->shm_view) {
		blog(LOG_ERROR, "Shared memory view is not mapped");
		// Let go of a handle that would otherwise be overwritten, and so leaked, by the next open.
		if (filter->shm_handle) {
			shm_platform->close(filter->shm_handle);
			filter->shm_handle = nullptr;
		}
		filter->shm_connected = false;
		return false;
	}
	if (!completion_mark_ready(filter))
		return false;

	const shared_frame_header header = {width, height, width * 4u, filter->frame_count};
	completion_mark_begin(filter, header);
	if (!write_region(filter, 0, &header, sizeof(header)))
		return false;
	filter->frame_count++;
	if (!write_region(filter, sizeof(shared_frame_header), filter->image_data, width * height * 4u))
		return false;
	completion_mark_end(filter);
	return true;
}

bool close_shared_memory(image_capture_filter_data *filter)
{
	if (filter->shm_view) {
		const shared_frame_header closed = {shared_frame_closed_mark, shared_frame_closed_mark,
						    shared_frame_closed_mark, 0};
		completion_mark_begin(filter, closed);
		if (write_region(filter, 0, &closed, sizeof(closed)))
			completion_mark_end(filter);
		shm_platform->flush(filter->shm_view, sizeof(shared_frame_header));
		shm_platform->unmap(filter->shm_handle, filter->shm_view);
		filter->shm_view = nullptr;
	}
	completion_mark_close(filter);

	if (filter->shm_handle) {
		if (shm_platform->close(filter->shm_handle)) {
			blog(LOG_INFO, "Closed the shared memory");
		} else {
			const unsigned long code = shm_platform->last_error();
			blog(LOG_ERROR, "Failed to close the shared memory: %lu", code);
		}
		filter->shm_handle = nullptr;
	}

	filter->shm_connected = false;
	return true;
}
