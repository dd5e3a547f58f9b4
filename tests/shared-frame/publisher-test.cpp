// The publisher writing into the platform's real named section.

#include "shared-frame-fixture.h"

#include <ostream>
#include <string>

namespace {

// Publishes frames into a real named section and reads them back through a second mapping, the
// probe, so the bytes are checked as another process would see them. The tests share the layout
// they expect: width, height, stride and frame number at offsets 0, 4, 8 and 12, then the pixels
// from 16. Beside the bytes they compare the log lines, the recorded platform calls and the
// publisher's own record. Tests that judge a single operation call clear_records() after their
// setup, because opening and publishing leave entries of their own.
struct layout_case {
	const char *name;
	uint32_t width;
	uint32_t height;
	// Bytes asked of the platform: the 16-byte header plus width * height * 4.
	uint32_t region_size;
	uint32_t stride;
	// Counted from the start of the region, not of the pixels: for 3x2 it is 16 + 24 - 4 = 36.
	uint32_t last_pixel_at;
};

void PrintTo(const layout_case &c, std::ostream *os)
{
	*os << c.name;
}

class RegionLayout : public SharedFrameTest, public ::testing::WithParamInterface<layout_case> {};

TEST_P(RegionLayout, FirstFrameOpensTheRegionAndLandsBehindTheHeader)
{
	const layout_case &c = GetParam();
	make_frame(c.width, c.height, 0x10);

	ASSERT_TRUE(publish_frame(&filter, c.width, c.height));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"}}));
	const std::string size = std::to_string(c.region_size);
	// The whole list is compared, so a second create or map for the same frame would fail here.
	EXPECT_EQ(recording_platform::calls(), (std::vector<std::string>{"create_or_open " + size, "map " + size}));
	EXPECT_TRUE(filter.shm_connected);
	EXPECT_EQ(filter.frame_count, 1u);

	ASSERT_TRUE(probe_open(&reader));
#ifndef _WIN32
	// Windows reports a view's size in whole pages only.
	EXPECT_EQ(reader.size, c.region_size);
#endif
	EXPECT_EQ(probe_u32(&reader, 0), c.width);
	EXPECT_EQ(probe_u32(&reader, 4), c.height);
	EXPECT_EQ(probe_u32(&reader, 8), c.stride);
	// The header carries the count from before the publication, so the first frame is number 0
	// while frame_count already stands at 1.
	EXPECT_EQ(probe_u32(&reader, 12), 0u);
	EXPECT_EQ(probe_bytes(&reader, 16, pixels.size()), pixels);
	EXPECT_EQ(probe_bytes(&reader, c.last_pixel_at, 4), std::vector<uint8_t>(pixels.end() - 4, pixels.end()));
	// Checks the row itself: the last pixel must end exactly where the region does, with no
	// padding behind it.
	EXPECT_EQ(c.last_pixel_at + 4u, c.region_size);
}

const layout_case layout_rows[] = {
    {"one_pixel", 1, 1, 20, 4, 16},
    {"three_by_two", 3, 2, 40, 12, 36},
    {"full_hd", 1920, 1080, 16 + 1920 * 1080 * 4, 7680, 16 + 1920 * 1080 * 4 - 4},
};
INSTANTIATE_TEST_SUITE_P(Sizes, RegionLayout, ::testing::ValuesIn(layout_rows), row_name);

struct numbering_case {
	const char *name;
	uint32_t count_before;
	// Frame numbers expected in the header, one publication for each entry.
	std::vector<uint32_t> written;
	uint32_t count_after;
};

void PrintTo(const numbering_case &c, std::ostream *os)
{
	*os << c.name;
}

class FrameNumbering : public SharedFrameTest, public ::testing::WithParamInterface<numbering_case> {};

TEST_P(FrameNumbering, EachPublicationCarriesTheCountAndAdvancesIt)
{
	const numbering_case &c = GetParam();
	make_frame(2, 2, 0x20);
	filter.frame_count = c.count_before;
	// Opening must not use up a number: the first publication below still has to carry
	// count_before.
	ASSERT_TRUE(open_shared_memory(&filter, 2, 2));
	ASSERT_TRUE(probe_open(&reader));

	for (uint32_t expected : c.written) {
		ASSERT_TRUE(publish_frame(&filter, 2, 2));
		EXPECT_EQ(probe_u32(&reader, 12), expected);
	}
	EXPECT_EQ(filter.frame_count, c.count_after);
}

// The count is an unsigned 32-bit value and wraps without a special case: 0xFFFFFFFE, 0xFFFFFFFF,
// then 0, which leaves 1 for the next frame.
const numbering_case numbering_rows[] = {
    {"from_zero", 0, {0, 1, 2}, 3},
    {"wraps", 0xFFFFFFFEu, {0xFFFFFFFEu, 0xFFFFFFFFu, 0}, 1},
};
INSTANTIATE_TEST_SUITE_P(Counts, FrameNumbering, ::testing::ValuesIn(numbering_rows), row_name);

// The count belongs to the instance, not to the region: three frames take 0, 1 and 2, and the
// first frame after the reopen is number 3, not 0.
TEST_F(SharedFrameTest, CountRunsOnAcrossACloseAndAReopenAtAnotherSize)
{
	make_frame(4, 4, 0x30);
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(publish_frame(&filter, 4, 4));
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 12), 2u);

	close_shared_memory(&filter);
	// Read through the mapping made before the close, which stays valid although the publisher has
	// let go of the section.
	EXPECT_EQ(probe_bytes(&reader, 0, 16), closed_mark_bytes());
	make_frame(2, 3, 0x40);
	ASSERT_TRUE(open_shared_memory(&filter, 2, 3));
	ASSERT_TRUE(publish_frame(&filter, 2, 3));

	// The old mapping may belong to a section the publisher has left (Linux); look by name.
	probe_release(&reader);
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 0), 2u);
	EXPECT_EQ(probe_u32(&reader, 4), 3u);
	EXPECT_EQ(probe_u32(&reader, 12), 3u);
	EXPECT_EQ(probe_bytes(&reader, 16, pixels.size()), pixels);
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"},
						 {LOG_INFO, "Closed the shared memory"},
						 {LOG_INFO, "Opened shared memory connection"}}));
}

TEST_F(SharedFrameTest, CloseLeavesTheClosedMarkOverTheLastFrameAndTheSectionGoes)
{
	make_frame(3, 2, 0x50);
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	ASSERT_TRUE(probe_open(&reader));
	clear_records();

	EXPECT_TRUE(close_shared_memory(&filter));

	EXPECT_EQ(probe_bytes(&reader, 0, 16), closed_mark_bytes());
	// Only the 16 header bytes are overwritten by the close; a reader still copying the last frame
	// finds its pixels intact.
	EXPECT_EQ(probe_bytes(&reader, 16, pixels.size()), pixels);
	// The order matters: the mark is flushed while the view is still mapped, and the view goes
	// before the handle.
	EXPECT_EQ(recording_platform::calls(), (std::vector<std::string>{"flush 16", "unmap", "close"}));
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Closed the shared memory"}}));
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.shm_view, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_EQ(filter.frame_count, 1u);

#ifndef _WIN32
	// A POSIX name would outlive the publisher; it is removed at once, under the reader's feet.
	EXPECT_FALSE(section_exists());
#endif
	// Where a section lives as long as someone holds it, the reader is the last holder, so its
	// absence can be checked on every platform only after this release.
	probe_release(&reader);
	EXPECT_FALSE(section_exists());
}

struct silent_case {
	const char *name;
	bool opened_before;
	bool closed_before;
	bool act_is_close;
};

void PrintTo(const silent_case &c, std::ostream *os)
{
	*os << c.name;
}

class SilentCall : public SharedFrameTest, public ::testing::WithParamInterface<silent_case> {};

TEST_P(SilentCall, ChangesNothingAndLogsNothing)
{
	const silent_case &c = GetParam();
	make_frame(3, 2, 0x60);
	if (c.opened_before)
		ASSERT_TRUE(publish_frame(&filter, 3, 2));
	if (c.closed_before)
		close_shared_memory(&filter);
	// A plain copy of the record, kept for comparing handle, view and count; it is never closed
	// itself.
	const image_capture_filter_data before = filter;
	std::vector<uint8_t> bytes_before;
	// Succeeds only in the row that leaves the region open; in the two close rows there is no
	// section to find, and reader.view stays null, which picks the check at the end.
	if (probe_open(&reader))
		bytes_before = probe_bytes(&reader, 0, 40);
	clear_records();

	// Another size on purpose: an open region is not looked at again.
	EXPECT_TRUE(c.act_is_close ? close_shared_memory(&filter) : open_shared_memory(&filter, 8, 8));

	EXPECT_EQ(obs_double::logs(), log_lines{});
	EXPECT_EQ(recording_platform::calls(), std::vector<std::string>{});
	EXPECT_EQ(filter.shm_handle, before.shm_handle);
	EXPECT_EQ(filter.shm_view, before.shm_view);
	EXPECT_EQ(filter.shm_connected, before.shm_connected);
	EXPECT_EQ(filter.frame_count, before.frame_count);
	if (reader.view)
		EXPECT_EQ(probe_bytes(&reader, 0, 40), bytes_before);
	else
		EXPECT_FALSE(section_exists());
}

const silent_case silent_rows[] = {
    {"close_never_opened", false, false, true},
    {"close_after_close", true, true, true},
    {"open_while_open", true, false, false},
};
INSTANTIATE_TEST_SUITE_P(Calls, SilentCall, ::testing::ValuesIn(silent_rows), row_name);

// The planted section has 272 bytes and a 2x2 frame needs 32. The frame must land in that same
// section, since it is read through the holder's mapping, and the 240 bytes from offset 32 on must
// keep their 0xAB.
TEST_F(SharedFrameTest, SmallerFrameInALargerExistingSectionLeavesTheBytesBehindIt)
{
	section_probe holder = {};
	ASSERT_TRUE(probe_create(&holder, 16 + 8 * 8 * 4, 0xAB));
	make_frame(2, 2, 0x70);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(probe_u32(&holder, 0), 2u);
	EXPECT_EQ(probe_u32(&holder, 8), 8u);
	EXPECT_EQ(probe_bytes(&holder, 16, 16), pixels);
	EXPECT_EQ(probe_bytes(&holder, 32, 8 * 8 * 4 - 16), std::vector<uint8_t>(8 * 8 * 4 - 16, 0xAB));
	close_shared_memory(&filter);
	// The holder is local to this test, so it has to be released here.
	probe_release(&holder);
}

struct oversize_case {
	const char *name;
	uint32_t width;
	uint32_t height;
};

void PrintTo(const oversize_case &c, std::ostream *os)
{
	*os << c.name;
}

class OversizeFrame : public SharedFrameTest, public ::testing::WithParamInterface<oversize_case> {
      protected:
	// The refusal, whichever operation met the frame size: one error line and nothing else.
	void expect_refused(const oversize_case &c)
	{
		// Guards the logs()[0] below. A failed ASSERT leaves only this helper, and the calling
		// test runs on.
		ASSERT_EQ(obs_double::logs().size(), 1u);
		EXPECT_EQ(obs_double::logs()[0].level, LOG_ERROR);
		EXPECT_NE(obs_double::logs()[0].text.find(std::to_string(c.width) + "x" + std::to_string(c.height)),
			  std::string::npos)
		    << obs_double::logs()[0].text;
		EXPECT_EQ(recording_platform::calls(), std::vector<std::string>{});
		EXPECT_EQ(filter.frame_count, 0u);
	}
};

TEST_P(OversizeFrame, OpenRefusesARegionBeyond32Bits)
{
	const oversize_case &c = GetParam();

	EXPECT_FALSE(open_shared_memory(&filter, c.width, c.height));

	expect_refused(c);
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.shm_view, nullptr);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_FALSE(section_exists());
}

TEST_P(OversizeFrame, PublishRefusesItEvenIntoAnOpenRegion)
{
	const oversize_case &c = GetParam();
	ASSERT_TRUE(open_shared_memory(&filter, 2, 2));
	ASSERT_TRUE(probe_open(&reader));
	clear_records();

	// No pixels behind image_data: the publisher must not get as far as copying.
	EXPECT_FALSE(publish_frame(&filter, c.width, c.height));

	expect_refused(c);
	// A refused frame does not close the region; it stays open for frames that fit.
	EXPECT_TRUE(filter.shm_connected);
	// The 32 bytes are the whole 2x2 region, header included, so not even a width may have been
	// written.
	EXPECT_EQ(probe_bytes(&reader, 0, 32), std::vector<uint8_t>(32, 0));
}

// Publishing on a closed region involves both the publish and the open; expect_refused allows one
// error line, so the two must not each report the size.
TEST_P(OversizeFrame, PublishOnAClosedRegionRefusesItOnce)
{
	const oversize_case &c = GetParam();

	EXPECT_FALSE(publish_frame(&filter, c.width, c.height));

	expect_refused(c);
	EXPECT_FALSE(filter.shm_connected);
	EXPECT_FALSE(section_exists());
}

// The rows overflow at different steps. 65536 * 65536 is already 2^32, so a 32-bit pixel count
// would be 0. For the largest row, width * height still fits 64 bits, but four times that does
// not, so widening to 64 bits alone does not give the true size.
const oversize_case oversize_rows[] = {
    {"square", 65536, 65536},
    {"largest", 0xFFFFFFFFu, 0xFFFFFFFFu},
    // 16 + 4 * 0x3FFFFFFC is exactly 2^32.
    {"one_byte_over", 1, 0x3FFFFFFCu},
    // Truncated to 32 bits, its pixel block would look empty.
    {"product_wraps_to_zero", 0x40000000u, 1},
};
INSTANTIATE_TEST_SUITE_P(Sizes, OversizeFrame, ::testing::ValuesIn(oversize_rows), row_name);

} // namespace
