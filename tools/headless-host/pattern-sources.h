#pragma once

// Test pattern sources of the headless host, registered by headless_host_start.
//
// "qrm_headless_pattern" is a custom-draw source: four coloured quadrants drawn with the solid
// effect, at a size that can change while it is shown, optionally with a moving bar.
// "qrm_headless_texture_pattern" is a plain synchronous source: it draws a texture of its own
// through the "image" parameter of whatever effect libobs hands it, as most real sources do.
// "qrm_headless_counter_pattern" is a custom-draw source whose every row starts with the number of
// times it has been drawn, so that a reader can tell a whole frame from a mixture of two. Pixel
// (0, y) of every row is that number's low 24 bits as red, green and blue, alpha 255; the rest is
// grey (tools/soak/row-counter.h reads it back).
//
// All three count how often libobs has drawn them, and take the functions below: the demo host
// and the end-to-end test draw the quadrants, the benchmark the texture, the soak the counter.

#include <obs.h>

#include <stdint.h>

#define HEADLESS_PATTERN_ID "qrm_headless_pattern"
#define HEADLESS_TEXTURE_PATTERN_ID "qrm_headless_texture_pattern"
#define HEADLESS_COUNTER_PATTERN_ID "qrm_headless_counter_pattern"

void headless_register_pattern_sources(void);

obs_source_t *headless_create_pattern(const char *name, uint32_t width, uint32_t height, bool animated);
obs_source_t *headless_create_texture_pattern(const char *name, uint32_t width, uint32_t height);
obs_source_t *headless_create_counter_pattern(const char *name, uint32_t width, uint32_t height);

// Width and height change together, and only between frames (in video_tick, as a source's own size
// changes): no frame ever sees one new and the other old, nor the filter one size and the
// pattern's drawing another. 0 x 0 hides the source.
void headless_pattern_set_size(obs_source_t *pattern, uint32_t width, uint32_t height);
// How often libobs has drawn the source so far.
uint64_t headless_pattern_renders(obs_source_t *pattern);
// The thread id (gettid) that last drew it, 0 before the first drawing.
int headless_pattern_render_thread(obs_source_t *pattern);
bool headless_wait_renders(obs_source_t *pattern, uint64_t more, int timeout_ms);
// Polls `count` until it has risen by `more`, or the time is up.
bool headless_wait_count(uint64_t (*count)(obs_source_t *), obs_source_t *source, uint64_t more, int timeout_ms);
// A private source of the kind `id` with "width", "height" and the boolean setting `flag`.
obs_source_t *headless_create_sized(const char *id, const char *name, uint32_t width, uint32_t height, const char *flag,
				    bool value);

// Expected pixels as 0xAARRGGBB, which is the little-endian reading of the four BGRA bytes.
// The quadrants of a still pattern of the given size:
uint32_t headless_pattern_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
// The texture pattern, independent of its size:
uint32_t headless_texture_pattern_pixel(uint32_t x, uint32_t y);
