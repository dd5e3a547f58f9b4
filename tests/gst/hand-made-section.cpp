/*
 * Makes and changes the section through plain file calls on its path. The create functions unlink
 * the name and make a new object, so a reader with the old one mapped sees nothing of it; the
 * update and closed-mark functions write into the existing object, where such a reader does see
 * the change.
 */
#include "hand-made-section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

static const char section_path[] = "/dev/shm/qrm_grabber";

// Cut to 8 bits: byte 20 of frame 1 is 140 + 29 + 1 = 170. The i / 13 term keeps the pattern from
// repeating every 256 bytes.
uint8_t section_pixel_byte(uint32_t number, size_t i)
{
	return (uint8_t)(i * 7 + number * 29 + i / 13);
}

static bool write_at(int fd, const void *bytes, size_t size, off_t offset)
{
	// A partial write counts as a failure.
	return pwrite(fd, bytes, size, offset) == (ssize_t)size;
}

static std::vector<uint8_t> frame_pixels(uint32_t width, uint32_t height, uint32_t number)
{
	std::vector<uint8_t> pixels((size_t)width * 4 * height);
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = section_pixel_byte(number, i);
	return pixels;
}

void section_remove()
{
	unlink(section_path);
}

bool section_create_raw(uint32_t width, uint32_t height, uint32_t stride, uint32_t number, size_t size, mode_t mode)
{
	section_remove();
	const int fd = open(section_path, O_RDWR | O_CREAT | O_EXCL, 0600);
	if (fd < 0)
		return false;
	const uint32_t header[4] = {width, height, stride, number};
	// ftruncate leaves zeros behind the header. The mode is set last with fchmod, which the umask
	// doesn't reduce.
	bool ok = ftruncate(fd, (off_t)size) == 0 && write_at(fd, header, sizeof header, 0) && fchmod(fd, mode) == 0;
	close(fd);
	return ok;
}

bool section_create_frame(uint32_t width, uint32_t height, uint32_t number)
{
	// The zeroed header stands until the pixels are in; 160x96 takes 16 + 61440 bytes.
	return section_create_raw(0, 0, 0, 0, 16 + (size_t)width * 4 * height, 0600) &&
	       section_update_frame(width, height, number);
}

bool section_update_frame(uint32_t width, uint32_t height, uint32_t number)
{
	// Without O_CREAT this fails when the section is gone instead of making a new one.
	const int fd = open(section_path, O_RDWR);
	if (fd < 0)
		return false;
	const std::vector<uint8_t> pixels = frame_pixels(width, height, number);
	const uint32_t header[4] = {width, height, width * 4, number};
	// The number last: until it changes, a reader takes the frame for the one it already has.
	bool ok = write_at(fd, pixels.data(), pixels.size(), 16) && write_at(fd, header, 12, 0) &&
		  write_at(fd, &header[3], 4, 12);
	close(fd);
	return ok;
}

bool section_write_closed()
{
	const int fd = open(section_path, O_RDWR);
	if (fd < 0)
		return false;
	// Only the 16 header bytes change; the length stays, so existing mappings remain readable.
	const uint32_t closed[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
	bool ok = write_at(fd, closed, sizeof closed, 0);
	close(fd);
	return ok;
}

bool section_create_fifo()
{
	section_remove();
	return mkfifo(section_path, 0600) == 0;
}
