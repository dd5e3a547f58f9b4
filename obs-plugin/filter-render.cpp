#include "filter-draw.h"
#include "image-capture-filter.h"
#include "shared-frame.h"

#include <obs-module.h>

#include <string.h>

// After a rebuild that failed at the staging surface or the buffer, the recorded size already
// matches; a missing resource is what tells such a stale state apart, and the next frame of the
// same size tries again so that a passing failure heals.
static bool needs_rebuild(const image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	return width != filter->width || height != filter->height || !filter->stagesurface || !filter->image_data;
}

static bool rebuild_capture(image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	close_shared_memory(filter);

	// What the texture holds was captured at the old size.
	filter->captured = false;
	filter->width = width;
	filter->height = height;

	if (filter->stagesurface)
		gs_stagesurface_destroy(filter->stagesurface);
	filter->stagesurface = gs_stagesurface_create(width, height, GS_BGRA);
	if (!filter->stagesurface) {
		blog(LOG_ERROR, "Failed to allocate staging surface for %dx%d", (int)width, (int)height);
		return false;
	}

	const size_t bytes = (size_t)width * height * 4u;
	void *buffer = filter->image_data ? brealloc(filter->image_data, bytes) : bzalloc(bytes);
	if (!buffer) {
		// A failed resize leaves the old block allocated; release it rather than leak it.
		if (filter->image_data)
			bfree(filter->image_data);
		filter->image_data = nullptr;
		blog(LOG_ERROR, "Failed to allocate image data for %dx%d", (int)width, (int)height);
		return false;
	}
	filter->image_data = static_cast<uint8_t *>(buffer);

	return open_shared_memory(filter, width, height);
}

void pack_frame_rows(uint8_t *packed, const uint8_t *mapped, uint32_t linesize, uint32_t width, uint32_t height)
{
	const size_t row_bytes = (size_t)width * 4u;
	// Rows without padding between them, as OpenGL maps them, are one block: one copy of it ran
	// about a tenth faster than a copy per row at 720p and 1080p in tests/bench/publish-bench.
	if (linesize == row_bytes) {
		memcpy(packed, mapped, row_bytes * height);
		return;
	}
	for (uint32_t y = 0; y < height; y++)
		memcpy(packed + y * row_bytes, mapped + (size_t)y * linesize, row_bytes);
}

static void read_back(image_capture_filter_data *filter, uint32_t width, uint32_t height)
{
	gs_stage_texture(filter->stagesurface, gs_texrender_get_texture(filter->texrender));

	uint8_t *mapped = nullptr;
	uint32_t linesize = 0;
	if (!gs_stagesurface_map(filter->stagesurface, &mapped, &linesize))
		return;

	pack_frame_rows(filter->image_data, mapped, linesize, width, height);
	gs_stagesurface_unmap(filter->stagesurface);
}

void image_capture_filter_video_render(void *data, gs_effect_t *effect)
{
	auto *filter = static_cast<image_capture_filter_data *>(data);
	if (!filter)
		return;
	if (!filter->is_primary) {
		obs_source_skip_video_filter(filter->source);
		return;
	}

	obs_source_t *target = obs_filter_get_target(filter->source);
	if (!target) {
		obs_source_skip_video_filter(filter->source);
		return;
	}

	const uint32_t width = obs_source_get_width(target);
	const uint32_t height = obs_source_get_height(target);
	if (!width || !height) {
		obs_source_skip_video_filter(filter->source);
		return;
	}
	// The buffer must never be sized by a truncated product, nor the region that carries it.
	if (!shared_frame_fits(width, height)) {
		blog(LOG_ERROR, "Frame size %ux%u is too large to capture", width, height);
		obs_source_skip_video_filter(filter->source);
		return;
	}

	if (needs_rebuild(filter, width, height) && !rebuild_capture(filter, width, height)) {
		obs_source_skip_video_filter(filter->source);
		return;
	}

	// OBS draws a source once for every view that shows it (a preview, a projector, Studio
	// mode, a multiview), all within one video frame. Only the first draw captures: readers get
	// each video frame once, under one number, and OBS pays for the read-back once.
	const uint64_t frame_time = obs_get_video_frame_time();
	if (filter->captured && filter->captured_frame_time == frame_time) {
		draw_captured_texture(filter, target, effect, width, height);
		return;
	}

	if (render_target_texture(filter, target, width, height)) {
		filter->captured = true;
		filter->captured_frame_time = frame_time;
		read_back(filter, width, height);
		publish_frame(filter, width, height);
	}

	draw_captured_texture(filter, target, effect, width, height);
}
