#include "filter-color.h"
#include "image-capture-filter.h"

const enum gs_color_space capture_color_spaces[3] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};

static bool is_sdr(enum gs_color_space space)
{
	return space == GS_CS_SRGB || space == GS_CS_SRGB_16F;
}

const char *color_draw_technique(enum gs_color_space texture_space, enum gs_color_space target_space, float *multiplier)
{
	*multiplier = 1.0f;

	// scRGB counts 1.0 as 80 nits; the other spaces put SDR white at 1.0.
	if (target_space == GS_CS_709_SCRGB && texture_space != GS_CS_709_SCRGB) {
		*multiplier = obs_get_video_sdr_white_level() / 80.0f;
		return "DrawMultiply";
	}
	if (texture_space == GS_CS_709_SCRGB && target_space != GS_CS_709_SCRGB) {
		*multiplier = 80.0f / obs_get_video_sdr_white_level();
		return is_sdr(target_space) ? "DrawMultiplyTonemap" : "DrawMultiply";
	}
	if (texture_space == GS_CS_709_EXTENDED && is_sdr(target_space))
		return "DrawTonemap";
	return "Draw";
}

bool color_space_is_hdr(enum gs_color_space space)
{
	return space != GS_CS_SRGB;
}

enum gs_color_space image_capture_filter_get_color_space(void *data, size_t count,
							 const enum gs_color_space *preferred_spaces)
{
	auto *filter = static_cast<image_capture_filter_data *>(data);

	// Before the first capture, and in an inert instance, the output is the target itself.
	if (!filter || !filter->is_primary || !filter->captured) {
		obs_source_t *target = filter ? obs_filter_get_target(filter->source) : nullptr;
		if (target)
			return obs_source_get_color_space(target, count, preferred_spaces);
		return count > 0 ? preferred_spaces[0] : GS_CS_SRGB;
	}

	// A space the caller prefers is answered as it is; otherwise the output is converted while
	// it is drawn, so the caller's own choice stands.
	enum gs_color_space space = filter->texture_space;
	for (size_t i = 0; i < count; i++) {
		space = preferred_spaces[i];
		if (space == filter->texture_space)
			break;
	}
	return space;
}
