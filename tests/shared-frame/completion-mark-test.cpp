// The completion mark "qrm_grabber.done" as the publisher writes it beside the region, seen
// through the test's own hold on it, as a reader in another process sees it.

#include "completion-mark-fixture.h"

#ifndef _WIN32
#include "owner-lock.h"
#include "process-identity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

TEST_F(CompletionMark, EveryPublicationIsBracketedAndNamesTheHeaderItWrote)
{
	make_frame(3, 2, 0x10);
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	ASSERT_GE(mark.size, 64u);

	const completion_mark_record first = read_mark(&mark);
	EXPECT_EQ(first.magic, completion_mark_magic);
	EXPECT_EQ(first.version, completion_mark_version);
	EXPECT_EQ(first.contested, 0u);
	EXPECT_EQ(first.owner_pid, own_process_id());
	EXPECT_NE(first.begin, 0u);
	EXPECT_EQ(first.end, first.begin);
	EXPECT_TRUE(same(first.header, header_in(&reader)));

	make_frame(3, 2, 0x20);
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	const completion_mark_record second = read_mark(&mark);
	EXPECT_NE(second.begin, first.begin) << "a reader could not tell the two publications apart";
	EXPECT_EQ(second.end, second.begin);
	EXPECT_EQ(second.header.frame_number, 1u);
	EXPECT_TRUE(same(second.header, header_in(&reader)));
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"}}));
}

// A reader proves a copy by this order alone: begin with the header about to be written, then the
// region's header, then every pixel, then end. An end written before the pixels would prove torn
// copies.
TEST_F(CompletionMark, EveryWriteIntoTheRegionLiesBetweenBeginAndEnd)
{
	make_frame(3, 2, 0x11);
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	ASSERT_TRUE(publish_frame(&filter, 3, 2));
	close_shared_memory(&filter);

	// The owner's start time and flags, its id, then the magic: the contest is never written.
	const std::vector<std::string> opening = {"mark 48+16", "mark 12+4", "mark 0+8"};
	const std::vector<std::string> frame = {"mark 16+24", "section 0+16", "section 16+24", "mark 40+8"};
	const std::vector<std::string> closing = {"mark 16+24", "section 0+16", "mark 40+8"};
	std::vector<std::string> expected = opening;
	for (int publication = 0; publication < 2; publication++)
		expected.insert(expected.end(), frame.begin(), frame.end());
	expected.insert(expected.end(), closing.begin(), closing.end());
	EXPECT_EQ(recording_platform::writes(), expected);
}

TEST_F(CompletionMark, TheClosedMarkIsBracketedAndBothNamesGoWithTheLastClose)
{
	make_frame(2, 2, 0x30);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record frame = read_mark(&mark);

	close_shared_memory(&filter);

	const completion_mark_record closed = read_mark(&mark);
	EXPECT_NE(closed.begin, frame.begin);
	EXPECT_EQ(closed.end, closed.begin);
	EXPECT_EQ(closed.header.width, shared_frame_closed_mark);
	EXPECT_EQ(closed.header.frame_number, 0u);
	probe_release(&mark);
	EXPECT_FALSE(mark_exists());
	EXPECT_FALSE(section_exists());
}

TEST_F(CompletionMark, EachOpeningWritesValuesNoEarlierOneWrote)
{
	make_frame(2, 2, 0x31);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(probe_open_mark(&mark));
	const uint64_t first = read_mark(&mark).begin;
	// Closed and opened again while a reader holds the mark: a size change. Windows hands the same
	// object back; on Linux it is a new one under the name.
	close_shared_memory(&filter);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	probe_release(&mark);
	ASSERT_TRUE(probe_open_mark(&mark));

	EXPECT_NE(read_mark(&mark).begin >> 32, first >> 32);
}

// Without a mark the frames go out exactly as before: the mark may never cost the video a frame.
TEST_F(CompletionMark, AMarkThatCannotBeOpenedCostsNoFrameAndIsLoggedOnce)
{
	recording_platform::fail("open_mark", 5);
	make_frame(2, 2, 0x40);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	close_shared_memory(&filter);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(obs_double::logs(),
		  (log_lines{{LOG_INFO, "Opened shared memory connection"},
			     {LOG_WARNING, "Failed to open the completion mark: 5; frames are published without it"},
			     {LOG_INFO, "Closed the shared memory"},
			     {LOG_INFO, "Opened shared memory connection"}}));
	EXPECT_FALSE(mark_exists());
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 12), 2u);
	EXPECT_EQ(probe_bytes(&reader, 16, 16), pixels);
	recording_platform::fail("", 0);
}

// A mark that stops taking writes (a full /dev/shm) is given up the same way: the frames go on.
TEST_F(CompletionMark, AMarkThatCannotBeWrittenIsGivenUpOnceAndCostsNoFrame)
{
	make_frame(2, 2, 0x44);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	recording_platform::fail("write_mark", 28);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(
	    obs_double::logs(),
	    (log_lines{{LOG_INFO, "Opened shared memory connection"},
		       {LOG_WARNING, "Failed to write the completion mark: 28; frames are published without it"}}));
	EXPECT_EQ(filter.mark, nullptr);
	EXPECT_FALSE(mark_exists()) << "a mark given up must not be left behind";
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 12), 2u);
	EXPECT_EQ(probe_bytes(&reader, 16, 16), pixels);
	recording_platform::fail("", 0);
}

// Another writer's bytes in the region: a second OBS, or a plug-in without marks. A reader whose
// copy caught them must find the mark contested when it looks again, so the publisher says so
// before its own next write.
TEST_F(CompletionMark, AnotherWriterInTheRegionMakesTheMarkContested)
{
	make_frame(2, 2, 0x50);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	probe_put_u32(&reader, 12, 777);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(read_mark(&mark).contested, 1u);
	EXPECT_EQ(obs_double::logs(),
		  (log_lines{{LOG_INFO, "Opened shared memory connection"},
			     {LOG_WARNING, "Another publisher writes the shared memory too; its readers cannot rely on "
					   "the completion mark"}}));
	EXPECT_EQ(probe_u32(&reader, 12), 2u) << "the frames still go out";
}

TEST_F(CompletionMark, TwoPublishersOfOneSizeContestTheMark)
{
	make_frame(2, 2, 0x60);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	image_capture_filter_data other = {};
	other.image_data = pixels.data();
	other.frame_count = 100;
	ASSERT_TRUE(publish_frame(&other, 2, 2));

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	ASSERT_TRUE(probe_open_mark(&mark));
	EXPECT_EQ(read_mark(&mark).contested, 1u);
	close_shared_memory(&other);
}

#ifndef _WIN32
// A mark left by a process of another id: still running, it is another OBS writing the region;
// gone, it is a publisher that died, whose mark we take over. A running process whose start time
// is not the one in the mark was given the dead owner's id; a start time of 0 is a mark of a
// publisher that wrote none, judged by the id alone.
enum left_start {
	OWNERS_START,
	NO_START,
	ANOTHER_START,
};

// A mark of a publisher that locks says so in its flags; whether that lock is held then decides,
// and not the id. One that does not lock is judged by its id as before, and so is every mark
// where the kernel refuses this publisher the lock.
enum left_lock {
	NEVER_LOCKED,
	LOCK_FREE,
	LOCK_HELD,
	LOCKS_REFUSED,
};

struct left_mark_case {
	const char *name;
	bool owner_alive;
	left_start start;
	left_lock lock;
	uint32_t contested_after;
	// Whether the publisher wrote itself in as the owner; a second publisher leaves a live
	// owner's identity alone.
	bool taken_over;
};

void PrintTo(const left_mark_case &c, std::ostream *os)
{
	*os << c.name;
}

class LeftMark : public CompletionMark, public ::testing::WithParamInterface<left_mark_case> {};

TEST_P(LeftMark, IsTakenOverOrContestedByItsOwnersLife)
{
	const pid_t owner = GetParam().owner_alive ? getppid() : dead_process_id();
	completion_mark_record left = {};
	left.magic = completion_mark_magic;
	left.version = completion_mark_version;
	left.owner_pid = (uint32_t)owner;
	const uint64_t owners_start = GetParam().owner_alive ? qrm_process_start_time((uint32_t)owner) : 77;
	if (GetParam().owner_alive)
		ASSERT_NE(owners_start, 0u);
	left.owner_start = GetParam().start == OWNERS_START ? owners_start
			   : GetParam().start == NO_START   ? 0
							    : owners_start + 1;
	left.begin = left.end = 0x1234;
	left.flags = GetParam().lock == NEVER_LOCKED ? 0 : qrm_mark_flag_owner_locks;
	const int fd = plant_mark(left);
	ASSERT_GE(fd, 0);
	// The owner's lock, held through an open object of its own as another process would hold it.
	if (GetParam().lock == LOCK_HELD)
		ASSERT_EQ(qrm_owner_lock_take(fd), QRM_OWNER_LOCK_TAKEN);
	else
		close(fd);
	if (GetParam().lock == LOCKS_REFUSED)
		recording_platform::fail("lock_mark", EINVAL);
	make_frame(2, 2, 0x70);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.contested, GetParam().contested_after);
	EXPECT_EQ(now.end, now.begin);
	if (GetParam().taken_over) {
		EXPECT_EQ(now.owner_pid, own_process_id());
		EXPECT_EQ(now.owner_start, qrm_process_start_time(own_process_id()));
		EXPECT_NE(now.owner_start, 0u);
		EXPECT_EQ(now.flags, GetParam().lock == LOCKS_REFUSED ? 0u : qrm_mark_flag_owner_locks);
	} else {
		EXPECT_EQ(now.owner_pid, left.owner_pid);
		EXPECT_EQ(now.owner_start, left.owner_start);
		EXPECT_EQ(now.flags, left.flags);
	}
	if (GetParam().lock == LOCK_HELD)
		close(fd);
	recording_platform::fail("", 0);
}

const left_mark_case left_mark_rows[] = {
    {"by_a_running_process", true, OWNERS_START, NEVER_LOCKED, 1, true},
    {"by_a_running_process_without_a_start_time", true, NO_START, NEVER_LOCKED, 1, true},
    {"by_a_process_that_died", false, OWNERS_START, NEVER_LOCKED, 0, true},
    {"by_a_process_that_died_whose_id_was_given_to_another", true, ANOTHER_START, NEVER_LOCKED, 0, true},
    // Its id names a running process here (in another pid namespace it named another one), but
    // its lock went with it.
    {"by_a_locking_publisher_that_is_gone_whose_id_runs", true, OWNERS_START, LOCK_FREE, 0, true},
    // Its id names nothing here (it runs in another pid namespace), but it holds its lock.
    {"by_a_locking_publisher_that_runs_whose_id_is_gone", false, OWNERS_START, LOCK_HELD, 1, false},
    {"by_a_running_process_where_locks_are_refused", true, OWNERS_START, LOCKS_REFUSED, 1, true},
    {"by_a_process_that_died_where_locks_are_refused", false, OWNERS_START, LOCKS_REFUSED, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Owners, LeftMark, ::testing::ValuesIn(left_mark_rows), row_name);

// A mark the publisher cannot use, planted under its name, costs no frame.
struct refused_mark_case {
	const char *name;
	void (*plant)();
};

void PrintTo(const refused_mark_case &c, std::ostream *os)
{
	*os << c.name;
}

class RefusedMark : public CompletionMark, public ::testing::WithParamInterface<refused_mark_case> {};

TEST_P(RefusedMark, LeavesItAloneAndPublishesWithoutIt)
{
	GetParam().plant();
	struct stat before = {};
	ASSERT_EQ(stat("/dev/shm/qrm_grabber.done", &before), 0);
	make_frame(2, 2, 0x80);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 12), 1u);
	const log_lines logs = obs_double::logs();
	ASSERT_EQ(logs.size(), 2u);
	EXPECT_EQ(logs[1].level, LOG_WARNING);
	EXPECT_NE(logs[1].text.find("Failed to open the completion mark"), std::string::npos) << logs[1].text;
	struct stat after = {};
	ASSERT_EQ(stat("/dev/shm/qrm_grabber.done", &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_size, before.st_size);
	close_shared_memory(&filter);
	remove_mark_name();
}

const refused_mark_case refused_mark_rows[] = {
    {"fifo", [] { ASSERT_EQ(mkfifo("/dev/shm/qrm_grabber.done", 0600), 0); }},
    {"world_readable",
     [] {
	     const int fd = shm_open("/qrm_grabber.done", O_RDWR | O_CREAT | O_EXCL, 0600);
	     ASSERT_GE(fd, 0);
	     ASSERT_EQ(fchmod(fd, 0644), 0);
	     ASSERT_EQ(ftruncate(fd, 64), 0);
	     close(fd);
     }},
};
INSTANTIATE_TEST_SUITE_P(Objects, RefusedMark, ::testing::ValuesIn(refused_mark_rows), row_name);

// The lock is what readers in other pid namespaces go by: it is held for as long as the
// publisher owns the mark, and goes with the close.
TEST_F(CompletionMark, ThePublisherHoldsTheOwnerLockWhileItOwnsTheMark)
{
	make_frame(2, 2, 0x88);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(probe_open_mark(&mark));
	EXPECT_EQ(read_mark(&mark).flags, qrm_mark_flag_owner_locks);
	bool held = false;
	ASSERT_TRUE(qrm_owner_lock_held((int)mark.handle, &held));
	EXPECT_TRUE(held);

	close_shared_memory(&filter);

	ASSERT_TRUE(qrm_owner_lock_held((int)mark.handle, &held));
	EXPECT_FALSE(held);
}

TEST_F(CompletionMark, AMarkWhoseNameWasRemovedIsOpenedAgain)
{
	make_frame(2, 2, 0x90);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_EQ(shm_unlink("/qrm_grabber.done"), 0);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.end, now.begin);
	EXPECT_TRUE(same(now.header, header_in(&reader)));
}

// A reader that still holds the mark left behind must not go on trusting it, nor think its owner
// gone while it publishes under the new one: it finds it unusable, and looks up the name again.
struct left_behind_case {
	const char *name;
	// Takes the mark away from under its name.
	void (*take_away)();
};

void PrintTo(const left_behind_case &c, std::ostream *os)
{
	*os << c.name;
}

class MarkLeftBehind : public CompletionMark, public ::testing::WithParamInterface<left_behind_case> {};

TEST_P(MarkLeftBehind, IsMadeUnusableAndANewOneIsOwned)
{
	make_frame(2, 2, 0x98);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	section_probe old_mark = {};
	ASSERT_TRUE(probe_open_mark(&old_mark));
	ASSERT_NO_FATAL_FAILURE(GetParam().take_away());

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(read_mark(&old_mark).magic, 0u);
	bool held = true;
	ASSERT_TRUE(qrm_owner_lock_held((int)old_mark.handle, &held));
	EXPECT_FALSE(held);
	probe_release(&old_mark);
	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.magic, completion_mark_magic);
	EXPECT_EQ(now.contested, 0u);
	EXPECT_EQ(now.end, now.begin);
	EXPECT_TRUE(same(now.header, header_in(&reader)));
	ASSERT_TRUE(qrm_owner_lock_held((int)mark.handle, &held));
	EXPECT_TRUE(held);
}

const left_behind_case left_behind_rows[] = {
    {"removed", [] { ASSERT_EQ(shm_unlink("/qrm_grabber.done"), 0); }},
    // cp and mv: a copy of its bytes under the name, whose owner lock nobody holds.
    {"replaced_by_a_copy",
     [] {
	     ASSERT_EQ(system("cp /dev/shm/qrm_grabber.done /dev/shm/.qrm_grabber.done.copy && "
			      "mv /dev/shm/.qrm_grabber.done.copy /dev/shm/qrm_grabber.done"),
		       0);
     }},
};
INSTANTIATE_TEST_SUITE_P(Ways, MarkLeftBehind, ::testing::ValuesIn(left_behind_rows), row_name);
#endif

} // namespace
