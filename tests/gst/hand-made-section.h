#pragma once

// Sections written by hand into /dev/shm/qrm_grabber, as the OBS filter would leave them and as
// it never would. Run the tests in a mount namespace of their own with a private /dev/shm.

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// The byte at offset i of frame `number`'s w x h pixel block: distinct from frame to frame.
uint8_t section_pixel_byte(uint32_t number, size_t i);

// A fresh object under the name (any old one removed first), holding a frame.
bool section_create_frame(uint32_t width, uint32_t height, uint32_t number);
// The next frame in the same object, pixels first and the header last, so that a reader that
// sees the new number finds the whole frame.
bool section_update_frame(uint32_t width, uint32_t height, uint32_t number);
// The closed mark, written into the object in place; the name stays.
bool section_write_closed();
// A fresh object holding exactly this header and `size` bytes, with the given mode.
bool section_create_raw(uint32_t width, uint32_t height, uint32_t stride, uint32_t number, size_t size, mode_t mode);
// A FIFO under the name.
bool section_create_fifo();
void section_remove();
