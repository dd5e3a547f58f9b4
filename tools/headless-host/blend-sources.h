#pragma once

// Test sources that blend, as most sources users filter do, registered by headless_host_start.
//
// "qrm_headless_blend_pattern" draws on a transparent background, the way OBS's image and text
// sources draw: in linear light, one quad with its own premultiplied blending ("one, one minus
// source alpha", as image-source.c draws) and one straight-alpha quad that relies on the blending
// of whoever draws it (as the colour source does). It also draws an alpha ramp like the soft
// edge of a glyph. The premultiplied quad can be moved, and can move by itself every frame.
//
// "qrm_headless_hdr_pattern" draws values above SDR white into a float target and says its colour
// space is GS_CS_709_EXTENDED, as an HDR video does; libobs tonemaps it where it is drawn into SDR.

#include <obs.h>

#include <stdint.h>

#define HEADLESS_BLEND_PATTERN_ID "qrm_headless_blend_pattern"
#define HEADLESS_HDR_PATTERN_ID "qrm_headless_hdr_pattern"
// The same drawing as a source written before OBS 28 does it: no OBS_SOURCE_SRGB, the framebuffer
// left as libobs sets it, so that it blends in gamma space.
#define HEADLESS_OLDER_BLEND_PATTERN_ID "qrm_headless_older_blend_pattern"

// The premultiplied quad's side, and where the straight one and the ramp are drawn.
constexpr uint32_t headless_blend_quad = 24;
constexpr uint32_t headless_straight_quad_x = 40;
constexpr uint32_t headless_straight_quad_y = 12;
constexpr uint32_t headless_ramp_y = 52;

void headless_register_blend_sources(void);

obs_source_t *headless_create_blend_pattern(const char *name, uint32_t width, uint32_t height);
obs_source_t *headless_create_hdr_pattern(const char *name, uint32_t width, uint32_t height);
obs_source_t *headless_create_older_blend_pattern(const char *name, uint32_t width, uint32_t height);

// Where the premultiplied quad's top left corner is drawn; with `moving`, it steps right by one
// pixel every video frame (in video_tick) and wraps within the source.
void headless_blend_set_quad(obs_source_t *pattern, uint32_t x, uint32_t y, bool moving);
// How often libobs has drawn the source so far.
uint64_t headless_blend_renders(obs_source_t *pattern);
bool headless_wait_blend_renders(obs_source_t *pattern, uint64_t more, int timeout_ms);
