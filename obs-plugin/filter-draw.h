#pragma once

#include <obs-module.h>

#include <stdint.h>

struct image_capture_filter_data;

// Renders the target alone, on transparent black, into the instance's texture: the 8-bit BGRA
// one that is staged and published, and for an HDR target first a float one that keeps its range
// for the output, tonemapped from there into the 8-bit one. False when nothing could be rendered.
bool render_target_texture(image_capture_filter_data *filter, obs_source_t *target, uint32_t width, uint32_t height);

// Draws the captured texture as the filter's output, so that what lies beneath it comes out as
// it would under the target drawn directly: premultiplied, in linear light, converted into the
// colour space being drawn. Leaves every graphics state as it found it.
void draw_captured_texture(image_capture_filter_data *filter, obs_source_t *target, gs_effect_t *effect, uint32_t width,
			   uint32_t height);
