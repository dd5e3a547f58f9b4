#pragma once

// The completion mark "qrm_grabber.done" seen through the test's own hold on it, as a reader in
// another process sees it.

#include "shared-frame-fixture.h"

#include "completion-mark.h"
#include "platform/shm-platform.h"

#include <string.h>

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
