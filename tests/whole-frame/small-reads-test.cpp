// The library's calls on a clock that every read moves a little, as a real one does: a wait that
// always lasted its full length (200 µs for the end of a frame, 1 ms between polls) would then end
// past the deadline, where a clock moved by the waits alone lands them on it exactly. Also what a
// copy left unverified may be compared with, and what a timeout of 0 hands out.

#include "paused-writer.h"

namespace {

// What one read of the header or the mark costs: not a divisor of either wait.
constexpr auto small_read_cost = std::chrono::microseconds(7);

enum section_holds {
	// Frame 2 begun under the mark and never ended, by a publisher that runs.
	A_FRAME_NEVER_ENDED,
	// Frame 1, which the caller got already.
	A_FRAME_ALREADY_RETURNED,
	// A new section, before its first frame.
	NO_FRAME_YET,
};

enum small_reads_call {
	WAIT_FOR_20_MS,
	COPY_WITHIN_250_MS,
};

struct small_reads_case {
	const char *name;
	section_holds holds;
	small_reads_call call;
};

void PrintTo(const small_reads_case &c, std::ostream *os)
{
	*os << c.name;
}

class SmallReads : public ClockedReader, public testing::WithParamInterface<small_reads_case> {
      protected:
	void SetUp() override
	{
		ClockedReader::SetUp();
		state().before_read = [](section_double::object, uint64_t, size_t bytes) {
			fake_time += bytes == frame_bytes ? frame_read_cost : small_read_cost;
		};
	}
};

TEST_P(SmallReads, NoWaitEndsPastTheDeadline)
{
	const small_reads_case &c = GetParam();
	std::vector<uint8_t> into(frame_bytes);
	qrm_frame_header got;
	if (c.holds != NO_FRAME_YET) {
		with_mark();
		writer.publish(1);
	}
	if (c.holds == A_FRAME_ALREADY_RETURNED)
		ASSERT_EQ(qrm_reader_copy_frame(reader, into.data(), into.size(), &got), QRM_READER_FRAME);
	if (c.holds == A_FRAME_NEVER_ENDED) {
		writer.begin(2);
		writer.pixels(0, frame_bytes / 2);
	}
	clocked_pauses = 0;

	const whole_frame_clock::time_point deadline =
	    fake_time + (c.call == WAIT_FOR_20_MS ? std::chrono::milliseconds(20) : std::chrono::milliseconds(250));
	const int result = c.call == WAIT_FOR_20_MS ? qrm_reader_wait_frame(reader, 20, into.data(), into.size(), &got)
						    : qrm_reader_copy_frame(reader, into.data(), into.size(), &got);

	EXPECT_EQ(result, QRM_READER_TIMEOUT) << qrm_reader_reason(reader);
	ASSERT_GT(clocked_pauses, 0);
	EXPECT_LE(last_pause_end, deadline)
	    << "a wait ended "
	    << std::chrono::duration_cast<std::chrono::microseconds>(last_pause_end - deadline).count()
	    << " µs past the deadline";
	// After the deadline only the few reads that tell the time is up.
	EXPECT_LE(fake_time, deadline + 10 * small_read_cost);
}

const small_reads_case small_reads_rows[] = {
    {"wait_for_the_end_of_a_frame_within_a_copy", A_FRAME_NEVER_ENDED, COPY_WITHIN_250_MS},
    {"wait_for_the_end_of_a_frame_within_a_wait", A_FRAME_NEVER_ENDED, WAIT_FOR_20_MS},
    {"poll_for_a_new_frame", A_FRAME_ALREADY_RETURNED, WAIT_FOR_20_MS},
    {"poll_for_a_first_frame", NO_FRAME_YET, WAIT_FOR_20_MS},
};
INSTANTIATE_TEST_SUITE_P(Calls, SmallReads, testing::ValuesIn(small_reads_rows),
			 [](const testing::TestParamInfo<small_reads_case> &info) {
				 return std::string(info.param.name);
			 });

// A copy made into one buffer, whose comparison did not fit in its call, belongs to that buffer
// alone: a later call into another buffer copies the frame afresh and hands it out, where
// comparing the other buffer's bytes with the section would count a torn copy that never was, or
// hand out bytes that were never copied.
TEST_F(ClockedReader, ACopyLeftUnverifiedInOneBufferIsNotTakenForAnothersBytes)
{
	writer.marks = false;
	writer.publish(1);
	frame_read_cost = std::chrono::milliseconds(1);
	state().before_read = [](section_double::object, uint64_t, size_t bytes) {
		if (bytes == frame_bytes)
			fake_time += frame_read_cost;
	};
	std::vector<uint8_t> first(frame_bytes, 0xEE), second(frame_bytes, 0xEE);
	qrm_frame_header got;
	// Room to settle (2 ms) and copy (1 ms), none to compare.
	ASSERT_EQ(qrm_reader_wait_frame(reader, 3, first.data(), first.size(), &got), QRM_READER_TIMEOUT);
	ASSERT_EQ(first, std::vector<uint8_t>(frame_bytes, 1)) << "the first call made no copy";

	ASSERT_EQ(qrm_reader_wait_frame(reader, 10, second.data(), second.size(), &got), QRM_READER_FRAME)
	    << qrm_reader_reason(reader);

	EXPECT_EQ(got.frame_number, 1u);
	EXPECT_EQ(second, std::vector<uint8_t>(frame_bytes, 1));
	qrm_reader_integrity integrity;
	qrm_reader_get_integrity(reader, &integrity);
	EXPECT_EQ(integrity.torn_rejected, 0u);
	EXPECT_EQ(integrity.frames_verified, 1u);
}

struct zero_timeout_case {
	const char *name;
	bool marks;
	std::vector<int> results;
};

void PrintTo(const zero_timeout_case &c, std::ostream *os)
{
	*os << c.name;
}

class ZeroTimeout : public ClockedReader, public testing::WithParamInterface<zero_timeout_case> {};

// A timeout of 0 never waits. A frame the mark proves comes out at once; one without a mark only
// to a caller that asks again: one call copies it once it had its settling time, and a later call
// into the same buffer compares it, once as long again has passed.
TEST_P(ZeroTimeout, NeverWaitsAndVerifiesAFrameWithoutAMarkOverLaterCalls)
{
	const zero_timeout_case &c = GetParam();
	writer.marks = c.marks;
	if (c.marks)
		with_mark();
	writer.publish(1);
	std::vector<uint8_t> into(frame_bytes, 0xEE);
	qrm_frame_header got;
	std::vector<int> results;
	for (int call = 0; call < 4 && (results.empty() || results.back() != QRM_READER_FRAME); call++) {
		results.push_back(qrm_reader_wait_frame(reader, 0, into.data(), into.size(), &got));
		// The caller's own loop, a settling time between its calls.
		fake_time += std::chrono::milliseconds(2);
	}

	EXPECT_EQ(clocked_pauses, 0);
	EXPECT_EQ(results, c.results);
	EXPECT_EQ(into, std::vector<uint8_t>(frame_bytes, 1));
	qrm_reader_integrity integrity;
	qrm_reader_get_integrity(reader, &integrity);
	EXPECT_EQ(integrity.frames_proven, c.marks ? 1u : 0u);
	EXPECT_EQ(integrity.frames_verified, c.marks ? 0u : 1u);
	EXPECT_EQ(integrity.torn_rejected, 0u);
}

const zero_timeout_case zero_timeout_rows[] = {
    {"with_the_mark", true, {QRM_READER_FRAME}},
    {"without_a_mark", false, {QRM_READER_TIMEOUT, QRM_READER_TIMEOUT, QRM_READER_FRAME}},
};
INSTANTIATE_TEST_SUITE_P(Publishers, ZeroTimeout, testing::ValuesIn(zero_timeout_rows),
			 [](const testing::TestParamInfo<zero_timeout_case> &info) {
				 return std::string(info.param.name);
			 });

} // namespace
