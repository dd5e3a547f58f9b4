#pragma once

// Test sources of the Windows headless host, registered by windows_host_start.
//
// "qrm_win_quadrants" (custom draw): four opaque quadrants drawn with the solid effect, at a size
// that can change while it is shown.
// "qrm_win_texture" (plain synchronous): a texture of its own drawn through the "image" parameter
// of the effect libobs hands it, as most real sources draw.
// "qrm_win_counter" (custom draw): grey, with every row's first pixel the number of times the
// source was drawn (low 24 bits as red, green, blue; alpha 255), so that a reader can tell a whole
// frame from a mixture of two.
// "qrm_win_blend_quad" (custom draw, sRGB-aware): a 50 %-alpha quad over a transparent
// background, drawn premultiplied with its own blending (GS_BLEND_ONE, GS_BLEND_INVSRCALPHA) in
// linear light, as OBS's image source draws; when moving, it steps to the next of four places at
// every video frame.
// "qrm_win_legacy_blend_quad": the same quad from a source that is not sRGB-aware, as sources
// written before OBS 28 are: libobs has it draw in gamma space.
//
// Each counts how often libobs drew it and records what it drew last, under the graphics
// context: read while holding it, they describe the frame that libobs rendered last.

#include <obs.h>

#include <stdint.h>

#define WIN_QUADRANTS_ID "qrm_win_quadrants"
#define WIN_TEXTURE_ID "qrm_win_texture"
#define WIN_COUNTER_ID "qrm_win_counter"
#define WIN_BLEND_QUAD_ID "qrm_win_blend_quad"
#define WIN_LEGACY_BLEND_QUAD_ID "qrm_win_legacy_blend_quad"

void windows_register_test_sources(void);

obs_source_t *windows_create_source(const char *id, const char *name, uint32_t width, uint32_t height, bool moving);

// Width and height change together, at the next frame. 0 x 0 hides the source.
void windows_source_set_size(obs_source_t *source, uint32_t width, uint32_t height);
uint64_t windows_source_renders(obs_source_t *source);
// Waits for `more` draws after the ones so far, at most timeout_ms; false when they did not come.
bool windows_wait_renders(obs_source_t *source, uint64_t more, int timeout_ms);
// The place the blend quad was last drawn at (0 to 3; always 0 when it does not move).
uint32_t windows_blend_quad_place(obs_source_t *source);
// Has the blend quad draw at `place` until called with -1, to draw again what a frame drew.
void windows_blend_quad_force_place(obs_source_t *source, int place);

// Expected pixels as 0xAARRGGBB, the little-endian reading of the four BGRA bytes.
uint32_t windows_quadrant_pixel(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
uint32_t windows_texture_pixel(uint32_t x, uint32_t y);
// The legacy blend quad drawn alone into a texture cleared to transparent black: premultiplied.
uint32_t windows_blend_quad_pixel(uint32_t x, uint32_t y, uint32_t place);
// The counter source's pixel after `renders` draws.
uint32_t windows_counter_pixel(uint32_t x, uint64_t renders);

// The blend quad's geometry, for the tests' messages.
enum : uint32_t {
	BLEND_QUAD_SIZE = 32,
	BLEND_QUAD_TOP = 16,
	BLEND_QUAD_STEP = 24,
	BLEND_QUAD_PLACES = 4,
	BLEND_QUAD_COLOR = 0x80804000, // (255, 128, 0) at alpha 128, premultiplied
};
