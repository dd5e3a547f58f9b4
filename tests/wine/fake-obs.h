#pragma once

// A fake obs.dll: every libobs function the plug-in imports (cmake/obs-imports.def), enough of a
// host to load the real quorrimplus-framegrabber.dll and drive it. Graphics objects are plain
// records, the staging surface maps a known pattern (frame-pattern.h) with padded lines, and
// blog keeps the lines it was given. The test host reaches this state through fake_obs().

#include <obs-module.h>

#include <stdint.h>

// libobs keeps these opaque; the fake gives them the little that it needs.
struct obs_source {
	uint32_t width;
	uint32_t height;
	uint32_t output_flags;
	obs_source *parent; // of a filter
	obs_source *target; // of a filter
	int renders;        // of this source as a filter's target
	int skipped;        // obs_source_skip_video_filter on this filter
};

struct gs_texture {
	uint32_t width;
	uint32_t height;
};

struct gs_texture_render {
	gs_texture texture;
};

struct gs_stage_surface {
	uint32_t width;
	uint32_t height;
	uint32_t linesize;
	uint8_t *pixels;
};

struct fake_log_line {
	int level;
	char text[256];
};

constexpr int fake_log_capacity = 256;

struct fake_obs_state {
	const obs_source_info *registered;
	size_t registered_size;
	int registrations;

	fake_log_line log[fake_log_capacity];
	int log_count;

	long live_allocations; // bmalloc/brealloc(null) minus bfree
	int live_texrenders;
	int live_stagesurfaces;
	int graphics_depth; // obs_enter_graphics minus obs_leave_graphics
	int sprites_drawn;

	// Third channel of the pattern that the next gs_stage_texture writes.
	uint8_t pattern_generation;

	// Called at the end of gs_stagesurface_create: the plug-in makes its staging surface after it
	// has closed the region for a new size and before it opens it again.
	void (*on_stagesurface_create)(uint32_t width, uint32_t height);
	// Called at the start of gs_stage_texture, which comes between the opening of the region and
	// the publication of the frame.
	void (*on_stage_texture)(void);
	// Called at the end of gs_stagesurface_unmap: the plug-in has packed the frame into its own
	// buffer and copies that into the region next.
	void (*on_stagesurface_unmap)(void);

	// The last block of exactly `watched_size` bytes that bmalloc or brealloc handed out: with the
	// frame's width * height * 4, the buffer the plug-in packs each frame into.
	size_t watched_size;
	uint8_t *watched_block;
};

extern "C" EXPORT fake_obs_state *fake_obs(void);
