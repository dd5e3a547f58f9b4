#pragma once

// What a headless host does with libobs once it runs, on any platform: the filter attached to a
// source, the source shown and taken away again, and the canvas read back. Shared by the Linux
// host (headless-host.h) and the Windows one (tools/windows-headless-host).

#include <obs.h>

#include <stdint.h>
#include <vector>

// Creates a "image_capture_filter" and adds it to the source, which then holds the only
// reference: the filter lives as long as it stays attached.
obs_source_t *headless_add_filter(obs_source_t *source, const char *name);
// Makes the source the canvas's output channel 0.
void headless_show(obs_source_t *source);
// Takes the caller's reference of the source, removes it from channel 0 and waits until it and
// every filter it had have been destroyed (destruction runs on libobs's own task thread).
bool headless_remove_source(obs_source_t *source, int timeout_ms);

// The source drawn alone into a cleared 8-bit sRGB texture with the blending OBS composes scenes
// with, read back as packed BGRA rows: what a published frame of it must hold. A source in an HDR
// `space` is drawn in that space into a float texture first and tonemapped from there with the
// default effect's technique, as libobs draws HDR into SDR. It enters the graphics context itself;
// disable any filter of the source that would publish.
std::vector<uint8_t> headless_render_alone(obs_source_t *source, uint32_t width, uint32_t height,
					   enum gs_color_space space);

// Reads the last rendered canvas back as packed BGRA rows.
bool headless_read_canvas(std::vector<uint8_t> *bgra, uint32_t *width, uint32_t *height);
// Reads an HDR canvas back as packed rows of four half floats (red, green, blue, alpha).
bool headless_read_canvas_rgba16f(std::vector<uint16_t> *rgba, uint32_t *width, uint32_t *height);
