// The whole-frame copy against a writer that stops, resumes and overlaps the reader on cue: a
// hook before each read and the reader's own waits drive it, so that every verdict follows from
// the code and none from the scheduler. Every pixel byte of frame N is N's low byte, so a tear
// shows at once.

#include "section-double.h"
#include "whole-frame.h"

#include "little-endian.h"

#include <gtest/gtest.h>

#include <memory>
#include <string.h>
#include <string>
#include <vector>

namespace {

using section_double::MARK;
using section_double::SECTION;
using section_double::state;

constexpr uint32_t width = 16, height = 8;
constexpr size_t frame_bytes = (size_t)width * 4 * height;

// A publisher that writes the section, and the mark when it has one, in the plug-in's order:
// begin with the header, the section's header, the pixels, end.
struct scripted_writer {
	bool marks = true;
	uint64_t sequence = 0x5EED000000000000ull;
	uint32_t number = 0;

	void begin(uint32_t n)
	{
		number = n;
		const uint32_t header[4] = {width, height, width * 4, n};
		if (marks) {
			put64(state().mark.data() + qrm_mark_begin_at, ++sequence);
			for (int i = 0; i < 4; i++)
				put32(state().mark.data() + qrm_mark_header_at + 4 * i, header[i]);
		}
		for (int i = 0; i < 4; i++)
			put32(state().section.data() + 4 * i, header[i]);
	}
	// Writes the pixels from byte `from` up to byte `to` of the frame.
	void pixels(size_t from, size_t to)
	{
		memset(state().section.data() + 16 + from, (int)(number & 0xFF), to - from);
	}
	void end()
	{
		if (marks)
			put64(state().mark.data() + qrm_mark_end_at, sequence);
	}
	void publish(uint32_t n)
	{
		begin(n);
		pixels(0, frame_bytes);
		end();
	}
};

bool owner_running = true;

bool owner_is(uint32_t, uint64_t)
{
	return owner_running;
}

class PausedWriter : public testing::Test {
      protected:
	void SetUp() override
	{
		state() = section_double::images{};
		state().section.assign(16 + frame_bytes, 0);
		state().mark.assign(qrm_mark_size, 0);
		owner_running = true;
		w = std::make_unique<whole_frame_reader>();
		whole_frame_init(w.get());
		w->owner_is = owner_is;
		w->pause_context = this;
		w->pause = [](whole_frame_reader *r, whole_frame_clock::duration) {
			auto *self = static_cast<PausedWriter *>(r->pause_context);
			self->pauses++;
			if (self->on_pause)
				self->on_pause(self->pauses);
		};
		pixels.assign(frame_bytes, 0xEE);
	}

	void TearDown() override { state() = section_double::images{}; }

	void with_mark()
	{
		state().mark_present = true;
		put32(state().mark.data() + qrm_mark_magic_at, qrm_mark_magic);
		put32(state().mark.data() + qrm_mark_version_at, qrm_mark_version);
		put32(state().mark.data() + qrm_mark_owner_pid_at, 1234);
	}

	region_state copy(whole_frame_clock::duration allowed = std::chrono::milliseconds(0))
	{
		const section_view section = section_double::section_view_of_image();
		return copy_whole_frame(w.get(), &section, &header, pixels.data(), pixels.size(),
					whole_frame_clock::now() + allowed, why, sizeof(why));
	}

	bool whole(uint32_t number) const
	{
		for (uint8_t b : pixels)
			if (b != (uint8_t)number)
				return false;
		return header.frame_number == number;
	}

	std::unique_ptr<whole_frame_reader> w;
	scripted_writer writer;
	int pauses = 0;
	std::function<void(int)> on_pause;
	std::vector<uint8_t> pixels;
	frame_header header = {};
	char why[256] = "";
};

// Stopped in the middle of frame 2, with half its pixels written: the mark says so, and the frame
// is not handed out for as long as the writer stays stopped, however long the reader is allowed
// to wait; when the writer finishes, the whole frame is.
TEST_F(PausedWriter, WithTheMarkAFrameStoppedMidwayIsHandedOutOnlyWhenItEnds)
{
	with_mark();
	writer.publish(1);
	writer.begin(2);
	writer.pixels(0, frame_bytes / 2);

	EXPECT_EQ(copy(), STATE_UNFINISHED);
	EXPECT_STREQ(why, "the publisher is still writing frame 2");

	// It resumes while the reader waits for it the third time.
	on_pause = [this](int n) {
		if (n == 3) {
			writer.pixels(frame_bytes / 2, frame_bytes);
			writer.end();
		}
	};
	pauses = 0;
	ASSERT_EQ(copy(std::chrono::hours(1)), STATE_FRAME);
	EXPECT_TRUE(whole(2));
	EXPECT_EQ(pauses, 3);
	EXPECT_EQ(w->counts.proven, 1u);
	EXPECT_EQ(w->counts.torn_rejected, 0u);
	EXPECT_EQ(w->counts.verified, 0u);
}

// Killed in the middle of frame 2: nobody will ever end it. The reader says so at once, without
// waiting out the time it was given, and hands out nothing.
TEST_F(PausedWriter, WithTheMarkAFrameWhosePublisherDiedMidwayIsNeverHandedOut)
{
	with_mark();
	writer.publish(1);
	writer.begin(2);
	writer.pixels(0, frame_bytes / 2);
	owner_running = false;

	for (int call = 0; call < 3; call++) {
		EXPECT_EQ(copy(std::chrono::hours(1)), STATE_UNFINISHED);
		EXPECT_STREQ(why, "the publisher stopped in the middle of frame 2");
	}
	EXPECT_EQ(pauses, 0);
	EXPECT_EQ(w->counts.proven + w->counts.verified, 0u);
}

// A publisher that failed to write a header writes the same header again under a new begin. A
// copy that such a publication overlaps has an unchanged header before and after: only the mark,
// read again after the copy, shows that it was torn.
TEST_F(PausedWriter, AProvenCopyIsCheckedAgainstTheMarkAfterTheCopy)
{
	with_mark();
	writer.publish(7);
	bool overlapped = false;
	state().before_read = [&](section_double::object object, uint64_t offset, size_t bytes) {
		if (object == SECTION && offset == 16 && bytes == frame_bytes && !overlapped) {
			overlapped = true;
			writer.begin(7);
			memset(state().section.data() + 16, 0x77 ^ 0xFF, frame_bytes / 2);
		}
	};
	on_pause = [this](int) {
		writer.pixels(0, frame_bytes);
		writer.end();
	};

	ASSERT_EQ(copy(std::chrono::hours(1)), STATE_FRAME);
	EXPECT_TRUE(overlapped);
	EXPECT_TRUE(whole(7));
	EXPECT_EQ(w->counts.torn_rejected, 1u);
	EXPECT_EQ(w->counts.proven, 1u);
}

struct pause_case {
	const char *name;
	bool marks;
	// The writer stopped in the middle of frame 2 resumes during the reader's nth wait.
	int resumes_at_wait;
	// What the reader must have done by the time it hands frame 2 out.
	uint64_t torn_rejected, proven, verified;
};

void PrintTo(const pause_case &c, std::ostream *os)
{
	*os << c.name;
}

class PauseMidFrame : public PausedWriter, public testing::WithParamInterface<pause_case> {};

// A writer that loses its processor halfway through frame 2 for about as long as one of the
// reader's waits. With the mark, the reader waits for the end and copies once. Without it, the
// fallback's first wait ends while the writer is still stopped and its copy is torn; only its
// second wait, before it compares the copy with the section, lets the writer move on so that the
// comparison sees the tear.
TEST_P(PauseMidFrame, TheFrameIsHandedOutWholeAfterTheWriterMovesOn)
{
	const pause_case &c = GetParam();
	writer.marks = c.marks;
	if (c.marks)
		with_mark();
	writer.publish(1);
	writer.begin(2);
	writer.pixels(0, frame_bytes / 2);
	whole_frame_note_number(w.get(), 2);
	on_pause = [&](int n) {
		if (n == c.resumes_at_wait) {
			writer.pixels(frame_bytes / 2, frame_bytes);
			writer.end();
		}
	};

	ASSERT_EQ(copy(std::chrono::hours(1)), STATE_FRAME);
	EXPECT_TRUE(whole(2));
	EXPECT_EQ(w->counts.torn_rejected, c.torn_rejected);
	EXPECT_EQ(w->counts.proven, c.proven);
	EXPECT_EQ(w->counts.verified, c.verified);
}

const pause_case pause_rows[] = {
    {"with_the_mark", true, 2, 0, 1, 0},
    {"without_a_mark", false, 2, 1, 0, 1},
};
INSTANTIATE_TEST_SUITE_P(Writers, PauseMidFrame, testing::ValuesIn(pause_rows),
			 [](const testing::TestParamInfo<pause_case> &info) { return std::string(info.param.name); });

// A writer that publishes a new frame under every copy the reader makes: no copy can be shown
// whole, and after a bounded number of tries the caller hears so instead of a torn frame.
TEST_F(PausedWriter, AWriterThatNeverLetsGoGetsNoFrameOutAndTheCallerHearsSoSoon)
{
	writer.marks = false;
	writer.publish(1);
	uint32_t next = 2;
	state().before_read = [&](section_double::object object, uint64_t offset, size_t bytes) {
		if (object == SECTION && offset == 16 && bytes == frame_bytes) {
			writer.begin(next++);
			writer.pixels(0, frame_bytes / 3);
		}
	};

	EXPECT_EQ(copy(std::chrono::hours(1)), STATE_UNSETTLED);
	EXPECT_STREQ(why, "a writer changed the frame under every copy");
	EXPECT_EQ(w->counts.verified + w->counts.proven, 0u);
	EXPECT_EQ(w->counts.torn_rejected, 12u);
}

// The same with marks: each copy finds the frame unfinished, and the caller hears so once the
// time it allowed is up.
TEST_F(PausedWriter, AMarkedWriterThatNeverEndsAFrameGetsNoFrameOut)
{
	with_mark();
	writer.publish(1);
	uint32_t next = 2;
	on_pause = [&](int) {
		writer.begin(next++);
		writer.pixels(0, frame_bytes / 3);
	};
	writer.begin(next++);

	EXPECT_EQ(copy(std::chrono::milliseconds(5)), STATE_UNFINISHED);
	EXPECT_NE(std::string(why).find("the publisher is still writing frame"), std::string::npos) << why;
	EXPECT_EQ(w->counts.verified + w->counts.proven + w->counts.torn_rejected, 0u);
}

} // namespace
