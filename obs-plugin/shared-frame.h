#pragma once

#include "qrm-wire-format.h"

#include <bit>
#include <cstddef>
#include <stdint.h>

struct image_capture_filter_data;

// The 16-byte header at the start of the "qrm_grabber" region; the packed BGRA pixels follow
// it. Quorrim+ reads this layout from another process, so it must never change.
struct shared_frame_header {
	uint32_t width;
	uint32_t height;
	uint32_t stride;
	uint32_t frame_number;
};

static_assert(std::endian::native == std::endian::little, "the region's header is little-endian");
static_assert(sizeof(shared_frame_header) == qrm_header_size);
static_assert(offsetof(shared_frame_header, width) == qrm_header_width);
static_assert(offsetof(shared_frame_header, height) == qrm_header_height);
static_assert(offsetof(shared_frame_header, stride) == qrm_header_stride);
static_assert(offsetof(shared_frame_header, frame_number) == qrm_header_frame_number);

// Header values that closing the region leaves behind; no frame can have this width.
constexpr uint32_t shared_frame_closed_mark = qrm_closed_value;

// 16 + width * height * 4, in 64 bits so a caller can see when it does not fit in 32.
constexpr uint64_t shared_frame_region_size(uint32_t width, uint32_t height)
{
	return sizeof(shared_frame_header) + (uint64_t)width * height * 4u;
}

// Whether the frame's region, and so its pixel block, can be sized and copied in 32 bits.
constexpr bool shared_frame_fits(uint32_t width, uint32_t height)
{
	return shared_frame_region_size(width, height) <= UINT32_MAX;
}

bool open_shared_memory(image_capture_filter_data *filter, uint32_t width, uint32_t height);
bool publish_frame(image_capture_filter_data *filter, uint32_t width, uint32_t height);
bool close_shared_memory(image_capture_filter_data *filter);
