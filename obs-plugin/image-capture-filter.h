#pragma once

#include <obs-module.h>

#include "shared-frame.h"
#include "platform/shm-platform.h"

#include <atomic>
#include <stdint.h>

// One record per filter instance, handed to every callback of that instance.
struct image_capture_filter_data {
	obs_source_t *source;
	gs_texrender_t *texrender;
	// An HDR target at its full range, for the output; made only for HDR targets, while the
	// 8-bit `texrender` then holds it tonemapped for readers.
	gs_texrender_t *hdr_texrender;
	// The colour space of the texture the output is drawn from.
	enum gs_color_space texture_space;
	bool hdr_failure_logged;
	// The video frame the texture was captured in: later draws of the same frame draw it again.
	bool captured;
	uint64_t captured_frame_time;
	gs_stagesurf_t *stagesurface;
	uint32_t width;
	uint32_t height;
	uint8_t *image_data;
	void *shm_handle;
	uint8_t *shm_view;
	uint32_t frame_count;
	bool shm_connected;
	bool is_primary;
	// Where the platform keeps what it holds of the section and of the mark.
	shm_object_slot shm_slot;
	shm_object_slot mark_slot;
	// The completion mark beside the region (completion-mark.h); null when it could not be
	// opened, and frames then go out without it. Opened again at every frame while it is null.
	void *mark;
	// Another publisher is making the mark right now: frames wait until it can be had.
	bool mark_being_made;
	uint64_t mark_sequence;
	// What this instance last wrote, to notice anyone else writing the region or the mark.
	shared_frame_header mark_last_header;
	bool mark_contested;
	bool mark_ended;
	bool mark_failure_logged;
	bool write_failure_logged;
	// The run of failed opens that has not ended in an open yet (open-failures.h).
	uint32_t open_failures;
	unsigned long open_failure_code;
	uint8_t open_failure_step;
};

// True exactly while an active (capturing) instance exists in this process. OBS creates
// filters from more than one thread (obs-websocket works on its own), so the claim is atomic.
extern std::atomic<bool> filter_instance_active;

extern const struct obs_source_info image_capture_filter_info;

const char *image_capture_filter_get_name(void *type_data);
void *image_capture_filter_create(obs_data_t *settings, obs_source_t *source);
void image_capture_filter_destroy(void *data);
obs_properties_t *image_capture_filter_get_properties(void *data);
void image_capture_filter_video_render(void *data, gs_effect_t *effect);

// Copies `height` rows of `width` BGRA pixels, `linesize` bytes apart in the mapped staging
// surface, into `packed` without gaps between rows.
void pack_frame_rows(uint8_t *packed, const uint8_t *mapped, uint32_t linesize, uint32_t width, uint32_t height);
