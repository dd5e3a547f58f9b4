#include "shm-platform.h"

#include "kernel-copy.h"
#include "owner-lock.h"
#include "process-identity.h"
#include "qrm-wire-format.h"

#include <obs-module.h>

#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// POSIX shared memory carries the Windows section's behaviour over as far as it can. Where it
// cannot, it errs on the safe side: an object someone else could read or reach by another name
// is refused, only the process that created an object ever sizes it, a stale smaller object is
// replaced rather than shrunk under a reader, and the name is removed on close because, unlike
// a Windows section, it would never vanish by itself (but only while it still leads to our own
// object). Another process of the same user can shrink the object at any time, and OBS must
// survive that: the section is mapped, but only the kernel copies into the mapping
// (kernel-copy.h), and whatever that copy cannot prove landed goes through the descriptor, whose
// writes cannot fault and grow a shrunk object again.

struct shm_object_name {
	const char *shm;
	const char *path;
};

static const shm_object_name section_name = {QRM_SECTION_POSIX_NAME, QRM_SECTION_POSIX_PATH};
static const shm_object_name mark_name = {QRM_MARK_POSIX_NAME, QRM_MARK_POSIX_PATH};

// Lives in the caller's slot. The object's device and inode, taken once at open, are what the
// name must still lead to: checked every frame, so without asking the descriptor again. The
// mapping is null for the mark, and where the kernel will not copy into it.
struct posix_object {
	int fd;
	const shm_object_name *name;
	dev_t dev;
	ino_t ino;
	uint8_t *mapping;
	uint32_t mapped;
};
static_assert(sizeof(posix_object) <= sizeof(shm_object_slot));
static_assert(alignof(posix_object) <= alignof(shm_object_slot));

static thread_local unsigned long last_error_code;

static void remember_errno(void)
{
	last_error_code = (unsigned long)errno;
}

static uint64_t clock_monotonic_ms(void)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

uint64_t (*shm_monotonic_ms)(void) = clock_monotonic_ms;

// A second name (a hard link) would let us write into an object that is known by another
// name to someone who did not expect our frames in it.
static bool owned_privately(const struct stat &st)
{
	return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
	       st.st_nlink == 1;
}

// Whether the name still leads to the object behind `fd`: another publisher may have replaced
// it since, and its object is not ours to remove.
static bool name_leads_to(const shm_object_name &name, int fd)
{
	struct stat ours, named;
	return fstat(fd, &ours) == 0 && stat(name.path, &named) == 0 && ours.st_dev == named.st_dev &&
	       ours.st_ino == named.st_ino;
}

static void unlink_if_ours(const shm_object_name &name, int fd)
{
	if (name_leads_to(name, fd))
		shm_unlink(name.shm);
}

// A creator sizes its object right after creating it. An object that this process has seen
// empty for this long was left by a publisher that died in between, and would otherwise block
// the name for good. Its time stamps are not asked: a wall clock stepped back would make one
// lie in the future, and whole seconds are too coarse.
static const uint64_t abandoned_after_ms = 2000;

struct empty_sighting {
	dev_t dev;
	ino_t ino;
	uint64_t since_ms;
	bool valid;
};

static empty_sighting empty_seen[2];

static bool abandoned(const struct stat &st, empty_sighting &seen)
{
	const uint64_t now = shm_monotonic_ms();
	if (!seen.valid || seen.dev != st.st_dev || seen.ino != st.st_ino) {
		seen = {st.st_dev, st.st_ino, now, true};
		return false;
	}
	return now - seen.since_ms >= abandoned_after_ms;
}

// Only the process that created the object sizes it: sizing an object that another publisher
// is already writing into would shrink it under that publisher's copy.
static int create_sized(const shm_object_name &name, uint32_t size)
{
	const int fd = shm_open(name.shm, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	if (ftruncate(fd, (off_t)size) != 0) {
		const int error = errno;
		// Left empty, the name would keep every other publisher out.
		unlink_if_ours(name, fd);
		close(fd);
		errno = error;
		return -1;
	}
	return fd;
}

static int open_sized(const shm_object_name &name, uint32_t size, empty_sighting &seen)
{
	// A few rounds: each one after the first follows the removal of a stale object, or a name
	// that vanished between our two opens.
	for (int round = 0; round < 3; round++) {
		int fd = create_sized(name, size);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST) {
			remember_errno();
			return -1;
		}

		fd = shm_open(name.shm, O_RDWR | O_NONBLOCK | O_CLOEXEC, 0);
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
		if (st.st_size == 0 && !abandoned(st, seen)) {
			// Its creator is sizing it right now; the next frame tries again.
			last_error_code = EAGAIN;
			close(fd);
			return -1;
		}

		// Smaller, left by a crashed or earlier publisher, or empty and abandoned. Its readers
		// keep their hold of it.
		unlink_if_ours(name, fd);
		close(fd);
	}
	last_error_code = EEXIST;
	return -1;
}

static void *open_object(shm_object_slot *slot, const shm_object_name &name, uint32_t size, empty_sighting &seen)
{
	const int fd = open_sized(name, size, seen);
	if (fd < 0)
		return nullptr;
	struct stat st;
	if (fstat(fd, &st) != 0) {
		remember_errno();
		close(fd);
		return nullptr;
	}
	auto *object = reinterpret_cast<posix_object *>(slot);
	*object = {fd, &name, st.st_dev, st.st_ino, nullptr, 0};
	return object;
}

static void unmap_object(posix_object *object)
{
	if (object->mapping)
		munmap(object->mapping, object->mapped);
	object->mapping = nullptr;
	object->mapped = 0;
}

// Descriptors of the marks whose owner lock this process holds. The lock belongs to the open
// object, and a child that fork() makes without exec (a script's os.fork, a multiprocessing
// worker, another plug-in's helper) shares that object: it would hold the lock for its whole life,
// and after OBS died every later publisher would take itself for a second one. So every such child
// closes them first thing; the lock stays with the parent's own descriptors. Few: one active
// instance publishes per process.
static std::atomic<int> locked_marks[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

static void close_locked_marks_in_child(void)
{
	for (std::atomic<int> &fd : locked_marks) {
		const int held = fd.exchange(-1);
		if (held >= 0)
			close(held);
	}
}

static void remember_locked_mark(int fd)
{
	// glibc forgets a library's handlers when the library is unloaded.
	static const bool registered = pthread_atfork(nullptr, nullptr, close_locked_marks_in_child) == 0;
	if (!registered)
		return;
	for (std::atomic<int> &slot : locked_marks) {
		int free_slot = -1;
		if (slot.compare_exchange_strong(free_slot, fd))
			return;
	}
}

// Before the descriptor is closed: a child made in between then keeps the lock, where the other
// order could make it close a descriptor of its own that reuses the number.
static void forget_locked_mark(int fd)
{
	for (std::atomic<int> &slot : locked_marks) {
		int held = fd;
		if (slot.compare_exchange_strong(held, -1))
			return;
	}
}

static bool close_object(void *handle)
{
	auto *object = static_cast<posix_object *>(handle);
	forget_locked_mark(object->fd);
	unmap_object(object);
	unlink_if_ours(*object->name, object->fd);
	const bool closed = close(object->fd) == 0;
	if (!closed)
		remember_errno();
	object->fd = -1;
	return closed;
}

static bool write_through_descriptor(int fd, uint32_t offset, const void *bytes, uint32_t count)
{
	auto *from = static_cast<const uint8_t *>(bytes);
	uint64_t at = offset;
	while (count > 0) {
		// A write into an object someone truncated grows it again, and cannot fault.
		const ssize_t n = pwrite(fd, from, count, (off_t)at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			last_error_code = n < 0 ? (unsigned long)errno : (unsigned long)ENOSPC;
			return false;
		}
		from += n;
		at += (uint64_t)n;
		count -= (uint32_t)n;
	}
	return true;
}

// A copy the kernel left short, or that the object no longer wholly holds, is made again
// through the descriptor: the object shrank under it, and that write grows it back, so the
// frame still reaches its readers whole.
static bool write_at(void *handle, uint32_t offset, const void *bytes, uint32_t count)
{
	const auto *object = static_cast<posix_object *>(handle);
	const uint64_t end = (uint64_t)offset + count;
	if (object->mapping && count >= qrm_kernel_copy_min_bytes && end <= object->mapped &&
	    qrm_kernel_copy(object->mapping + offset, bytes, count, true) == count && qrm_object_holds(object->fd, end))
		return true;
	return write_through_descriptor(object->fd, offset, bytes, count);
}

static bool read_at(void *handle, uint32_t offset, void *bytes, uint32_t count)
{
	const int fd = static_cast<posix_object *>(handle)->fd;
	auto *to = static_cast<uint8_t *>(bytes);
	uint64_t at = offset;
	while (count > 0) {
		const ssize_t n = pread(fd, to, count, (off_t)at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			// Shrunk below what we ask for.
			last_error_code = n < 0 ? (unsigned long)errno : (unsigned long)ENODATA;
			return false;
		}
		to += n;
		at += (uint64_t)n;
		count -= (uint32_t)n;
	}
	return true;
}

static void *posix_create_or_open(shm_object_slot *slot, uint32_t size)
{
	return open_object(slot, section_name, size, empty_seen[0]);
}

shm_copy_route shm_copy_route_said = SHM_COPY_UNSAID;

static void say_copy_route(shm_copy_route route, const char *refused_call, int refusal)
{
	if (route == shm_copy_route_said)
		return;
	shm_copy_route_said = route;
	if (route == SHM_COPY_KERNEL)
		blog(LOG_INFO, "Frames go into the shared memory through process_vm_writev (from 3 MiB; "
			       "smaller ones through pwrite)");
	else
		blog(LOG_INFO, "Frames go into the shared memory through pwrite: %s failed (%s)", refused_call,
		     strerror(refusal));
}

// Maps the object for the kernel's copies, once per opened object, where the kernel makes them
// here: sandboxes often refuse process_vm_writev. Without the mapping every write goes through the
// descriptor.
static void map_for_kernel_copies(posix_object *object, uint32_t size)
{
	const int refusal = qrm_kernel_copy_refusal(true);
	if (refusal != 0) {
		say_copy_route(SHM_COPY_DESCRIPTOR, "process_vm_writev", refusal);
		return;
	}
	void *mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, object->fd, 0);
	if (mapping == MAP_FAILED) {
		say_copy_route(SHM_COPY_DESCRIPTOR, "mmap", errno);
		return;
	}
	object->mapping = static_cast<uint8_t *>(mapping);
	object->mapped = size;
	say_copy_route(SHM_COPY_KERNEL, nullptr, 0);
}

// The view only stands for "open for `size` bytes" (see the top of this file). An object shrunk
// since it was opened is refused here as a Windows section too small for the view would be.
static uint8_t *posix_map(void *handle, uint32_t size)
{
	auto *object = static_cast<posix_object *>(handle);
	struct stat st;
	if (fstat(object->fd, &st) != 0) {
		remember_errno();
		return nullptr;
	}
	if ((uint64_t)st.st_size < size) {
		last_error_code = EINVAL;
		return nullptr;
	}
	unmap_object(object);
	map_for_kernel_copies(object, size);
	return reinterpret_cast<uint8_t *>(object);
}

static void posix_flush(uint8_t *, uint32_t)
{
	// The kernel's copies and writes through the descriptor land in the shared pages at once.
}

static void posix_unmap(void *handle, uint8_t *)
{
	unmap_object(static_cast<posix_object *>(handle));
}

static bool posix_close(void *handle)
{
	return close_object(handle);
}

static unsigned long posix_last_error(void)
{
	return last_error_code;
}

static bool posix_write(void *handle, uint8_t *, uint32_t offset, const void *bytes, uint32_t count)
{
	return write_at(handle, offset, bytes, count);
}

static bool posix_read(void *handle, uint8_t *, uint32_t offset, void *bytes, uint32_t count)
{
	return read_at(handle, offset, bytes, count);
}

static bool posix_still_named(void *handle)
{
	// Removed, replaced by another object, or moved to another name: readers opening the name
	// can no longer reach what we write. A renamed object keeps its link, so only comparing the
	// object under the name with ours tells.
	const auto *object = static_cast<posix_object *>(handle);
	struct stat named;
	return stat(object->name->path, &named) == 0 && named.st_dev == object->dev && named.st_ino == object->ino;
}

static void *posix_open_mark(shm_object_slot *slot, uint32_t size)
{
	return open_object(slot, mark_name, size, empty_seen[1]);
}

static void posix_close_mark(void *mark)
{
	close_object(mark);
}

static shm_mark_lock posix_lock_mark(void *mark)
{
	const int fd = static_cast<posix_object *>(mark)->fd;
	switch (qrm_owner_lock_take(fd)) {
	case QRM_OWNER_LOCK_TAKEN:
		remember_locked_mark(fd);
		return SHM_MARK_LOCKED;
	case QRM_OWNER_LOCK_HELD:
		return SHM_MARK_LOCK_HELD;
	case QRM_OWNER_LOCK_UNAVAILABLE:
		break;
	}
	remember_errno();
	return SHM_MARK_LOCK_UNAVAILABLE;
}

static uint32_t posix_process_id(void)
{
	return (uint32_t)getpid();
}

const char shm_section_display_name[] = QRM_SECTION_POSIX_PATH;

void shm_error_text(unsigned long code, char *text, size_t size)
{
	// The GNU strerror_r may return its own static text instead of filling ours.
	const char *words = strerror_r((int)code, text, size);
	if (words != text)
		snprintf(text, size, "%s", words);
}

const shm_platform_ops shm_platform_native = {
    posix_create_or_open, posix_map,        posix_flush,      posix_unmap,
    posix_close,          posix_last_error, posix_write,      posix_read,
    posix_still_named,    posix_open_mark,  write_at,         read_at,
    posix_close_mark,     posix_lock_mark,  posix_process_id, qrm_process_start_time,
    qrm_process_is,
};

const shm_platform_ops *shm_platform = &shm_platform_native;
