#include "completion-mark.h"
#include "image-capture-filter.h"
#include "platform/shm-platform.h"

#include <obs-module.h>

#include <atomic>
#include <chrono>
#include <string.h>

// An id for this opening of the mark, so that the values one publisher writes into begin and
// end are never those of another, nor of its own earlier opening. Not a secret: it only has
// to differ.
static uint32_t opening_id(const void *salt)
{
	static std::atomic<uint64_t> openings{0};
	uint64_t x = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
	x ^= (uint64_t)shm_platform->process_id() << 32;
	x ^= (uint64_t)(uintptr_t)salt;
	x += ++openings * 0x9E3779B97F4A7C15ull;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	x ^= x >> 31;
	const uint32_t id = (uint32_t)x;
	return id ? id : 1u;
}

static void give_up_mark_for(image_capture_filter_data *filter, const char *what, unsigned long code)
{
	if (filter->mark) {
		shm_platform->close_mark(filter->mark);
		filter->mark = nullptr;
	}
	if (!filter->mark_failure_logged) {
		blog(LOG_WARNING, "Failed to %s the completion mark: %lu; frames are published without it", what, code);
		filter->mark_failure_logged = true;
	}
}

static void give_up_mark(image_capture_filter_data *filter, const char *what)
{
	give_up_mark_for(filter, what, shm_platform->last_error());
}

static void say_contested(void)
{
	blog(LOG_WARNING, "Another publisher writes the shared memory too; its readers cannot rely on the "
			  "completion mark");
}

static bool write_contested(image_capture_filter_data *filter, uint32_t value)
{
	if (shm_platform->write_mark(filter->mark, offsetof(completion_mark_record, contested), &value, sizeof(value)))
		return true;
	give_up_mark(filter, "write");
	return false;
}

static void set_contested(image_capture_filter_data *filter)
{
	filter->mark_contested = true;
	if (write_contested(filter, 1))
		say_contested();
}

// Writes this publisher in as the mark's owner. The contest is never written here: with the
// lock, another publisher decides that it is second as soon as our lock is taken, which is before
// these writes, and its contest must outlive them.
static bool write_owner(image_capture_filter_data *filter, shm_mark_lock lock)
{
	// The start time and the lock flag first: until the id follows, a reader finds the old id
	// with a start time that is not its owner's, and trusts neither. Readers of earlier versions
	// ignore the flag and go on judging the id and start time, which are still written. The magic
	// last, so that a mark made just now is worth nothing to a reader until its owner is in it.
	const uint32_t self = shm_platform->process_id();
	struct {
		uint64_t start;
		uint32_t flags;
		uint32_t reserved;
	} owner = {shm_platform->process_start_time(self), lock == SHM_MARK_LOCKED ? qrm_mark_flag_owner_locks : 0u,
		   0u};
	static_assert(sizeof(owner) == qrm_mark_size - qrm_mark_owner_start_at);
	const uint32_t identity[2] = {completion_mark_magic, completion_mark_version};
	return shm_platform->write_mark(filter->mark, offsetof(completion_mark_record, owner_start), &owner,
					sizeof(owner)) &&
	       shm_platform->write_mark(filter->mark, offsetof(completion_mark_record, owner_pid), &self,
					sizeof(self)) &&
	       shm_platform->write_mark(filter->mark, 0, identity, sizeof(identity));
}

// `fresh_tries`: how often a mark whose contest belongs to a publisher that is gone may still be
// replaced by a fresh one.
static void open_mark(image_capture_filter_data *filter, int fresh_tries)
{
	filter->mark = shm_platform->open_mark(&filter->mark_slot, sizeof(completion_mark_record));
	if (!filter->mark) {
		const unsigned long code = shm_platform->last_error();
		// Another publisher created it and is sizing it: it is about to own it, and frames we
		// wrote now would pass for its own. The next frame tries again; an object left empty
		// by a creator that died is replaced after a while.
		filter->mark_being_made = code == shm_error_being_made;
		if (!filter->mark_being_made)
			give_up_mark_for(filter, "open", code);
		return;
	}
	filter->mark_being_made = false;

	// Taken before anything is read, so that of two publishers opening the mark at once only
	// one can find it free.
	const shm_mark_lock lock = shm_platform->lock_mark(filter->mark);
	completion_mark_record found;
	if (!shm_platform->read_mark(filter->mark, 0, &found, sizeof(found))) {
		give_up_mark(filter, "read");
		return;
	}
	filter->mark_ended = false;
	filter->mark_sequence = (uint64_t)opening_id(filter) << 32;
	if (lock == SHM_MARK_LOCK_HELD) {
		// Another publisher owns the mark and runs, whatever its id means here: a second OBS.
		// Its identity stays; only the contest is added, which readers and it both see.
		set_contested(filter);
		return;
	}

	// Someone else alive who wrote this mark, and so writes the region, is another OBS. A mark
	// whose owner is gone, its id perhaps given to another process since, is taken over. With
	// the lock ours, an owner that promised to lock is gone; one that never locks (an earlier
	// version) is judged by its id and start time, as it always was.
	const uint32_t self = shm_platform->process_id();
	const bool owner_locked = (found.flags & qrm_mark_flag_owner_locks) != 0 && lock == SHM_MARK_LOCKED;
	const bool shared = found.magic == completion_mark_magic && !owner_locked && found.owner_pid != self &&
			    shm_platform->process_is(found.owner_pid, found.owner_start);

	// With the lock, a contest found here belongs to a publisher that is gone, or to one that
	// contests us right now: it cannot be told which, so it is never cleared in place. A fresh
	// mark under the name starts uncontested, and a publisher that contests us finds it and
	// contests it too. Without the lock a second publisher goes by the identity, which it can read
	// only once we wrote it, so the contest of a publisher that is gone is cleared before that.
	const bool found_contested = found.contested != 0;
	if (!shared && found_contested && lock == SHM_MARK_LOCKED && fresh_tries > 0) {
		shm_platform->close_mark(filter->mark);
		filter->mark = nullptr;
		open_mark(filter, fresh_tries - 1);
		return;
	}
	const bool contested = shared || (found_contested && lock == SHM_MARK_LOCKED);
	// Cleared while the identity still names the owner that is gone: nobody contests us before
	// they can read ours.
	if (found_contested && !contested && !write_contested(filter, 0))
		return;
	if (!write_owner(filter, lock)) {
		give_up_mark(filter, "write");
		return;
	}
	if (shared && !write_contested(filter, 1))
		return;
	filter->mark_contested = contested;
	if (contested)
		say_contested();
}

void completion_mark_open(image_capture_filter_data *filter)
{
	if (filter->mark)
		return;
	open_mark(filter, 1);
}

bool completion_mark_ready(image_capture_filter_data *filter)
{
	if (!filter->mark)
		completion_mark_open(filter);
	return !filter->mark_being_made;
}

static bool anyone_else_wrote(image_capture_filter_data *filter)
{
	uint8_t mark[32];
	shared_frame_header region;
	if (!shm_platform->read_mark(filter->mark, offsetof(completion_mark_record, begin), mark, sizeof(mark)) ||
	    !shm_platform->read(filter->shm_handle, filter->shm_view, 0, &region, sizeof(region)))
		// Shrunk under us: someone else's doing.
		return true;
	uint64_t begin, end;
	memcpy(&begin, mark, 8);
	memcpy(&end, mark + 24, 8);
	return begin != filter->mark_sequence || end != filter->mark_sequence ||
	       memcmp(&region, &filter->mark_last_header, sizeof(region)) != 0;
}

void completion_mark_keep_named(image_capture_filter_data *filter)
{
	if (filter->mark && !shm_platform->still_named(filter->mark)) {
		// Removed or replaced under us: readers would never find what we write into it. Those
		// that hold it find it unusable from now on and look for it by name again, instead of
		// trusting a mark that will never move. Its lock goes with the close.
		const uint32_t no_magic = 0;
		shm_platform->write_mark(filter->mark, offsetof(completion_mark_record, magic), &no_magic,
					 sizeof(no_magic));
		shm_platform->close_mark(filter->mark);
		filter->mark = nullptr;
		completion_mark_open(filter);
	}
}

void completion_mark_begin(image_capture_filter_data *filter, const shared_frame_header &header)
{
	if (!filter->mark)
		return;

	// Checked before our own first write, so that a reader whose copy caught another writer's
	// bytes finds the mark contested when it looks again.
	// Only after a publication of ours that ended: one that failed halfway leaves begin and end
	// apart by itself.
	if (!filter->mark_contested && filter->mark_ended && anyone_else_wrote(filter)) {
		set_contested(filter);
		if (!filter->mark)
			return;
	}

	uint64_t next = filter->mark_sequence + 1;
	if ((uint32_t)next == 0)
		next = (filter->mark_sequence & 0xFFFFFFFF00000000ull) | 1u;
	filter->mark_sequence = next;
	filter->mark_last_header = header;
	filter->mark_ended = false;

	uint8_t begin[24];
	memcpy(begin, &next, 8);
	memcpy(begin + 8, &header, sizeof(header));
	if (!shm_platform->write_mark(filter->mark, offsetof(completion_mark_record, begin), begin, sizeof(begin))) {
		give_up_mark(filter, "write");
		return;
	}
	// The begin value must be visible before any byte of the region that follows it. Through
	// the descriptor each write is a system call, which no store passes on x86-64; into a
	// Windows view the fence keeps the compiler and processor from moving the region's stores
	// ahead.
	std::atomic_thread_fence(std::memory_order_release);
}

void completion_mark_end(image_capture_filter_data *filter)
{
	if (!filter->mark)
		return;
	// Every byte of the region written before the end value becomes visible.
	std::atomic_thread_fence(std::memory_order_release);
	const uint64_t end = filter->mark_sequence;
	if (!shm_platform->write_mark(filter->mark, offsetof(completion_mark_record, end), &end, sizeof(end)))
		give_up_mark(filter, "write");
	else
		filter->mark_ended = true;
}

void completion_mark_close(image_capture_filter_data *filter)
{
	filter->mark_being_made = false;
	if (!filter->mark)
		return;
	shm_platform->close_mark(filter->mark);
	filter->mark = nullptr;
}
