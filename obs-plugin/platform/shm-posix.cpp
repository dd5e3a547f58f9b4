#include "shm-platform.h"

#include <util/bmem.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// POSIX shared memory carries the Windows section's behaviour over as far as it can. Where it
// cannot, it errs on the safe side: an object someone else could read is refused, a stale
// smaller object is replaced rather than shrunk under a reader, and the name is removed on
// close because, unlike a Windows section, it would never vanish by itself.

static const char section_name[] = "/qrm_grabber";

struct posix_section {
	int fd;
	uint32_t mapped_size;
};

static thread_local unsigned long last_error_code;

static void remember_errno(void)
{
	last_error_code = (unsigned long)errno;
}

static bool owned_privately(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

static int open_sized(uint32_t size)
{
	// Two rounds at most: the second follows the removal of a stale, smaller object.
	for (int round = 0; round < 2; round++) {
		const int fd = shm_open(section_name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (fd < 0) {
			remember_errno();
			return -1;
		}

		struct stat st;
		if (fstat(fd, &st) != 0) {
			remember_errno();
			close(fd);
			return -1;
		}
		if (!owned_privately(st)) {
			last_error_code = EACCES;
			close(fd);
			return -1;
		}

		if (st.st_size == 0) {
			if (ftruncate(fd, (off_t)size) != 0) {
				remember_errno();
				close(fd);
				return -1;
			}
			return fd;
		}
		if ((uint64_t)st.st_size >= size)
			return fd;

		// Left by a crashed or earlier publisher. Its readers keep their mapping of it.
		close(fd);
		shm_unlink(section_name);
	}
	last_error_code = EEXIST;
	return -1;
}

static void *posix_create_or_open(uint32_t size)
{
	const int fd = open_sized(size);
	if (fd < 0)
		return nullptr;

	auto *section = static_cast<posix_section *>(bzalloc(sizeof(posix_section)));
	if (!section) {
		last_error_code = ENOMEM;
		close(fd);
		return nullptr;
	}
	section->fd = fd;
	return section;
}

static uint8_t *posix_map(void *handle, uint32_t size)
{
	auto *section = static_cast<posix_section *>(handle);
	void *view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, section->fd, 0);
	if (view == MAP_FAILED) {
		remember_errno();
		return nullptr;
	}
	section->mapped_size = size;
	return static_cast<uint8_t *>(view);
}

static void posix_flush(uint8_t *view, uint32_t bytes)
{
	msync(view, bytes, MS_SYNC);
}

static void posix_unmap(void *handle, uint8_t *view)
{
	auto *section = static_cast<posix_section *>(handle);
	munmap(view, section->mapped_size);
	section->mapped_size = 0;
}

static bool posix_close(void *handle)
{
	auto *section = static_cast<posix_section *>(handle);
	const bool closed = close(section->fd) == 0;
	if (!closed)
		remember_errno();
	bfree(section);

	shm_unlink(section_name);
	return closed;
}

static unsigned long posix_last_error(void)
{
	return last_error_code;
}

const shm_platform_ops shm_platform_native = {
    posix_create_or_open, posix_map, posix_flush, posix_unmap, posix_close, posix_last_error,
};

const shm_platform_ops *shm_platform = &shm_platform_native;
