// A publisher killed, or held, in the middle of a frame, driven by cue: the half-written frame is
// handed out by no reader, whether the reader held the section before or opened it afterwards.
// The library's calls say why, and qrm-peek --png saves nothing and says so with its own code.
// Once a held publisher finishes the frame, it is handed out whole.

#include "mid-frame-publisher-run.h"

#include <qrm_reader.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t width = 64;
constexpr uint32_t height = 32;
constexpr size_t frame_bytes = (size_t)width * 4 * height;

const char stopped_reason[] = "the publisher stopped in the middle of frame 2";
const char writing_reason[] = "the publisher is still writing frame 2";

struct peek_run {
	int exit_code;
	std::string output;
};

peek_run run_peek(const std::string &args)
{
	FILE *pipe = popen((std::string("'") + QRM_PEEK_PATH + "' " + args + " 2>&1").c_str(), "r");
	peek_run run = {-1, ""};
	if (!pipe)
		return run;
	char line[512];
	while (fgets(line, sizeof(line), pipe))
		run.output += line;
	const int status = pclose(pipe);
	run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return run;
}

// Every byte of a frame the publisher wrote whole is its number's low byte.
bool whole(const std::vector<uint8_t> &pixels, uint32_t number)
{
	for (uint8_t byte : pixels)
		if (byte != (uint8_t)number)
			return false;
	return true;
}

class MidFrame : public testing::Test {
      protected:
	void SetUp() override
	{
		clear();
		ASSERT_TRUE(mid_frame_publisher_start(&publisher, MID_FRAME_PUBLISHER_PATH, width, height));
		cue("whole 1");
	}

	void TearDown() override
	{
		mid_frame_publisher_stop(&publisher);
		for (qrm_reader *reader : readers)
			qrm_reader_destroy(reader);
		clear();
	}

	void clear()
	{
		shm_unlink("/qrm_grabber");
		shm_unlink("/qrm_grabber.done");
		unlink(png.c_str());
	}

	void cue(const char *expected)
	{
		char got[128];
		ASSERT_TRUE(mid_frame_publisher_expect(&publisher, expected, got, sizeof(got)))
		    << "the publisher said \"" << got << "\", not \"" << expected << "\"";
	}

	// Frame 2 begun, its header in the section and in the mark, half of its rows written.
	void to_the_middle_of_frame_2()
	{
		ASSERT_TRUE(mid_frame_publisher_go_on(&publisher));
		cue("mid-frame 2");
	}

	qrm_reader *new_reader(uint32_t stall_ms = 0)
	{
		qrm_reader *reader = qrm_reader_create(stall_ms);
		readers.push_back(reader);
		return reader;
	}

	bool png_exists() const
	{
		struct stat st;
		return stat(png.c_str(), &st) == 0;
	}

	// Both copying calls of `reader` hand out nothing and say why.
	void expect_refused(qrm_reader *reader, const char *reason, const char *which)
	{
		std::vector<uint8_t> pixels(frame_bytes);
		qrm_frame_header header;
		EXPECT_EQ(qrm_reader_copy_frame(reader, pixels.data(), pixels.size(), &header), QRM_READER_TIMEOUT)
		    << which;
		EXPECT_STREQ(qrm_reader_reason(reader), reason) << which;
		EXPECT_EQ(qrm_reader_wait_frame(reader, 200, pixels.data(), pixels.size(), &header), QRM_READER_TIMEOUT)
		    << which;
		EXPECT_STREQ(qrm_reader_reason(reader), reason) << which;
	}

	void expect_peek_refuses(const char *reason)
	{
		const peek_run run = run_peek("--png '" + png + "'");
		EXPECT_EQ(run.exit_code, 8) << run.output;
		EXPECT_NE(run.output.find(std::string("qrm-peek: no whole frame to save: ") + reason),
			  std::string::npos)
		    << run.output;
		EXPECT_EQ(run.output.find("saved to"), std::string::npos) << run.output;
		EXPECT_FALSE(png_exists());
	}

	mid_frame_publisher publisher = {-1, -1, nullptr};
	std::vector<qrm_reader *> readers;
	const std::string png = testing::TempDir() + "qrm-mid-frame.png";
};

TEST_F(MidFrame, KilledThereItsHalfFrameGoesToNoReader)
{
	// A reader that had the finished frame 1 before the publisher began frame 2.
	qrm_reader *before = new_reader();
	std::vector<uint8_t> pixels(frame_bytes);
	qrm_frame_header header;
	ASSERT_EQ(qrm_reader_copy_frame(before, pixels.data(), pixels.size(), &header), QRM_READER_FRAME);
	EXPECT_EQ(header.frame_number, 1u);
	EXPECT_TRUE(whole(pixels, 1));

	ASSERT_NO_FATAL_FAILURE(to_the_middle_of_frame_2());
	mid_frame_publisher_kill(&publisher);

	qrm_reader *after = new_reader();
	// The header alone says frame 2: what the copies refuse is that frame, not a missing one.
	ASSERT_EQ(qrm_reader_poll(after, &header), QRM_READER_FRAME);
	EXPECT_EQ(header.frame_number, 2u);
	expect_refused(before, stopped_reason, "the reader that held frame 1");
	expect_refused(after, stopped_reason, "a reader opened after the kill");
	// A stall time of 1 ms: the frame number stands still, so the reader lets go of the section
	// and the mark and opens them again between its looks.
	expect_refused(new_reader(1), stopped_reason, "a reader that keeps opening the name again");
	expect_peek_refuses(stopped_reason);
}

TEST_F(MidFrame, HeldThereItIsWaitedForAndHandedOutWholeOnceFinished)
{
	ASSERT_NO_FATAL_FAILURE(to_the_middle_of_frame_2());

	qrm_reader *reader = new_reader();
	expect_refused(reader, writing_reason, "a reader while the publisher is held");
	expect_peek_refuses(writing_reason);

	// A reader already waiting when the publisher goes on gets the frame as soon as it is whole;
	// one that starts waiting after that gets it at once. Either way: frame 2, whole.
	qrm_reader *waiting = new_reader();
	std::vector<uint8_t> waited(frame_bytes);
	qrm_frame_header waited_header = {};
	int waited_result = -1;
	std::thread waiter([&] {
		waited_result = qrm_reader_wait_frame(waiting, 30000, waited.data(), waited.size(), &waited_header);
	});
	ASSERT_TRUE(mid_frame_publisher_go_on(&publisher));
	cue("finished 2");
	waiter.join();
	EXPECT_EQ(waited_result, QRM_READER_FRAME) << qrm_reader_reason(waiting);
	EXPECT_EQ(waited_header.frame_number, 2u);
	EXPECT_TRUE(whole(waited, 2));

	std::vector<uint8_t> pixels(frame_bytes);
	qrm_frame_header header;
	ASSERT_EQ(qrm_reader_wait_frame(reader, 5000, pixels.data(), pixels.size(), &header), QRM_READER_FRAME)
	    << qrm_reader_reason(reader);
	EXPECT_EQ(header.frame_number, 2u);
	EXPECT_TRUE(whole(pixels, 2));
	qrm_reader_integrity integrity;
	qrm_reader_get_integrity(reader, &integrity);
	EXPECT_EQ(integrity.frames_proven, 1u) << "the finished mark of the running publisher proves the frame";

	const peek_run run = run_peek("--png '" + png + "'");
	EXPECT_EQ(run.exit_code, 0) << run.output;
	EXPECT_NE(run.output.find("frame 64x32 stride 256 #2\nsaved to "), std::string::npos) << run.output;
	EXPECT_TRUE(png_exists());
}

} // namespace
