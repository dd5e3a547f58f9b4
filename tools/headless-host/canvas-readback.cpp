#include "host-scene.h"

#include <string.h>

static bool copy_mapped(const uint8_t *mapped, uint32_t linesize, gs_color_format format, uint32_t width,
			uint32_t height, std::vector<uint8_t> *bgra)
{
	bgra->resize((size_t)width * height * 4u);
	for (uint32_t y = 0; y < height; y++) {
		// Mapped rows may be padded: they lie linesize bytes apart, those of the copy width * 4.
		const uint8_t *src = mapped + (size_t)y * linesize;
		uint8_t *dst = bgra->data() + (size_t)y * width * 4u;
		if (format == GS_BGRA || format == GS_BGRX) {
			memcpy(dst, src, (size_t)width * 4u);
			continue;
		}
		for (uint32_t x = 0; x < width; x++) {
			// From RGBA, bytes 0 and 2 change places: 10 20 30 255 becomes 30 20 10 255.
			dst[4 * x + 0] = src[4 * x + 2];
			dst[4 * x + 1] = src[4 * x + 1];
			dst[4 * x + 2] = src[4 * x + 0];
			dst[4 * x + 3] = src[4 * x + 3];
		}
	}
	return true;
}

bool headless_read_canvas(std::vector<uint8_t> *bgra, uint32_t *width, uint32_t *height)
{
	bool read = false;

	// Holding the graphics context keeps the render thread out until the copy is done.
	obs_enter_graphics();
	gs_texture_t *canvas = obs_get_main_texture();
	if (canvas) {
		const uint32_t w = gs_texture_get_width(canvas);
		const uint32_t h = gs_texture_get_height(canvas);
		const gs_color_format format = gs_texture_get_color_format(canvas);
		const bool eight_bit = format == GS_RGBA || format == GS_BGRA || format == GS_BGRX;

		// Other formats get no surface, and the function then returns false.
		gs_stagesurf_t *surface = eight_bit ? gs_stagesurface_create(w, h, format) : nullptr;
		if (surface) {
			gs_stage_texture(surface, canvas);
			uint8_t *mapped = nullptr;
			uint32_t linesize = 0;
			if (gs_stagesurface_map(surface, &mapped, &linesize)) {
				read = copy_mapped(mapped, linesize, format, w, h, bgra);
				gs_stagesurface_unmap(surface);
				*width = w;
				*height = h;
			}
			gs_stagesurface_destroy(surface);
		}
	}
	obs_leave_graphics();
	return read;
}

bool headless_read_canvas_rgba16f(std::vector<uint16_t> *rgba, uint32_t *width, uint32_t *height)
{
	bool read = false;

	obs_enter_graphics();
	gs_texture_t *canvas = obs_get_main_texture();
	if (canvas && gs_texture_get_color_format(canvas) == GS_RGBA16F) {
		const uint32_t w = gs_texture_get_width(canvas);
		const uint32_t h = gs_texture_get_height(canvas);
		gs_stagesurf_t *surface = gs_stagesurface_create(w, h, GS_RGBA16F);
		if (surface) {
			gs_stage_texture(surface, canvas);
			uint8_t *mapped = nullptr;
			uint32_t linesize = 0;
			if (gs_stagesurface_map(surface, &mapped, &linesize)) {
				rgba->resize((size_t)w * h * 4u);
				for (uint32_t y = 0; y < h; y++)
					memcpy(rgba->data() + (size_t)y * w * 4u, mapped + (size_t)y * linesize,
					       (size_t)w * 8u);
				gs_stagesurface_unmap(surface);
				*width = w;
				*height = h;
				read = true;
			}
			gs_stagesurface_destroy(surface);
		}
	}
	obs_leave_graphics();
	return read;
}
