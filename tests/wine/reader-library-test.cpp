// qrm-reader.dll, the Windows build of the reader library, against the section of the real DLL:
// the C API must tell the same states and copy the same frames as on Linux.

#include "fake-host.h"
#include "frame-pattern.h"
#include "reader-process.h"

#include <qrm_reader.h>

#include <stdio.h>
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

// Another process reads through the library while the real DLL publishes a new picture as fast
// as it can render: the completion mark must keep every torn copy from being handed out.
TEST_F(reader_library, HandsAnotherProcessOnlyWholeFramesWhileThePublisherWrites)
{
	filtered_source source;
	make_source(&source, 1280, 720);
	void *publisher = info->create(nullptr, &source.filter);
	ASSERT_NE(publisher, nullptr);
	render(publisher, 0);

	wchar_t exe[MAX_PATH];
	ASSERT_TRUE(sibling_path(L"whole-frame-reader.exe", exe, MAX_PATH));
	const std::wstring command = L"\"" + std::wstring(exe) + L"\" 3";
	FILE *reader = _wpopen(command.c_str(), L"r");
	ASSERT_NE(reader, nullptr);

	const DWORD until = GetTickCount() + 3500;
	for (unsigned generation = 1; GetTickCount() < until; generation++)
		render(publisher, (uint8_t)generation);
	char line[128] = {};
	const bool answered = fgets(line, sizeof(line), reader) != nullptr;
	_pclose(reader);
	info->destroy(publisher);

	ASSERT_TRUE(answered);
	unsigned long frames = 0, torn = 0;
	unsigned long long proven = 0;
	ASSERT_EQ(sscanf(line, "frames %lu torn %lu proven %llu", &frames, &torn, &proven), 3) << line;
	EXPECT_GT(frames, 10u) << line;
	EXPECT_EQ(torn, 0u) << line;
	// A publisher that never pauses can keep a copy from being proven within the reader's wait;
	// the reader then verifies it instead, which is slower but no less whole.
	EXPECT_GT(proven, frames / 2) << "the mark proved too few of the frames: " << line;
}
