// An object that someone else shrinks while a reader has it mapped: reads beyond its new end raise
// SIGBUS on Linux, which must never kill the reader, be it the library's own copy or qrm-peek.

#include "frame-header.h"
#include "section-view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t frame_width = 512;
constexpr uint32_t frame_height = 256;
constexpr off_t frame_bytes = 16 + (off_t)frame_width * 4 * frame_height;

// Plants a section holding one frame, as the publisher would leave it, and keeps it open for
// the test to truncate.
class ShrinkingObject : public testing::Test {
      protected:
	void SetUp() override
	{
		shm_unlink("/qrm_grabber");
		fd = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(fd, 0);
		restore(7);
	}

	void TearDown() override
	{
		close(fd);
		shm_unlink("/qrm_grabber");
	}

	// Back to its full size, with a frame header again; what the truncation cut off reads as 0.
	void restore(uint32_t frame_number)
	{
		ASSERT_EQ(ftruncate(fd, frame_bytes), 0);
		const uint32_t header[4] = {frame_width, frame_height, frame_width * 4, frame_number};
		ASSERT_EQ(pwrite(fd, header, sizeof(header), 0), (ssize_t)sizeof(header));
	}

	int fd = -1;
};

TEST_F(ShrinkingObject, CopyReportsTheShrinkInsteadOfFaulting)
{
	struct shrink_case {
		const char *name;
		off_t new_size;
	};
	const shrink_case cases[] = {
	    {"to nothing", 0},
	    {"to the header only", 16},
	    {"to half the frame", frame_bytes / 2},
	};
	for (const shrink_case &c : cases) {
		SCOPED_TRACE(c.name);
		restore(7);
		section_view view;
		char why[256] = "";
		ASSERT_EQ(section_view_open(&view, why, sizeof(why)), SECTION_OPENED) << why;

		frame_header header;
		std::vector<uint8_t> pixels(frame_bytes - 16);
		ASSERT_EQ(copy_frame(&view, &header, pixels.data(), pixels.size(), why, sizeof(why)), STATE_FRAME)
		    << why;

		ASSERT_EQ(ftruncate(fd, c.new_size), 0);
		EXPECT_EQ(copy_frame(&view, &header, pixels.data(), pixels.size(), why, sizeof(why)), STATE_UNREADABLE);
		EXPECT_NE(std::string(why).find("shrank"), std::string::npos) << why;
		// And the next copy, after the reader has survived one fault, faults the same way.
		EXPECT_EQ(copy_frame(&view, &header, pixels.data(), pixels.size(), why, sizeof(why)), STATE_UNREADABLE);
		section_view_close(&view);
	}
}

struct peek_result {
	int status;
	std::string output;
};

peek_result run_peek(const std::string &args)
{
	FILE *pipe = popen((std::string("'") + QRM_PEEK_PATH + "' " + args + " 2>&1").c_str(), "r");
	peek_result result = {-1, ""};
	if (!pipe)
		return result;
	char line[512];
	while (fgets(line, sizeof(line), pipe))
		result.output += line;
	result.status = pclose(pipe);
	return result;
}

TEST_F(ShrinkingObject, WatchSaysWhatHappenedAndGoesOn)
{
	std::atomic<bool> done{false};
	std::thread publisher([&] {
		// Frames for a second, then the object cut to nothing under the watch, then frames again.
		uint32_t number = 8;
		const auto start = std::chrono::steady_clock::now();
		while (!done) {
			const auto elapsed = std::chrono::steady_clock::now() - start;
			if (elapsed > std::chrono::milliseconds(1200) && elapsed < std::chrono::milliseconds(1600))
				ftruncate(fd, 0);
			else
				restore(number++);
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	});
	const peek_result run = run_peek("--watch --seconds 3");
	done = true;
	publisher.join();

	ASSERT_TRUE(WIFEXITED(run.status)) << "qrm-peek died of signal " << WTERMSIG(run.status) << "\n" << run.output;
	EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;
	EXPECT_NE(run.output.find("shrank below"), std::string::npos) << run.output;
	// It went on: the last second saw frames of the restored object.
	EXPECT_NE(run.output.find("3s: frame 512x256"), std::string::npos) << run.output;
}

// The truncation has to fall between qrm-peek's mapping and its copy, which no outside process
// can time; the copy itself is covered above. Here it only has to survive every interleaving
// the toggling happens to hit, and say either what it saved or that it could not read.
TEST_F(ShrinkingObject, PngNeverDiesOfTheShrink)
{
	std::atomic<bool> done{false};
	std::thread toggler([&] {
		for (uint32_t number = 8; !done; number++) {
			ftruncate(fd, 0);
			restore(number);
		}
	});
	const std::string png = testing::TempDir() + "qrm-shrink.png";
	int unreadable = 0;
	for (int i = 0; i < 12; i++) {
		const peek_result run = run_peek("--png '" + png + "'");
		ASSERT_TRUE(WIFEXITED(run.status)) << "qrm-peek died of signal " << WTERMSIG(run.status) << "\n"
						   << run.output;
		const int code = WEXITSTATUS(run.status);
		// A frame saved, the object caught at size 0 (absent, as one its creator is still sizing),
		// a header caught mid-restore (new or bad), the shrink noticed, or the frame rewritten
		// under every copy.
		EXPECT_TRUE(code == 0 || code == 2 || code == 3 || code == 5 || code == 6 || code == 8) << run.output;
		if (code == 2)
			EXPECT_NE(run.output.find("has no size yet"), std::string::npos) << run.output;
		if (code == 6)
			EXPECT_NE(run.output.find("shrank"), std::string::npos) << run.output;
		if (code == 8)
			EXPECT_NE(
			    run.output.find("no whole frame to save: a writer changed the frame under every copy"),
			    std::string::npos)
			    << run.output;
		unreadable += code == 6;
	}
	done = true;
	toggler.join();
	remove(png.c_str());
	printf("qrm-peek --png noticed the shrink in %d of 12 runs\n", unreadable);
}

} // namespace
