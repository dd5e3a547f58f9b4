#pragma once

#include <obs-module.h>

// The colour spaces the target is asked to render in, as OBS's own GPU delay filter asks: SDR
// sources answer sRGB and are captured as they are; HDR ones keep their range in a float texture.
extern const enum gs_color_space capture_color_spaces[3];

// The technique of OBS's default effect that draws a texture in `texture_space` into a target in
// `target_space`, and the multiplier it needs, as libobs draws a source across colour spaces.
const char *color_draw_technique(enum gs_color_space texture_space, enum gs_color_space target_space,
				 float *multiplier);

// Whether a texture in this space is kept in 16-bit floats, and has to be tonemapped into 8-bit
// sRGB to be published.
bool color_space_is_hdr(enum gs_color_space space);

// The filter's `video_get_color_space`: what its output is drawn in.
enum gs_color_space image_capture_filter_get_color_space(void *data, size_t count,
							 const enum gs_color_space *preferred_spaces);
