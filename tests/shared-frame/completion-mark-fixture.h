#pragma once

// The completion mark "qrm_grabber.done" seen through the test's own hold on it, as a reader in
// another process sees it.

#include "shared-frame-fixture.h"

#include "completion-mark.h"
#include "platform/shm-platform.h"

#include <string.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

inline completion_mark_record read_mark(const section_probe *mark)
{
	completion_mark_record record = {};
	const std::vector<uint8_t> bytes = probe_bytes(mark, 0, sizeof(record));
	memcpy(&record, bytes.data(), sizeof(record));
	return record;
}

inline shared_frame_header header_in(const section_probe *region)
{
	return {probe_u32(region, 0), probe_u32(region, 4), probe_u32(region, 8), probe_u32(region, 12)};
}

inline bool same(const shared_frame_header &a, const shared_frame_header &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

inline uint32_t own_process_id()
{
	return shm_platform_native.process_id();
}

class CompletionMark : public SharedFrameTest {
      protected:
	void TearDown() override
	{
		probe_release(&mark);
		SharedFrameTest::TearDown();
	}

	section_probe mark = {};
};

#ifndef _WIN32
// The id of a process that ran and is gone, reaped.
inline pid_t dead_process_id()
{
	const pid_t gone = fork();
	if (gone == 0)
		_exit(0);
	EXPECT_EQ(waitpid(gone, nullptr, 0), gone);
	return gone;
}

// Puts `record` under the mark's name as a fresh object, the way another publisher left it, and
// returns the open object (-1 on failure) for the caller to hold or close.
inline int plant_mark(const completion_mark_record &record)
{
	const int fd = shm_open("/qrm_grabber.done", O_RDWR | O_CREAT | O_EXCL, 0600);
	EXPECT_GE(fd, 0);
	if (fd >= 0 && pwrite(fd, &record, sizeof(record), 0) != (ssize_t)sizeof(record)) {
		ADD_FAILURE() << "cannot write the planted mark";
		close(fd);
		return -1;
	}
	return fd;
}
#endif
