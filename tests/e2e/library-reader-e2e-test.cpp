// The qrm-reader library against the plug-in in a real libobs: a reader process built on the
// library (library-reader.cpp) must see what the plug-in publishes, follow it across a resize,
// stay undisturbed by an inert second instance and find nothing after removal.

#include "e2e-host.h"
#include "pattern-sources.h"
#include "reader-client.h"

#include <qrm_reader.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Each test puts a patterned source with the filter into libobs, starts its own reader process and
// talks to it over two pipes, one for commands and one for answers. The reader keeps a single
// qrm_reader for its whole life, so the counters and frame numbers a test compares come from the
// same reader. An answer has to be read to its last byte, pixels included, before the next
// command, or the leftover bytes would be taken for the next answer.
const int render_timeout_ms = 20000;
const int destroy_timeout_ms = 20000;

// Besides the reader's own result names, result can hold "no answer" or "short pixels" from ask,
// so comparing it with the expected name also catches a broken pipe.
struct library_answer {
	std::string result;
	qrm_frame_header header;
	std::vector<uint8_t> pixels;
};

class LibraryReaderE2E : public testing::Test {
      protected:
	void SetUp() override
	{
		struct stat st;
		// A fatal failure here skips the test body but TearDown still runs, with pid still -1 and
		// source still null, so both of its steps are passed over.
		ASSERT_NE(stat("/dev/shm/qrm_grabber", &st), 0) << "a region left over from before the test";
		ASSERT_TRUE(reader_start(&reader, e2e_library_reader_path));
	}

	void TearDown() override
	{
		if (source)
			EXPECT_TRUE(headless_remove_source(source, destroy_timeout_ms));
		if (reader.pid >= 0)
			EXPECT_TRUE(reader_stop(&reader));
	}

	void show_pattern(uint32_t width, uint32_t height)
	{
		// Kept in the member at once, so that TearDown removes the source even if a later step
		// fails. The ASSERTs return only from this helper, which is why callers wrap it in
		// ASSERT_NO_FATAL_FAILURE.
		source = headless_create_pattern("quadrants", width, height, false);
		ASSERT_NE(source, nullptr);
		ASSERT_NE(headless_add_filter(source, "grabber"), nullptr);
		headless_show(source);
		ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));
	}

	library_answer ask(const char *command)
	{
		fprintf(reader.commands, "%s\n", command);
		// The stream to a pipe is buffered; unflushed, the command would stay here while fgets
		// below waits for its answer.
		fflush(reader.commands);
		library_answer answer = {};
		char line[160];
		char result[32] = "";
		if (!fgets(line, sizeof(line), reader.answers) ||
		    sscanf(line, "%31s %u %u %u %u", result, &answer.header.width, &answer.header.height,
			   &answer.header.stride, &answer.header.frame_number) != 5)
			return {"no answer", {}, {}};
		answer.result = result;
		// A poll can also answer "frame" but sends no pixels, so reading them after it would
		// block. For a wait at 160x96 the stride of 640 gives 61440 bytes to read.
		if (answer.result == "frame" && std::string(command).rfind("wait", 0) == 0) {
			answer.pixels.resize((size_t)answer.header.stride * answer.header.height);
			if (fread(answer.pixels.data(), 1, answer.pixels.size(), reader.answers) !=
			    answer.pixels.size())
				answer.result = "short pixels";
		}
		return answer;
	}

	qrm_reader_counters counters()
	{
		fputs("counters\n", reader.commands);
		fflush(reader.commands);
		qrm_reader_counters got = {};
		char line[160];
		// Passed on only if all three numbers parse; otherwise the result is all zeros.
		unsigned long long seen = 0, skipped = 0, reopens = 0;
		if (fgets(line, sizeof(line), reader.answers) &&
		    sscanf(line, "%llu %llu %llu", &seen, &skipped, &reopens) == 3)
			got = {seen, skipped, reopens};
		return got;
	}

	reader_client reader;
	obs_source_t *source = nullptr;
};

// The size checks come first and are fatal, so the loop can't index past the pixels. They end only
// this helper; the calling test goes on. Rows must be unpadded: 160 wide means a stride of exactly
// 640.
void expect_quadrants(const library_answer &answer, uint32_t width, uint32_t height)
{
	ASSERT_EQ(answer.result, "frame");
	ASSERT_EQ(answer.header.width, width);
	ASSERT_EQ(answer.header.height, height);
	ASSERT_EQ(answer.header.stride, width * 4u);
	ASSERT_EQ(answer.pixels.size(), (size_t)width * height * 4u);

	int mismatches = 0;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			const uint8_t *p = answer.pixels.data() + ((size_t)y * width + x) * 4u;
			// Lowest byte first: the bytes 10 20 30 FF make 0xFF302010.
			const uint32_t got =
			    (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
			const uint32_t expected = headless_pattern_pixel(x, y, width, height);
			// Every mismatch is counted but only the first five are printed, since a wrong frame
			// could otherwise log 15360 lines at 160x96.
			if (got != expected && ++mismatches <= 5)
				ADD_FAILURE() << "pixel " << x << "," << y << ": got " << std::hex << got
					      << ", expected " << expected;
		}
	}
	EXPECT_EQ(mismatches, 0);
}

// Within one instance the numbers only rise.
void expect_later(const library_answer &later, const library_answer &earlier)
{
	// Unsigned subtraction carries the check over a wrap: from 0xFFFFFFFF to 1 is a step of 2.
	// Going back from 5 to 4 gives 0xFFFFFFFF, which the upper bound rejects.
	const uint32_t step = later.header.frame_number - earlier.header.frame_number;
	EXPECT_GT(step, 0u);
	EXPECT_LT(step, 0x80000000u);
}

TEST_F(LibraryReaderE2E, SeesEveryPixelAndRisingFrameNumbers)
{
	ASSERT_NO_FATAL_FAILURE(show_pattern(160, 96));

	const library_answer first = ask("wait 20000");
	expect_quadrants(first, 160, 96);
	const library_answer next = ask("wait 20000");
	expect_quadrants(next, 160, 96);
	expect_later(next, first);

	const qrm_reader_counters seen = counters();
	EXPECT_GE(seen.frames_seen, 2u);
	EXPECT_EQ(seen.reopens, 0u);
}

TEST_F(LibraryReaderE2E, SeesTheClosedMarkOnAResizeAndReopensAtTheNewSize)
{
	ASSERT_NO_FATAL_FAILURE(show_pattern(160, 96));
	const library_answer before = ask("wait 20000");
	expect_quadrants(before, 160, 96);

	headless_pattern_set_size(source, 224, 128);
	// The poll has to come after frames at the new size, or it could still find the old frame
	// unclosed.
	ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));

	// The mapping it holds is the old object, which the publisher left with the closed mark.
	EXPECT_EQ(ask("poll").result, "closed");
	const library_answer after = ask("wait 20000");
	expect_quadrants(after, 224, 128);
	// The count runs on across the close and reopen.
	expect_later(after, before);
	EXPECT_EQ(counters().reopens, 1u);
}

TEST_F(LibraryReaderE2E, AnInertSecondInstanceChangesNothing)
{
	ASSERT_NO_FATAL_FAILURE(show_pattern(160, 96));
	const library_answer before = ask("wait 20000");
	expect_quadrants(before, 160, 96);

	ASSERT_NE(headless_add_filter(source, "second grabber"), nullptr);
	ASSERT_TRUE(headless_wait_renders(source, 3, render_timeout_ms));

	const library_answer after = ask("wait 20000");
	expect_quadrants(after, 160, 96);
	expect_later(after, before);
	const library_answer polled = ask("poll");
	EXPECT_EQ(polled.result, "frame");
	EXPECT_EQ(polled.header.width, 160u);
	// Still the section it opened first: nobody closed or replaced it.
	EXPECT_EQ(counters().reopens, 0u);
}

TEST_F(LibraryReaderE2E, FindsTheClosedMarkThenNothingAfterRemoval)
{
	ASSERT_NO_FATAL_FAILURE(show_pattern(160, 96));
	expect_quadrants(ask("wait 20000"), 160, 96);

	// Cleared before the removal, so that TearDown doesn't remove the same source again if the
	// assertion fails.
	obs_source_t *removed = source;
	source = nullptr;
	ASSERT_TRUE(headless_remove_source(removed, destroy_timeout_ms));

	// The order matters: the first poll reports the mark in the mapping still held, and only the
	// next one looks for the name and finds none. The wait is short because it is meant to run
	// out.
	EXPECT_EQ(ask("poll").result, "closed");
	EXPECT_EQ(ask("poll").result, "absent");
	EXPECT_EQ(ask("wait 200").result, "timeout");
}

} // namespace
