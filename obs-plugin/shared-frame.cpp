#include "shared-frame.h"
#include "image-capture-filter.h"
#include "platform/shm-platform.h"

#include <obs-module.h>

#include <atomic>
#include <string.h>

// The reader in the other process relies on the order of these stores (header fields one by one,
// then the pixels). volatile keeps the compiler from merging or reordering the header stores;
// the signal fence keeps the pixel copy behind them. Neither emits a processor barrier.
static inline volatile shared_frame_header *region_header(image_capture_filter_data *filter)
{
	return reinterpret_cast<volatile shared_frame_header *>(filter->shm_view);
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

	filter->shm_handle = shm_platform->create_or_open(size);
	if (!filter->shm_handle) {
		blog(LOG_ERROR, "Failed to create shared memory");
		return false;
	}

	filter->shm_view = shm_platform->map(filter->shm_handle, size);
	if (!filter->shm_view) {
		const unsigned long code = shm_platform->last_error();
		blog(LOG_ERROR, "Failed to map shared memory: %lu", code);
		shm_platform->close(filter->shm_handle);
		filter->shm_handle = nullptr;
		return false;
	}

	filter->shm_connected = true;
	blog(LOG_INFO, "Opened shared memory connection");
	return true;
}

bool publish_frame(image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	// Checked here too: an open region is not measured again, and the copy below must not wrap.
	if (!region_fits(width, height))
		return false;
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

	volatile shared_frame_header *header = region_header(filter);
	header->width = width;
	header->height = height;
	header->stride = width * 4u;
	header->frame_number = filter->frame_count;
	filter->frame_count++;

	std::atomic_signal_fence(std::memory_order_seq_cst);
	memcpy(filter->shm_view + sizeof(shared_frame_header), filter->image_data, (size_t)(width * height * 4u));
	return true;
}

bool close_shared_memory(image_capture_filter_data *filter)
{
	if (filter->shm_view) {
		volatile shared_frame_header *header = region_header(filter);
		header->width = shared_frame_closed_mark;
		header->height = shared_frame_closed_mark;
		header->stride = shared_frame_closed_mark;
		header->frame_number = 0;
		std::atomic_signal_fence(std::memory_order_seq_cst);
		shm_platform->flush(filter->shm_view, sizeof(shared_frame_header));
		shm_platform->unmap(filter->shm_handle, filter->shm_view);
		filter->shm_view = nullptr;
	}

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
