#pragma once

// What the end-to-end tests share: holding the render thread off, counting the video frames
// libobs renders, and the target drawn alone as the published frame must hold it.

#include <obs.h>

#include "pixel-differences.h"

#include <atomic>
#include <stdint.h>
#include <vector>

// Keeps the render thread out for as long as it lives: the region and the render count hold
// still, and every frame read in the meantime is whole.
struct render_pause {
	render_pause() { obs_enter_graphics(); }
	~render_pause() { obs_leave_graphics(); }
	render_pause(const render_pause &) = delete;
	render_pause &operator=(const render_pause &) = delete;
};

bool region_exists();

// Counted by a main render callback that e2e_count_frames installs: one per video frame libobs
// really renders (lagged frames, which it skips, are not counted).
extern std::atomic<uint64_t> e2e_frames_rendered;
// A source the same callback draws onto the canvas's right half, in the same video frame as the
// canvas itself: a second view of it, as a projector is. Null for none.
extern std::atomic<obs_source_t *> e2e_second_view;
void e2e_count_frames(bool on);
bool e2e_wait_frames(uint64_t more, int timeout_ms);
