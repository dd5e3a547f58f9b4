#include "shm-platform.h"

#include <util/bmem.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// POSIX shared memory carries the Windows section's behaviour over as far as it can. Where it
// cannot, it errs on the safe side: an object someone else could read is refused, only the
// process that created an object ever sizes it, a stale smaller object is replaced rather than
// shrunk under a reader, and the name is removed on close because, unlike a Windows section, it
// would never vanish by itself (but only while it still leads to our own object).

static const char section_name[] = "/qrm_grabber";
static const char object_path[] = "/dev/shm/qrm_grabber";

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

// Whether the name still leads to the object behind `fd`: another publisher may have replaced
// it since, and its object is not ours to remove.
static bool name_leads_to(int fd)
{
	struct stat ours, named;
	return fstat(fd, &ours) == 0 && stat(object_path, &named) == 0 && ours.st_dev == named.st_dev &&
	       ours.st_ino == named.st_ino;
}

static void unlink_if_ours(int fd)
{
	if (name_leads_to(fd))
		shm_unlink(section_name);
}

// A creator sizes its object right after creating it. An empty object older than this was left
// by a publisher that died in between, and would otherwise block the name for good.
static const time_t abandoned_after_seconds = 2;

static bool abandoned(const struct stat &st)
{
	return time(nullptr) - st.st_mtim.tv_sec >= abandoned_after_seconds;
}

// Only the process that created the object sizes it: sizing an object that another publisher
// is already writing into would shrink it under that publisher's copy.
static int create_sized(uint32_t size)
{
	const int fd = shm_open(section_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	if (ftruncate(fd, (off_t)size) != 0) {
		const int error = errno;
		// Left empty, the name would keep every other publisher out.
		unlink_if_ours(fd);
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

static int open_sized(uint32_t size)
{
	// A few rounds: each one after the first follows the removal of a stale object, or a name
	// that vanished between our two opens.
	for (int round = 0; round < 3; round++) {
		int fd = create_sized(size);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST) {
			remember_errno();
			return -1;
		}

		fd = shm_open(section_name, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
		if (fd < 0) {
			if (errno == ENOENT)
				continue;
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

		if ((uint64_t)st.st_size >= size)
			return fd;
		if (st.st_size == 0 && !abandoned(st)) {
			// Its creator is sizing it right now; the next frame tries again.
			last_error_code = EAGAIN;
			close(fd);
			return -1;
		}

		// Smaller, left by a crashed or earlier publisher, or empty and abandoned. Its readers
		// keep their mapping of it.
		unlink_if_ours(fd);
		close(fd);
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
	unlink_if_ours(section->fd);
	const bool closed = close(section->fd) == 0;
	if (!closed)
		remember_errno();
	bfree(section);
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
