// How long "qrm_grabber" lives and what size it has when a reader in another process holds it
// across the publisher's close: the Win32 section semantics the publisher is written for.

#include "fake-host.h"
#include "reader-process.h"

#include <stdio.h>

// The error code Windows gives for mapping `bytes` of the existing section, found by trying.
static DWORD map_error_for(uint32_t bytes)
{
	HANDLE section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, L"qrm_grabber");
	if (!section)
		return 0;
	DWORD code = 0;
	void *view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
	if (view)
		UnmapViewOfFile(view);
	else
		code = GetLastError();
	CloseHandle(section);
	return code;
}

using section_lifetime = loaded_plugin;

TEST_F(section_lifetime, ReadersHoldKeepsTheSectionAndItsSize)
{
	reader_process reader;
	ASSERT_TRUE(start_reader(&reader));

	// The reader keeps the section of a 64 x 32 publisher across that publisher's end.
	filtered_source first;
	make_source(&first, 64, 32);
	void *publisher = info->create(nullptr, &first.filter);
	ASSERT_NE(publisher, nullptr);
	render(publisher, 1);
	EXPECT_EQ(ask_reader(&reader, "hold"), "ok");
	EXPECT_EQ(ask_reader(&reader, "frame 64 32 0 1"), "ok");
	info->destroy(publisher);
	EXPECT_EQ(ask_reader(&reader, "closed 64 32 1"), "ok");

	// A new publisher of a smaller size writes into that same section: the reader's old view
	// shows its frames.
	filtered_source second;
	make_source(&second, 32, 16);
	publisher = info->create(nullptr, &second.filter);
	ASSERT_NE(publisher, nullptr);
	render(publisher, 2);
	EXPECT_EQ(ask_reader(&reader, "frame 32 16 0 2"), "ok");

	// A larger size does not fit the held section: every frame fails to map it, the first says
	// so with the system's reason, and the reader goes on seeing the closed mark of the size
	// change.
	const uint32_t larger_bytes = 16 + 128 * 64 * 4;
	const DWORD expected_code = map_error_for(larger_bytes);
	ASSERT_NE(expected_code, 0u) << "a view larger than the section was mapped";
	char failure[64];
	snprintf(failure, sizeof(failure), "Failed to map shared memory: %lu", expected_code);

	clear_log();
	second.video.width = 128;
	second.video.height = 64;
	for (int frame = 1; frame <= 3; frame++) {
		render(publisher, (uint8_t)(2 + frame));
		const std::vector<std::string> errors = log_lines(LOG_ERROR);
		ASSERT_EQ(errors.size(), 2u) << "frame " << frame;
		EXPECT_EQ(errors[0], failure);
		const std::string reason = errors[1];
		const std::string start = "The shared memory qrm_grabber could not be mapped: ";
		const std::string end = " (" + std::to_string(expected_code) +
					"); trying again every frame, logged again only if the error changes";
		EXPECT_EQ(reason.rfind(start, 0), 0u) << reason;
		ASSERT_GE(reason.size(), start.size() + end.size());
		EXPECT_EQ(reason.substr(reason.size() - end.size()), end) << reason;
	}
	const std::string closed = "Closed the shared memory", opened = "Opened shared memory connection";
	EXPECT_EQ(log_lines(LOG_INFO), std::vector<std::string>{closed});
	EXPECT_EQ(ask_reader(&reader, "closed 32 16 2"), "ok");

	// Once the reader lets go, the next frame makes a section of the right size; the count of
	// frames went on only with the frames that were published.
	EXPECT_EQ(ask_reader(&reader, "release"), "ok");
	render(publisher, 6);
	const std::string healed = "The shared memory opened after 3 failed tries";
	EXPECT_EQ(log_lines(LOG_INFO), (std::vector<std::string>{closed, opened, healed}));
	EXPECT_EQ(ask_reader(&reader, "hold"), "ok");
	EXPECT_EQ(ask_reader(&reader, "frame 128 64 1 6"), "ok");
	EXPECT_EQ(ask_reader(&reader, "release"), "ok");

	// With the publisher's handle, the last one, closed, the name is gone.
	info->destroy(publisher);
	EXPECT_EQ(log_lines(LOG_INFO), (std::vector<std::string>{closed, opened, healed, closed}));
	EXPECT_EQ(ask_reader(&reader, "absent"), "ok");
	EXPECT_EQ(stop_reader(&reader), 0u);
	EXPECT_EQ(obs->live_allocations, 0);
}
