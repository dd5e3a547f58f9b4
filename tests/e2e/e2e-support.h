#pragma once

// What the end-to-end tests share: holding the render thread off, counting the video frames
// libobs renders, and the target drawn alone as the published frame must hold it.

#include <obs.h>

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

// The target drawn alone into a cleared 8-bit sRGB texture with the blending OBS composes scenes
// with: what a published frame must hold. An HDR target is drawn in its own space into a float
// texture first and tonemapped from there with the default effect's technique, as libobs draws
// HDR into SDR. The caller holds the graphics context and has disabled the filter.
std::vector<uint8_t> e2e_render_alone(obs_source_t *target, uint32_t width, uint32_t height, enum gs_color_space space);

// Counts the pixels where two BGRA images differ by more than `tolerance` in a channel, and
// reports the first few as test failures.
int e2e_count_differences(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected, uint32_t width,
			  const char *what, int tolerance);
