// The whole-frame copy against a writer that stops, resumes and overlaps the reader on cue: a
// hook before each read and the reader's own waits drive it, so that every verdict follows from
// the code and none from the scheduler. Every pixel byte of frame N is N's low byte, so a tear
// shows at once.

#include "paused-writer.h"

namespace {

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

// A publication begun and ended again while the reader copied a frame that the mark proved: the
// header and the "done" mark look as before, and only the begin, changed under the copy, shows
// that the copy holds bytes of two publications.
TEST_F(PausedWriter, APublicationBegunAndEndedDuringAProvenCopyIsSeenByItsBegin)
{
	with_mark();
	writer.publish(7);
	bool overlapped = false, writing = false;
	state().before_read = [&](section_double::object object, uint64_t offset, size_t bytes) {
		if (object == SECTION && offset == 16 && bytes == frame_bytes && !overlapped) {
			overlapped = writing = true;
			writer.begin(7);
			memset(state().section.data() + 16, 0x77 ^ 0xFF, frame_bytes / 2);
		} else if (object == SECTION && offset == 0 && writing) {
			writing = false;
			writer.pixels(0, frame_bytes);
			writer.end();
		}
	};

	ASSERT_EQ(copy(std::chrono::hours(1)), STATE_FRAME);
	EXPECT_TRUE(overlapped);
	EXPECT_TRUE(whole(7));
	EXPECT_EQ(w->counts.torn_rejected, 1u);
	EXPECT_EQ(w->counts.proven, 1u);
}

struct owner_case {
	const char *name;
	// Whether the mark says its owner holds the owner lock.
	bool locks;
	section_double::images::lock_answer lock;
	// What the owner's id and start time say.
	bool id_runs;
	// What the reader must conclude.
	bool runs;
};

void PrintTo(const owner_case &c, std::ostream *os)
{
	*os << c.name;
}

class MarkOwner : public PausedWriter, public testing::WithParamInterface<owner_case> {};

// A running owner's unfinished frame is waited for and its finished one proven; a gone owner's
// unfinished frame is refused at once and its finished one settled and verified. The lock decides
// for an owner that locks, wherever its id leads; the id for one that does not, and where the
// kernel cannot say.
TEST_P(MarkOwner, IsToldRunningByItsLockOrElseByItsId)
{
	const owner_case &c = GetParam();
	with_mark();
	put32(state().mark.data() + qrm_mark_flags_at, c.locks ? qrm_mark_flag_owner_locks : 0);
	state().lock = c.lock;
	owner_running = c.id_runs;
	writer.publish(1);
	writer.begin(2);
	writer.pixels(0, frame_bytes / 2);

	EXPECT_EQ(copy(), STATE_UNFINISHED);
	EXPECT_STREQ(why, c.runs ? "the publisher is still writing frame 2"
				 : "the publisher stopped in the middle of frame 2");

	writer.pixels(frame_bytes / 2, frame_bytes);
	writer.end();
	ASSERT_EQ(copy(std::chrono::hours(1)), STATE_FRAME);
	EXPECT_TRUE(whole(2));
	EXPECT_EQ(w->counts.proven, c.runs ? 1u : 0u);
	EXPECT_EQ(w->counts.verified, c.runs ? 0u : 1u);
	if (c.locks && c.lock != section_double::images::LOCK_UNKNOWN)
		EXPECT_GT(state().lock_questions, 0);
}

const owner_case owner_rows[] = {
    {"locking_owner_holding_its_lock_whose_id_names_nothing_here", true, section_double::images::LOCK_HELD, false,
     true},
    {"locking_owner_whose_lock_is_free_whose_id_names_a_running_process", true, section_double::images::LOCK_FREE, true,
     false},
    {"locking_owner_where_the_kernel_cannot_tell_whose_id_runs", true, section_double::images::LOCK_UNKNOWN, true,
     true},
    {"locking_owner_where_the_kernel_cannot_tell_whose_id_is_gone", true, section_double::images::LOCK_UNKNOWN, false,
     false},
    {"earlier_owner_whose_id_runs", false, section_double::images::LOCK_FREE, true, true},
    {"earlier_owner_whose_id_is_gone", false, section_double::images::LOCK_HELD, false, false},
};
INSTANTIATE_TEST_SUITE_P(Owners, MarkOwner, testing::ValuesIn(owner_rows),
			 [](const testing::TestParamInfo<owner_case> &info) { return std::string(info.param.name); });

struct replaced_case {
	const char *name;
	// Whether the publisher made the mark it left unusable (it does), or it still stands as it
	// was (removed and replaced before the publisher noticed).
	bool made_unusable;
	// Whether the publisher then stops in the middle of its next frame, as a starved one does.
	bool stops_midway;
};

void PrintTo(const replaced_case &c, std::ostream *os)
{
	*os << c.name;
}

class ReplacedMark : public PausedWriter, public testing::WithParamInterface<replaced_case> {};

// The mark under the name replaced (cp and mv) while the reader holds the old one, which names
// frame 1 and never moves again. The reader follows the name: frame 2 is proven by the new mark,
// or, begun and not ended, waited for. Trusting the old mark's silence would have settled and
// verified a half-written frame that no longer changes.
TEST_P(ReplacedMark, IsFollowedByName)
{
	const replaced_case &c = GetParam();
	with_mark();
	writer.publish(1);
	ASSERT_EQ(copy(), STATE_FRAME);
	EXPECT_EQ(w->counts.proven, 1u);

	section_double::replace_mark();
	if (c.made_unusable)
		put32(state().left_marks.back().data() + qrm_mark_magic_at, 0);
	writer.begin(2);
	writer.pixels(0, frame_bytes / 2);
	if (!c.stops_midway) {
		writer.pixels(frame_bytes / 2, frame_bytes);
		writer.end();
	}

	if (c.stops_midway) {
		EXPECT_EQ(copy(), STATE_UNFINISHED);
		EXPECT_STREQ(why, "the publisher is still writing frame 2");
		EXPECT_EQ(w->counts.verified, 0u);
		return;
	}
	ASSERT_EQ(copy(), STATE_FRAME);
	EXPECT_TRUE(whole(2));
	EXPECT_EQ(w->counts.proven, 2u);
	EXPECT_EQ(w->counts.verified, 0u);
}

const replaced_case replaced_rows[] = {
    {"made_unusable", true, false},
    {"left_standing", false, false},
    {"made_unusable_then_stopped_midway", true, true},
    {"left_standing_then_stopped_midway", false, true},
};
INSTANTIATE_TEST_SUITE_P(Marks, ReplacedMark, testing::ValuesIn(replaced_rows),
			 [](const testing::TestParamInfo<replaced_case> &info) {
				 return std::string(info.param.name);
			 });

enum writer_habit {
	// Publishes a new frame under every copy: nothing can be shown whole.
	BEGINS_UNDER_EVERY_COPY,
	// Begins frame 2 and never ends it, though it runs.
	NEVER_ENDS,
	// Begins frame 2 and dies there: nothing is waited for.
	DIES_MIDWAY,
	// Publishes frame 2 and then nothing.
	STEADY,
};

enum reader_call {
	WAIT_20_MS,
	COPY,
};

struct deadline_case {
	const char *name;
	bool marks;
	writer_habit habit;
	reader_call call;
	std::chrono::milliseconds read_cost;
	int result;
	const char *reason;
};

void PrintTo(const deadline_case &c, std::ostream *os)
{
	*os << c.name;
}

// The library's reader on the clock above.

class Deadline : public ClockedReader, public testing::WithParamInterface<deadline_case> {};

// Each call returns by its deadline plus one read of the frame: 20 ms for the wait, 250 ms for
// qrm_reader_copy_frame, however the writer behaves and however slow the reads are.
TEST_P(Deadline, IsKeptPlusOneReadOfTheFrame)
{
	const deadline_case &c = GetParam();
	frame_read_cost = c.read_cost;
	writer.marks = c.marks;
	if (c.marks)
		with_mark();
	writer.publish(1);
	uint32_t next = 2;
	if (c.habit == NEVER_ENDS || c.habit == DIES_MIDWAY) {
		writer.begin(next);
		writer.pixels(0, frame_bytes / 2);
		owner_running = c.habit == NEVER_ENDS;
	} else if (c.habit == STEADY) {
		writer.publish(next);
	}
	state().before_read = [&](section_double::object object, uint64_t, size_t bytes) {
		if (object != SECTION || bytes != frame_bytes)
			return;
		fake_time += frame_read_cost;
		if (c.habit == BEGINS_UNDER_EVERY_COPY) {
			writer.begin(next++);
			writer.pixels(0, frame_bytes / 3);
			writer.end();
		}
	};

	std::vector<uint8_t> into(frame_bytes);
	qrm_frame_header got;
	const whole_frame_clock::time_point called = fake_time;
	const int result = c.call == WAIT_20_MS ? qrm_reader_wait_frame(reader, 20, into.data(), into.size(), &got)
						: qrm_reader_copy_frame(reader, into.data(), into.size(), &got);
	const auto allowed = c.call == WAIT_20_MS ? std::chrono::milliseconds(20) : std::chrono::milliseconds(250);

	EXPECT_EQ(result, c.result) << qrm_reader_reason(reader);
	EXPECT_NE(std::string(qrm_reader_reason(reader)).find(c.reason), std::string::npos)
	    << qrm_reader_reason(reader);
	EXPECT_LE(fake_time - called, c.habit == DIES_MIDWAY ? whole_frame_clock::duration{} : allowed + c.read_cost);
}

using std::chrono::milliseconds;
const deadline_case deadline_rows[] = {
    {"wait_for_a_writer_without_marks_that_never_settles", false, BEGINS_UNDER_EVERY_COPY, WAIT_20_MS, milliseconds(3),
     QRM_READER_TIMEOUT, ""},
    {"wait_for_a_marked_writer_that_begins_under_every_copy", true, BEGINS_UNDER_EVERY_COPY, WAIT_20_MS,
     milliseconds(3), QRM_READER_TIMEOUT, ""},
    {"wait_for_a_marked_writer_that_never_ends_its_frame", true, NEVER_ENDS, WAIT_20_MS, milliseconds(3),
     QRM_READER_TIMEOUT, "the publisher is still writing frame 2"},
    {"wait_for_a_steady_writer_without_marks", false, STEADY, WAIT_20_MS, milliseconds(1), QRM_READER_FRAME, ""},
    {"wait_with_reads_slower_than_the_time_allowed", false, STEADY, WAIT_20_MS, milliseconds(30), QRM_READER_TIMEOUT,
     ""},
    {"copy_from_a_writer_without_marks_that_never_settles", false, BEGINS_UNDER_EVERY_COPY, COPY, milliseconds(30),
     QRM_READER_TIMEOUT, ""},
    {"copy_from_a_marked_writer_that_begins_under_every_copy", true, BEGINS_UNDER_EVERY_COPY, COPY, milliseconds(30),
     QRM_READER_TIMEOUT, "a writer changed the frame under every copy"},
    {"copy_from_a_marked_writer_that_never_ends_its_frame", true, NEVER_ENDS, COPY, milliseconds(30),
     QRM_READER_TIMEOUT, "the publisher is still writing frame 2"},
    // Told at once, not once the time is up.
    {"copy_from_a_marked_writer_that_died_midway", true, DIES_MIDWAY, COPY, milliseconds(30), QRM_READER_TIMEOUT,
     "the publisher stopped in the middle of frame 2"},
};
INSTANTIATE_TEST_SUITE_P(Calls, Deadline, testing::ValuesIn(deadline_rows),
			 [](const testing::TestParamInfo<deadline_case> &info) {
				 return std::string(info.param.name);
			 });

// Waits in slices shorter than settling, copying and verifying a frame without a mark (qrmsrc's
// 50 ms, on a machine where a copy takes 25 ms and so each settling wait 40): the copy of the
// first slice is verified in the next one, not made again in every slice and never verified.
TEST_F(ClockedReader, AFrameWhoseCheckOutlastsOneSliceIsHandedOutByTheNext)
{
	writer.marks = false;
	writer.publish(1);
	frame_read_cost = std::chrono::milliseconds(25);
	int frame_reads = 0;
	state().before_read = [&](section_double::object object, uint64_t, size_t bytes) {
		if (object == SECTION && bytes == frame_bytes) {
			frame_reads++;
			fake_time += frame_read_cost;
		}
	};

	std::vector<uint8_t> into(frame_bytes);
	qrm_frame_header got;
	int slices = 0, result = QRM_READER_TIMEOUT;
	while (result == QRM_READER_TIMEOUT && slices < 5) {
		const whole_frame_clock::time_point called = fake_time;
		result = qrm_reader_wait_frame(reader, 50, into.data(), into.size(), &got);
		slices++;
		EXPECT_LE(fake_time - called, std::chrono::milliseconds(50) + frame_read_cost);
	}

	ASSERT_EQ(result, QRM_READER_FRAME) << qrm_reader_reason(reader);
	EXPECT_EQ(slices, 2);
	EXPECT_EQ(frame_reads, 2) << "one copy and one comparison";
	EXPECT_EQ(into, std::vector<uint8_t>(frame_bytes, 1));
	qrm_reader_integrity integrity;
	qrm_reader_get_integrity(reader, &integrity);
	EXPECT_EQ(integrity.frames_verified, 1u);
}

// One copy slowed far beyond a slice (the reader lost its processor in it) leaves the reader's
// estimate of its copy time too long for any slice: the next frames are still copied, and so the
// estimate corrected, instead of being given up before their copy for good.
TEST_F(ClockedReader, ACopySlowedOnceDoesNotKeepLaterFramesFromBeingCopied)
{
	writer.marks = false;
	writer.publish(1);
	std::vector<std::chrono::milliseconds> read_costs = {std::chrono::milliseconds(200)};
	state().before_read = [&](section_double::object object, uint64_t, size_t bytes) {
		if (object != SECTION || bytes != frame_bytes)
			return;
		fake_time += read_costs.empty() ? std::chrono::milliseconds(1) : read_costs.front();
		if (!read_costs.empty())
			read_costs.erase(read_costs.begin());
	};
	std::vector<uint8_t> into(frame_bytes);
	qrm_frame_header got;
	const auto frame_within_slices = [&](uint32_t number) {
		for (int slice = 0; slice < 5; slice++)
			if (qrm_reader_wait_frame(reader, 50, into.data(), into.size(), &got) == QRM_READER_FRAME)
				return got.frame_number == number &&
				       into == std::vector<uint8_t>(frame_bytes, (uint8_t)number);
		return false;
	};

	EXPECT_TRUE(frame_within_slices(1)) << qrm_reader_reason(reader);
	writer.publish(2);
	EXPECT_TRUE(frame_within_slices(2)) << qrm_reader_reason(reader);
	writer.publish(3);
	EXPECT_TRUE(frame_within_slices(3)) << qrm_reader_reason(reader);
}

} // namespace
