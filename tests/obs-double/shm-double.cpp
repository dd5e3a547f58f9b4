/*
 * Plays the shared memory platform inside one process: the section and its completion mark are
 * plain vectors, and handles are addresses of tokens. The install function clears the state and
 * points shm_platform at the table of fakes, which the code under test then calls; uninstall puts
 * the native table back. A section lasts while a handle, a view or the simulated reader holds it.
 * That is checked on close and when the reader's hold changes, so views have to be unmapped before
 * the last close for it to vanish.
 */
#include "shm-double.h"

#include "platform/shm-platform.h"

#include <map>
#include <string.h>

namespace shm_double {
namespace {

struct state {
	bool exists = false;
	std::vector<uint8_t> bytes;
	int handles = 0;
	int views = 0;
	// Stands for another process that keeps the section alive after the last handle is closed.
	bool reader = false;
	std::vector<std::string> calls;
	// For each operation, the first call to fail and how many fail from there.
	std::map<std::string, std::pair<unsigned, unsigned>> failures;
	std::map<std::string, unsigned> seen;
	unsigned long last_error = 0;
	uint32_t requested = 0;
	std::vector<uint8_t> flushed;
	char handle_token;
	std::vector<uint8_t> mark;
	int mark_handles = 0;
	char mark_token;
};

state &st()
{
	static state s;
	return s;
}

bool failing(const char *op)
{
	auto it = st().failures.find(op);
	const unsigned n = st().seen[op]++;
	// The subtraction keeps a large count from wrapping. With from 1 and count 1, only the second
	// call after the request fails.
	return it != st().failures.end() && n >= it->second.first && n - it->second.first < it->second.second;
}

void drop_if_unheld()
{
	if (st().handles == 0 && st().views == 0 && !st().reader) {
		st().exists = false;
		st().bytes.clear();
	}
}

void *fake_create_or_open(shm_object_slot *, uint32_t size)
{
	st().calls.push_back("create_or_open " + std::to_string(size));
	// Noted before the failure check, so a refused request still shows its size.
	st().requested = size;
	if (failing("create_or_open")) {
		st().last_error = create_error_code;
		return nullptr;
	}
	// An existing section keeps its bytes and its size, whatever size is asked for. Opening a
	// 100-byte section with 200 succeeds, but mapping 200 bytes of it then fails.
	if (!st().exists) {
		st().exists = true;
		st().bytes.assign(size, 0);
	}
	st().handles++;
	return &st().handle_token;
}

uint8_t *fake_map(void *section, uint32_t size)
{
	st().calls.push_back("map " + std::to_string(size));
	if (section != &st().handle_token || failing("map") || size > st().bytes.size()) {
		st().last_error = map_error_code;
		return nullptr;
	}
	st().views++;
	return st().bytes.data();
}

void fake_flush(uint8_t *view, uint32_t bytes)
{
	st().calls.push_back("flush " + std::to_string(bytes));
	// Copies the bytes, so that later writes to the view don't change what a test sees as flushed.
	st().flushed.assign(view, view + bytes);
}

void fake_unmap(void *, uint8_t *)
{
	st().calls.push_back("unmap");
	st().views--;
}

bool fake_close(void *section)
{
	st().calls.push_back("close");
	if (section != &st().handle_token || failing("close")) {
		st().last_error = close_error_code;
		// Windows forgets a handle whose close failed just the same.
		st().handles--;
		drop_if_unheld();
		return false;
	}
	st().handles--;
	drop_if_unheld();
	return true;
}

unsigned long fake_last_error()
{
	return st().last_error;
}

bool fake_write(void *section, uint8_t *view, uint32_t offset, const void *bytes, uint32_t count)
{
	// The sum is taken in 64 bits: offset 4294967295 plus count 2 would wrap to 1 in 32 bits and
	// pass. The view has to be the start of the section.
	if (section != &st().handle_token || view != st().bytes.data() || (uint64_t)offset + count > st().bytes.size())
		return false;
	memcpy(view + offset, bytes, count);
	return true;
}

bool fake_read(void *section, uint8_t *view, uint32_t offset, void *bytes, uint32_t count)
{
	if (section != &st().handle_token || view != st().bytes.data() || (uint64_t)offset + count > st().bytes.size())
		return false;
	memcpy(bytes, view + offset, count);
	return true;
}

bool fake_still_named(void *)
{
	return true;
}

// The completion mark: like the section, it lives while a handle holds it.
void *fake_open_mark(shm_object_slot *, uint32_t size)
{
	st().calls.push_back("open_mark " + std::to_string(size));
	if (failing("open_mark")) {
		st().last_error = create_error_code;
		return nullptr;
	}
	// The first opener sizes and zeroes the mark; later ones share its contents and their size is
	// ignored.
	if (st().mark_handles++ == 0)
		st().mark.assign(size, 0);
	return &st().mark_token;
}

bool fake_write_mark(void *mark, uint32_t offset, const void *bytes, uint32_t count)
{
	if (mark != &st().mark_token || (uint64_t)offset + count > st().mark.size())
		return false;
	memcpy(st().mark.data() + offset, bytes, count);
	return true;
}

bool fake_read_mark(void *mark, uint32_t offset, void *bytes, uint32_t count)
{
	if (mark != &st().mark_token || (uint64_t)offset + count > st().mark.size())
		return false;
	memcpy(bytes, st().mark.data() + offset, count);
	return true;
}

void fake_close_mark(void *mark)
{
	st().calls.push_back("close_mark");
	// The contents go with the last handle; an unknown handle changes nothing.
	if (mark == &st().mark_token && --st().mark_handles == 0)
		st().mark.clear();
}

// Windows semantics, as the rest of the double: no owner lock.
shm_mark_lock fake_lock_mark(void *)
{
	return SHM_MARK_LOCK_UNAVAILABLE;
}

uint32_t fake_process_id()
{
	return 4242;
}

uint64_t fake_process_start_time(uint32_t)
{
	return 1;
}

bool fake_process_is(uint32_t, uint64_t)
{
	// Holds for whatever number and start time are given, so an owner never appears to have
	// exited.
	return true;
}

// Filled by position, so the order must follow the fields of shm_platform_ops.
const shm_platform_ops fake_ops = {
    fake_create_or_open,     fake_map,        fake_flush,      fake_unmap,       fake_close,
    fake_last_error,         fake_write,      fake_read,       fake_still_named, fake_open_mark,
    fake_write_mark,         fake_read_mark,  fake_close_mark, fake_lock_mark,   fake_process_id,
    fake_process_start_time, fake_process_is,
};

} // namespace

void install()
{
	st().exists = false;
	st().bytes.clear();
	st().handles = 0;
	st().views = 0;
	st().reader = false;
	st().calls.clear();
	st().failures.clear();
	st().seen.clear();
	st().last_error = 0;
	st().requested = 0;
	st().flushed.clear();
	st().mark.clear();
	st().mark_handles = 0;
	shm_platform = &fake_ops;
}

void uninstall()
{
	shm_platform = &shm_platform_native;
}

// Restarting the count makes from relative to this request, not to calls made earlier.
void fail(const char *op, unsigned from, unsigned count)
{
	st().failures[op] = {from, count};
	st().seen[op] = 0;
}

void hold_as_reader(bool hold)
{
	st().reader = hold;
	// Letting go may be what ends the section, if its handles and views are already gone.
	drop_if_unheld();
}

bool exists()
{
	return st().exists;
}

// Refers to the live section, so it becomes empty once the section is dropped.
const std::vector<uint8_t> &bytes()
{
	return st().bytes;
}

std::vector<std::string> calls()
{
	return st().calls;
}

int open_handles()
{
	return st().handles;
}

int mapped_views()
{
	return st().views;
}

std::vector<uint8_t> last_flushed()
{
	return st().flushed;
}

const std::vector<uint8_t> &mark_bytes()
{
	return st().mark;
}

int open_mark_handles()
{
	return st().mark_handles;
}

uint32_t last_requested_size()
{
	return st().requested;
}

} // namespace shm_double
