// The qrm-reader library's C API against sections the test sets up: each state, hostile headers,
// objects the plug-in would refuse, an object that shrinks under the reader, and the way the
// reader counts and follows frames.

#include "shared-frame-fixture.h"

#include <qrm_reader.h>

#include <chrono>
#include <ostream>
#include <string.h>
#include <thread>

#include "companion-probe.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr uint32_t closed = 0xFFFFFFFFu;
// A whole number of pages, so that on Windows too the section's end is where a read would fault.
constexpr uint32_t section_size = 8192;
// Enough for the fallback to settle and verify a frame these sections carry without a mark (two
// waits of 2 ms and two reads of a few bytes); a wait never passes its deadline to do so.
constexpr uint32_t settle_time_ms = 1000;

class ReaderTest : public SharedFrameTest {
      protected:
	void SetUp() override
	{
		SharedFrameTest::SetUp();
		reader = qrm_reader_create(0);
		ASSERT_NE(reader, nullptr);
	}

	void TearDown() override
	{
		qrm_reader_destroy(reader);
		probe_release(&section);
		SharedFrameTest::TearDown();
	}

	void plant(const uint32_t (&header)[4], uint32_t size = section_size, unsigned mode = 0600)
	{
		ASSERT_TRUE(probe_create(&section, size, 0, mode));
		for (int i = 0; i < 4; i++)
			probe_put_u32(&section, 4u * i, header[i]);
		for (uint64_t i = 16; i < section.size; i++)
			section.view[i] = (uint8_t)(i * 13u);
	}

	void set_number(uint32_t number) { probe_put_u32(&section, 12, number); }

	// What the publisher's close leaves in the header.
	void put_closed_mark()
	{
		probe_put_u32(&section, 0, closed);
		probe_put_u32(&section, 4, closed);
		probe_put_u32(&section, 8, closed);
		set_number(0);
	}

	qrm_reader_counters counters()
	{
		qrm_reader_counters got;
		qrm_reader_get_counters(reader, &got);
		return got;
	}

	qrm_reader *reader = nullptr;
	section_probe section = {};
};

struct state_case {
	const char *name;
	// No section at all when false.
	bool section;
	uint32_t header[4];
	int result;
	// Part of qrm_reader_reason; "" when there must be none.
	const char *reason;
};

void PrintTo(const state_case &c, std::ostream *os)
{
	*os << c.name;
}

class ReaderState : public ReaderTest, public ::testing::WithParamInterface<state_case> {};

// Polling and copying agree on the state, and a copy reads no pixel unless it is a frame.
TEST_P(ReaderState, PollAndCopyTellTheState)
{
	const state_case &c = GetParam();
	if (c.section)
		ASSERT_NO_FATAL_FAILURE(plant(c.header));

	qrm_frame_header header = {};
	EXPECT_EQ(qrm_reader_poll(reader, &header), c.result);
	if (*c.reason)
		EXPECT_NE(strstr(qrm_reader_reason(reader), c.reason), nullptr) << qrm_reader_reason(reader);
	else
		EXPECT_STREQ(qrm_reader_reason(reader), "");

	std::vector<uint8_t> pixels(section_size, 0xAB);
	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), &header), c.result);
	if (c.result == QRM_READER_FRAME) {
		EXPECT_EQ(header.width, c.header[0]);
		EXPECT_EQ(header.frame_number, c.header[3]);
		const size_t bytes = (size_t)header.stride * header.height;
		EXPECT_EQ(probe_bytes(&section, 16, bytes),
			  std::vector<uint8_t>(pixels.begin(), pixels.begin() + bytes));
	} else {
		EXPECT_EQ(pixels, std::vector<uint8_t>(section_size, 0xAB));
	}
}

const state_case state_rows[] = {
    {"absent", false, {}, QRM_READER_ABSENT, "no shared memory named qrm_grabber"},
    {"new", true, {0, 0, 0, 0}, QRM_READER_NEW, ""},
    {"frame", true, {3, 2, 12, 7}, QRM_READER_FRAME, ""},
    {"frame_filling_the_section", true, {2044, 1, 8176, 1}, QRM_READER_FRAME, ""},
    {"closed", true, {closed, closed, closed, 0}, QRM_READER_CLOSED, ""},
};
INSTANTIATE_TEST_SUITE_P(States, ReaderState, ::testing::ValuesIn(state_rows), row_name);

// Headers no publisher writes; the same cases qrm-peek refuses.
const state_case hostile_rows[] = {
    {"stride_not_width_times_4", true, {3, 2, 10, 7}, QRM_READER_BAD, "stride 10 is not width 3 x 4"},
    {"stride_that_wrapped", true, {0x40000001u, 1, 4, 0}, QRM_READER_BAD, "stride 4 is not width 1073741825 x 4"},
    {"four_bytes_beyond_the_section",
     true,
     {2045, 1, 8180, 0},
     QRM_READER_BAD,
     "a 2045x1 frame needs 8196 bytes, the region holds 8192"},
    {"far_beyond_the_section", true, {65535, 65535, 262140, 0}, QRM_READER_BAD, "a 65535x65535 frame"},
    {"beyond_32_bits", true, {65536, 65536, 262144, 0}, QRM_READER_BAD, "more than the format's 32-bit region size"},
    {"no_width", true, {0, 5, 0, 0}, QRM_READER_BAD, "no frame can measure 0x5"},
    {"closed_mark_with_a_number", true, {closed, closed, closed, 3}, QRM_READER_BAD, "no frame can measure"},
};
INSTANTIATE_TEST_SUITE_P(HostileHeaders, ReaderState, ::testing::ValuesIn(hostile_rows), row_name);

TEST_F(ReaderTest, TooSmallABufferGetsTheSizeAndNoBytes)
{
	ASSERT_NO_FATAL_FAILURE(plant({4, 2, 16, 9}));
	std::vector<uint8_t> pixels(31, 0xAB);
	qrm_frame_header header = {};

	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), &header), QRM_READER_BUFFER_TOO_SMALL);
	EXPECT_EQ(header.stride * header.height, 32u);
	EXPECT_EQ(pixels, std::vector<uint8_t>(31, 0xAB));
	// Not handed out, so a wait with a large enough buffer gets it, as soon as it is settled and
	// verified.
	pixels.resize(32);
	EXPECT_EQ(qrm_reader_wait_frame(reader, settle_time_ms, pixels.data(), pixels.size(), &header),
		  QRM_READER_FRAME);
	EXPECT_EQ(pixels, probe_bytes(&section, 16, 32));
}

TEST_F(ReaderTest, WaitHandsOutEachFrameNumberOnceAndCountsTheSkippedOnes)
{
	ASSERT_NO_FATAL_FAILURE(plant({4, 2, 16, 5}));
	std::vector<uint8_t> pixels(32);
	qrm_frame_header header = {};

	EXPECT_EQ(qrm_reader_wait_frame(reader, settle_time_ms, pixels.data(), pixels.size(), &header),
		  QRM_READER_FRAME);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 20, pixels.data(), pixels.size(), &header), QRM_READER_TIMEOUT);

	set_number(6);
	EXPECT_EQ(qrm_reader_wait_frame(reader, settle_time_ms, pixels.data(), pixels.size(), &header),
		  QRM_READER_FRAME);
	EXPECT_EQ(header.frame_number, 6u);
	set_number(10);
	EXPECT_EQ(qrm_reader_wait_frame(reader, settle_time_ms, pixels.data(), pixels.size(), &header),
		  QRM_READER_FRAME);
	// A new publisher starts at 0 again: a jump back, not frames lost.
	set_number(0);
	EXPECT_EQ(qrm_reader_wait_frame(reader, settle_time_ms, pixels.data(), pixels.size(), &header),
		  QRM_READER_FRAME);

	const qrm_reader_counters seen = counters();
	EXPECT_EQ(seen.frames_seen, 4u);
	EXPECT_EQ(seen.frames_skipped, 3u);
	EXPECT_EQ(seen.reopens, 0u);
}

TEST_F(ReaderTest, OpensTheNameAgainOnTheClosedMarkAndOnAStandingFrameNumber)
{
	qrm_reader_destroy(reader);
	reader = qrm_reader_create(50);
	ASSERT_NO_FATAL_FAILURE(plant({4, 2, 16, 5}));

	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_FRAME);
	std::this_thread::sleep_for(std::chrono::milliseconds(80));
	// Past the stall time: this poll lets go, the next one opens the name again.
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_FRAME);
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_FRAME);
	EXPECT_EQ(counters().reopens, 1u);

	put_closed_mark();
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_CLOSED);
	probe_release(&section);
	remove_section_name();
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_ABSENT);
	ASSERT_NO_FATAL_FAILURE(plant({8, 1, 32, 6}));
	qrm_frame_header header = {};
	EXPECT_EQ(qrm_reader_poll(reader, &header), QRM_READER_FRAME);
	EXPECT_EQ(header.width, 8u);
	EXPECT_EQ(counters().reopens, 2u);
}

#ifndef _WIN32
// A publisher that died between creating its section and its first frame, and a later one that
// had to put a larger section under the name. Linux only: a Windows name stays with its section
// for as long as a reader holds it, so the test cannot make the second section there.
TEST_F(ReaderTest, LeavesASectionThatStaysNewPastTheStallTime)
{
	qrm_reader_destroy(reader);
	reader = qrm_reader_create(50);
	ASSERT_NO_FATAL_FAILURE(plant({0, 0, 0, 0}));
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_NEW);
	probe_release(&section);
	remove_section_name();
	ASSERT_NO_FATAL_FAILURE(plant({8, 1, 32, 0}));

	std::this_thread::sleep_for(std::chrono::milliseconds(80));
	// Past the stall time: this poll lets go, the next one opens the name again.
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_NEW);
	qrm_frame_header header = {};
	EXPECT_EQ(qrm_reader_poll(reader, &header), QRM_READER_FRAME);
	EXPECT_EQ(header.width, 8u);
	EXPECT_EQ(counters().reopens, 1u);
}
#endif

// The real publisher across a size change: the reader leaves the closed section by itself.
TEST_F(ReaderTest, FollowsThePublisherAcrossASizeChange)
{
	make_frame(4, 4, 0x21);
	ASSERT_TRUE(publish_frame(&filter, 4, 4));
	std::vector<uint8_t> pixels;
	qrm_frame_header header = {};
	EXPECT_EQ(qrm_reader_wait_frame(reader, 0, nullptr, 0, &header), QRM_READER_BUFFER_TOO_SMALL);
	pixels.resize(64);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 0, pixels.data(), pixels.size(), &header), QRM_READER_FRAME);
	EXPECT_EQ(pixels, std::vector<uint8_t>(filter.image_data, filter.image_data + 64));

	close_shared_memory(&filter);
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_CLOSED);
	make_frame(8, 8, 0x22);
	ASSERT_TRUE(open_shared_memory(&filter, 8, 8));
	ASSERT_TRUE(publish_frame(&filter, 8, 8));

	pixels.resize(256);
	EXPECT_EQ(qrm_reader_wait_frame(reader, 1000, pixels.data(), pixels.size(), &header), QRM_READER_FRAME);
	EXPECT_EQ(header.width, 8u);
	EXPECT_EQ(header.frame_number, 1u);
	EXPECT_EQ(pixels, std::vector<uint8_t>(filter.image_data, filter.image_data + 256));
	EXPECT_EQ(counters().reopens, 1u);
}

#ifndef _WIN32
TEST_F(ReaderTest, RefusesAnObjectThePluginWouldRefuse)
{
	ASSERT_NO_FATAL_FAILURE(plant({3, 2, 12, 7}, section_size, 0640));
	std::vector<uint8_t> pixels(24, 0xAB);

	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), nullptr), QRM_READER_UNREADABLE);
	EXPECT_NE(strstr(qrm_reader_reason(reader), "mode 640"), nullptr) << qrm_reader_reason(reader);
	EXPECT_EQ(pixels, std::vector<uint8_t>(24, 0xAB));
	EXPECT_EQ(qrm_reader_wait_frame(reader, 1000, pixels.data(), pixels.size(), nullptr), QRM_READER_UNREADABLE);
}

// Someone truncates the object while the reader holds it: a read past the new end through a
// mapping would raise SIGBUS; the reader says what happened instead.
TEST_F(ReaderTest, SurvivesAnObjectThatShrinksUnderIt)
{
	ASSERT_NO_FATAL_FAILURE(plant({2044, 1, 8176, 1}));
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_FRAME);

	const int fd = open("/dev/shm/qrm_grabber", O_RDWR);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, 0), 0);
	close(fd);

	std::vector<uint8_t> pixels(8176);
	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), nullptr), QRM_READER_UNREADABLE);
	EXPECT_NE(strstr(qrm_reader_reason(reader), "shrank"), nullptr) << qrm_reader_reason(reader);
	// Its creator sizing it: absent for now.
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_ABSENT);
}
#endif

// Proven by a finished mark that names the frame; verified, by settling and comparing, when the
// mark is not the publisher's.
TEST_F(ReaderTest, CountsFramesTheMarkProvedApartFromFramesVerified)
{
	const uint32_t header[4] = {4, 2, 16, 7};
	ASSERT_NO_FATAL_FAILURE(plant(header));
	std::vector<uint8_t> pixels(32);
	qrm_reader_integrity integrity = {};
	{
		ASSERT_TRUE(companion_probe_create(companion_probe_mark(header, 0x444D5251u)));
		EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), nullptr), QRM_READER_FRAME);
		EXPECT_EQ(pixels, probe_bytes(&section, 16, 32));
		qrm_reader_get_integrity(reader, &integrity);
		EXPECT_EQ(integrity.frames_proven, 1u);
		EXPECT_EQ(integrity.frames_verified, 0u);
		companion_probe_release();
	}
	// The reader lets go of the companion with the section.
	put_closed_mark();
	EXPECT_EQ(qrm_reader_poll(reader, nullptr), QRM_READER_CLOSED);
	probe_release(&section);
	remove_section_name();
	ASSERT_NO_FATAL_FAILURE(plant(header));

	ASSERT_TRUE(companion_probe_create(companion_probe_mark(header, 0x12345678u)));
	EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), nullptr), QRM_READER_FRAME);
	EXPECT_EQ(pixels, probe_bytes(&section, 16, 32));
	qrm_reader_get_integrity(reader, &integrity);
	EXPECT_EQ(integrity.frames_proven, 1u);
	EXPECT_EQ(integrity.frames_verified, 1u);
	EXPECT_EQ(integrity.torn_rejected, 0u);
	companion_probe_release();
}

} // namespace
