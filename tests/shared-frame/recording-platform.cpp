#include "recording-platform.h"

#include "platform/shm-platform.h"

#ifndef _WIN32
#include "kernel-copy.h"
#endif

namespace recording_platform {
namespace {

struct state {
	std::vector<std::string> calls;
	std::vector<void *> closed;
	std::vector<std::string> writes;
	void *created;
	std::string failing_op;
	unsigned long failure_code;
	// Whether the last call was one that failed on request, so last_error must report its code.
	bool failure_pending;
	std::function<void(uint32_t, uint32_t)> before_write_mark;
};

state &st()
{
	static state s;
	return s;
}

bool failing(const char *op)
{
	st().failure_pending = st().failing_op == op;
	return st().failure_pending;
}

void *recording_create_or_open(shm_object_slot *slot, uint32_t size)
{
	st().calls.push_back("create_or_open " + std::to_string(size));
	if (failing("create_or_open"))
		return nullptr;
	void *section = shm_platform_native.create_or_open(slot, size);
	if (section)
		st().created = section;
	return section;
}

uint8_t *recording_map(void *section, uint32_t size)
{
	st().calls.push_back("map " + std::to_string(size));
	if (failing("map"))
		return nullptr;
	return shm_platform_native.map(section, size);
}

void recording_flush(uint8_t *view, uint32_t bytes)
{
	st().calls.push_back("flush " + std::to_string(bytes));
	st().failure_pending = false;
	shm_platform_native.flush(view, bytes);
}

void recording_unmap(void *section, uint8_t *view)
{
	st().calls.push_back("unmap");
	st().failure_pending = false;
	shm_platform_native.unmap(section, view);
}

bool recording_close(void *section)
{
	st().calls.push_back("close");
	st().closed.push_back(section);
	const bool closed = shm_platform_native.close(section);
	return !failing("close") && closed;
}

unsigned long recording_last_error()
{
	st().calls.push_back("last_error");
	return st().failure_pending ? st().failure_code : shm_platform_native.last_error();
}

// Writes and the opening of the completion mark can be made to fail. They are kept apart from
// calls(), which records the section's life: writes() gives their order.
bool recording_write(void *section, uint8_t *view, uint32_t offset, const void *bytes, uint32_t count)
{
	st().writes.push_back("section " + std::to_string(offset) + "+" + std::to_string(count));
	if (failing("write"))
		return false;
	return shm_platform_native.write(section, view, offset, bytes, count);
}

bool recording_write_mark(void *mark, uint32_t offset, const void *bytes, uint32_t count)
{
	st().writes.push_back("mark " + std::to_string(offset) + "+" + std::to_string(count));
	if (st().before_write_mark)
		st().before_write_mark(offset, count);
	if (failing("write_mark"))
		return false;
	return shm_platform_native.write_mark(mark, offset, bytes, count);
}

void *recording_open_mark(shm_object_slot *slot, uint32_t size)
{
	if (failing("open_mark"))
		return nullptr;
	return shm_platform_native.open_mark(slot, size);
}

// Failing, it answers as a kernel or sandbox without open-file-description locks does.
shm_mark_lock recording_lock_mark(void *mark)
{
	if (failing("lock_mark"))
		return SHM_MARK_LOCK_UNAVAILABLE;
	return shm_platform_native.lock_mark(mark);
}

const shm_platform_ops recording_ops = {
    recording_create_or_open,
    recording_map,
    recording_flush,
    recording_unmap,
    recording_close,
    recording_last_error,
    recording_write,
    shm_platform_native.read,
    shm_platform_native.still_named,
    recording_open_mark,
    recording_write_mark,
    shm_platform_native.read_mark,
    shm_platform_native.close_mark,
    recording_lock_mark,
    shm_platform_native.process_id,
    shm_platform_native.process_start_time,
    shm_platform_native.process_is,
};

} // namespace

void install()
{
	st() = state{};
	shm_platform = &recording_ops;
#ifndef _WIN32
	// The way frames go into the section is said once per process, at whichever test maps a
	// section first; as said already, every test's log holds only what the test itself caused.
	shm_copy_route_said = qrm_kernel_copy_refusal(true) == 0 ? SHM_COPY_KERNEL : SHM_COPY_DESCRIPTOR;
	// Likewise the sandbox's notice, which the tests of it ask for themselves.
	shm_sandbox_notice_said = true;
#endif
}

void uninstall()
{
	shm_platform = &shm_platform_native;
}

void fail(const char *op, unsigned long code)
{
	st().failing_op = op;
	st().failure_code = code;
}

void before_write_mark(std::function<void(uint32_t offset, uint32_t count)> hook)
{
	st().before_write_mark = std::move(hook);
}

void stop_failing()
{
	st().failing_op.clear();
}

const std::vector<std::string> &calls()
{
	return st().calls;
}

void clear_calls()
{
	st().calls.clear();
	st().closed.clear();
	st().writes.clear();
}

const std::vector<std::string> &writes()
{
	return st().writes;
}

void *last_created()
{
	return st().created;
}

const std::vector<void *> &closed()
{
	return st().closed;
}

} // namespace recording_platform
