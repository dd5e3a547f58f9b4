// qrm-reader.dll, the Windows build of the reader library, against the section of the real DLL:
// the C API must tell the same states and copy the same frames as on Linux.

#include "fake-host.h"
#include "frame-pattern.h"
#include "reader-process.h"

#include <qrm_reader.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>

using reader_library = loaded_plugin;

static int wrong_pixels(const std::vector<uint8_t> &pixels, uint32_t width, uint32_t height, uint8_t generation)
{
	int wrong = 0;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			uint8_t expected[4];
			pattern_pixel(x, y, generation, expected);
			wrong += memcmp(pixels.data() + ((size_t)y * width + x) * 4, expected, 4) != 0;
		}
	}
	return wrong;
}

TEST_F(reader_library, FollowsTheRealPublisherThroughEachState)
{
	qrm_reader *reader = qrm_reader_create(0);
	ASSERT_NE(reader, nullptr);
	qrm_frame_header header = {};
	EXPECT_EQ(qrm_reader_poll(reader, &header), QRM_READER_ABSENT);

	filtered_source source;
	make_source(&source, 64, 32);
	void *publisher = info->create(nullptr, &source.filter);
	ASSERT_NE(publisher, nullptr);
	render(publisher, 7);

	std::vector<uint8_t> pixels(64 * 32 * 4);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 1000, pixels.data(), pixels.size(), &header), QRM_READER_FRAME);
	EXPECT_EQ(header.width, 64u);
	EXPECT_EQ(header.stride, 256u);
	EXPECT_EQ(header.frame_number, 0u);
	EXPECT_EQ(wrong_pixels(pixels, 64, 32, 7), 0);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 20, pixels.data(), pixels.size(), &header), QRM_READER_TIMEOUT);

	// Larger: the publisher can only make the new section once the reader has let go of the old.
	source.video.width = 128;
	render(publisher, 8);
	EXPECT_EQ(qrm_reader_poll(reader, &header), QRM_READER_CLOSED);
	render(publisher, 9);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 1000, pixels.data(), pixels.size(), &header),
		  QRM_READER_BUFFER_TOO_SMALL);
	pixels.resize((size_t)header.stride * header.height);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 1000, pixels.data(), pixels.size(), &header), QRM_READER_FRAME);
	EXPECT_EQ(header.width, 128u);
	EXPECT_EQ(wrong_pixels(pixels, 128, 32, 9), 0);

	qrm_reader_counters counters;
	qrm_reader_get_counters(reader, &counters);
	EXPECT_EQ(counters.reopens, 1u);

	info->destroy(publisher);
	EXPECT_EQ(qrm_reader_poll(reader, &header), QRM_READER_CLOSED);
	EXPECT_EQ(qrm_reader_poll(reader, &header), QRM_READER_ABSENT);
	qrm_reader_destroy(reader);
}

// The publisher stopped on cue in the middle of its copy into the section, as a publisher that
// lost its processor there would be. Once the frame is packed (the staging surface unmapped), a
// page in the middle of the plug-in's packed frame is made unreadable; the copy into the section
// faults on it, and the fault waits for the test's word before it gives the page back and lets
// the copy go on. The mark has been begun and the header written by then.
struct publication_pause {
	uint8_t *page;
	DWORD page_size;
	HANDLE reached;
	HANDLE go_on;
};
static publication_pause pause_point;

static void stop_in_next_copy(void)
{
	fake_obs_state *obs = fake_obs();
	obs->on_stagesurface_unmap = nullptr;
	const uintptr_t middle = (uintptr_t)obs->watched_block + obs->watched_size / 2;
	pause_point.page = reinterpret_cast<uint8_t *>(middle & ~(uintptr_t)(pause_point.page_size - 1));
	DWORD was;
	if (!VirtualProtect(pause_point.page, pause_point.page_size, PAGE_NOACCESS, &was))
		pause_point.page = nullptr;
}

static LONG CALLBACK wait_at_pause(EXCEPTION_POINTERS *exception)
{
	const EXCEPTION_RECORD *record = exception->ExceptionRecord;
	if (record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2 || !pause_point.page)
		return EXCEPTION_CONTINUE_SEARCH;
	const auto *at = reinterpret_cast<const uint8_t *>(record->ExceptionInformation[1]);
	if (at < pause_point.page || at >= pause_point.page + pause_point.page_size)
		return EXCEPTION_CONTINUE_SEARCH;
	SetEvent(pause_point.reached);
	WaitForSingleObject(pause_point.go_on, INFINITE);
	DWORD was;
	VirtualProtect(pause_point.page, pause_point.page_size, PAGE_READWRITE, &was);
	pause_point.page = nullptr;
	return EXCEPTION_CONTINUE_EXECUTION;
}

// One render, or renders until `stop`, on a thread of its own, so that the test can go on while
// the publisher is stopped in it or keeps writing.
struct render_job {
	loaded_plugin *host;
	void *publisher;
	uint8_t generation;
	volatile LONG stop;
};

static DWORD WINAPI render_once(void *context)
{
	auto *job = static_cast<render_job *>(context);
	job->host->render(job->publisher, job->generation);
	return 0;
}

static DWORD WINAPI render_until_stopped(void *context)
{
	auto *job = static_cast<render_job *>(context);
	while (!InterlockedCompareExchange(&job->stop, 0, 0))
		job->host->render(job->publisher, ++job->generation);
	return 0;
}

// The generations of the first and the last row of the section as this process sees it now.
static bool section_rows(uint32_t *number, uint8_t *first_row, uint8_t *last_row)
{
	HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, L"qrm_grabber");
	if (!section)
		return false;
	const auto *view = static_cast<const uint8_t *>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
	bool read = false;
	if (view) {
		uint32_t header[4];
		memcpy(header, view, sizeof(header));
		*number = header[3];
		*first_row = view[16 + 2];
		*last_row = view[16 + (size_t)(header[1] - 1) * header[2] + 2];
		UnmapViewOfFile(view);
		read = true;
	}
	CloseHandle(section);
	return read;
}

// Another process reads through the library while the real DLL publishes: a frame the publisher
// is still writing is not handed out however long it stays unfinished, and it is handed out,
// proven by the mark, once finished; against a publisher that writes as fast as it can, every
// frame handed out is whole. What the library does not promise, how many frames a racing reader
// gets, is not counted.
TEST_F(reader_library, HandsAnotherProcessOnlyWholeFramesWhileThePublisherWrites)
{
	const uint32_t width = 1280, height = 720;
	obs->watched_size = (size_t)width * height * 4;
	filtered_source source;
	make_source(&source, width, height);
	void *publisher = info->create(nullptr, &source.filter);
	ASSERT_NE(publisher, nullptr);
	render(publisher, 1);
	ASSERT_NE(obs->watched_block, nullptr) << "the plug-in packs its frame into no block of the host's";

	reader_process reader;
	ASSERT_TRUE(start_reader(&reader, L"whole-frame-reader.exe"));
	EXPECT_EQ(ask_reader(&reader, "wait 5000"), "frame 0 gen 1 whole");

	SYSTEM_INFO system;
	GetSystemInfo(&system);
	pause_point = {nullptr, system.dwPageSize, CreateEventW(nullptr, TRUE, FALSE, nullptr),
		       CreateEventW(nullptr, TRUE, FALSE, nullptr)};
	void *handler = AddVectoredExceptionHandler(1, wait_at_pause);
	ASSERT_NE(handler, nullptr);
	obs->on_stagesurface_unmap = stop_in_next_copy;
	render_job job = {this, publisher, 2, 0};
	HANDLE renderer = CreateThread(nullptr, 0, render_once, &job, 0, nullptr);
	ASSERT_NE(renderer, nullptr);
	const bool stopped = WaitForSingleObject(pause_point.reached, 10000) == WAIT_OBJECT_0;
	EXPECT_TRUE(stopped) << "the publisher never reached the unreadable page";
	if (stopped) {
		// No ASSERT until the publisher goes on: it would be left stopped for good.
		uint32_t number = 0;
		uint8_t first = 0, last = 0;
		EXPECT_TRUE(section_rows(&number, &first, &last));
		EXPECT_EQ(number, 1u);
		EXPECT_NE(first, last) << "the section should hold a torn frame while the publisher is stopped";
		// However long the caller waits: the frame is unfinished, not lost.
		const std::string answer = ask_reader(&reader, "wait 300");
		EXPECT_EQ(answer.substr(0, 9), "timeout: ") << answer;
		EXPECT_NE(answer.find("still writing frame 1"), std::string::npos) << answer;
	}
	SetEvent(pause_point.go_on);
	EXPECT_EQ(WaitForSingleObject(renderer, 10000), WAIT_OBJECT_0);
	CloseHandle(renderer);
	RemoveVectoredExceptionHandler(handler);
	CloseHandle(pause_point.reached);
	CloseHandle(pause_point.go_on);
	EXPECT_EQ(ask_reader(&reader, "wait 5000"), "frame 1 gen 2 whole");
	EXPECT_EQ(ask_reader(&reader, "integrity"), "proven 2 verified 0 rejected 0");

	job = {this, publisher, 2, 0};
	renderer = CreateThread(nullptr, 0, render_until_stopped, &job, 0, nullptr);
	ASSERT_NE(renderer, nullptr);
	const std::string raced = ask_reader(&reader, "race 2");
	InterlockedExchange(&job.stop, 1);
	EXPECT_EQ(WaitForSingleObject(renderer, 10000), WAIT_OBJECT_0);
	CloseHandle(renderer);
	EXPECT_EQ(stop_reader(&reader), 0u);
	info->destroy(publisher);

	unsigned long frames = 0, torn = 0;
	unsigned long long proven = 0, verified = 0;
	ASSERT_EQ(
	    sscanf(raced.c_str(), "frames %lu torn %lu proven %llu verified %llu", &frames, &torn, &proven, &verified),
	    4)
	    << raced;
	EXPECT_EQ(torn, 0u) << raced;
	EXPECT_EQ(proven + verified, frames) << "a frame was handed out unproven and unverified: " << raced;
}
