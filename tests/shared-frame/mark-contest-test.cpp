// Two publishers of the completion mark at once, each step of the other one played by the test at
// exactly the point that matters: the mark half made, a contest written between the owner's lock
// and its identity, a lock left with a forked child, an empty mark left by a creator that died.
// The rule they all serve: no frame goes into the region while a mark that another publisher owns
// or is about to own stands uncontested.

#include "completion-mark-fixture.h"

#include <algorithm>

#ifndef _WIN32
#include "owner-lock.h"
#include "process-identity.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// The index of the first write in `writes` that is `what`; writes.size() when there is none.
size_t first_write(const std::vector<std::string> &writes, const std::string &what)
{
	return (size_t)(std::find(writes.begin(), writes.end(), what) - writes.begin());
}

size_t first_section_write(const std::vector<std::string> &writes)
{
	return (size_t)(std::find_if(writes.begin(), writes.end(),
				     [](const std::string &w) { return w.rfind("section ", 0) == 0; }) -
			writes.begin());
}

TEST_F(CompletionMark, AMarkThatCouldNotBeOpenedIsOpenedAgainAtTheNextFrame)
{
	recording_platform::fail("open_mark", 5);
	make_frame(2, 2, 0x41);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	recording_platform::stop_failing();

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.magic, completion_mark_magic);
	EXPECT_EQ(now.end, now.begin);
	EXPECT_TRUE(same(now.header, header_in(&reader)));
}

// Another publisher contests the mark right after this one took it (its lock, on Linux), before
// this one wrote itself in as the owner: the contest must outlive the owner's writes, or readers
// would trust a mark under which two publishers write.
struct early_contest_case {
	const char *name;
	// What stands under the mark's name before the publisher opens it.
	void (*leave)();
	// Whether the mark the publisher owns in the end is a fresh object (a stale contest is never
	// cleared in place).
	bool replaced;
};

void PrintTo(const early_contest_case &c, std::ostream *os)
{
	*os << c.name;
}

class EarlyContest : public CompletionMark, public ::testing::WithParamInterface<early_contest_case> {};

TEST_P(EarlyContest, OutlivesTheOwnersWrites)
{
	GetParam().leave();
	uint64_t left_object = 0;
#ifndef _WIN32
	struct stat left = {};
	if (stat("/dev/shm/qrm_grabber.done", &left) == 0)
		left_object = left.st_ino;
#endif
	bool contested_once = false;
	recording_platform::before_write_mark([&](uint32_t, uint32_t) {
		if (contested_once)
			return;
		contested_once = true;
		section_probe other = {};
		ASSERT_TRUE(probe_open_mark(&other));
		probe_put_u32(&other, offsetof(completion_mark_record, contested), 1);
		probe_release(&other);
	});
	make_frame(2, 2, 0x42);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	recording_platform::before_write_mark(nullptr);

	ASSERT_TRUE(contested_once);
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.contested, 1u) << "the owner's own writes erased the contest";
	EXPECT_EQ(now.owner_pid, own_process_id());
	EXPECT_EQ(now.magic, completion_mark_magic);
#ifndef _WIN32
	struct stat owned = {};
	ASSERT_EQ(stat("/dev/shm/qrm_grabber.done", &owned), 0);
	if (left_object != 0)
		EXPECT_EQ(owned.st_ino != left_object, GetParam().replaced);
#else
	(void)left_object;
#endif
}

void leave_nothing() {}

#ifndef _WIN32
// A mark of a publisher that died (its lock went with it), contested or not.
void leave_dead_owners_mark(uint32_t contested)
{
	completion_mark_record left = {};
	left.magic = completion_mark_magic;
	left.version = completion_mark_version;
	left.contested = contested;
	left.owner_pid = (uint32_t)dead_process_id();
	left.owner_start = 77;
	left.begin = left.end = 0x4321;
	left.flags = qrm_mark_flag_owner_locks;
	const int fd = plant_mark(left);
	ASSERT_GE(fd, 0);
	close(fd);
}
#endif

const early_contest_case early_contest_rows[] = {
    {"on_a_mark_made_just_now", leave_nothing, false},
#ifndef _WIN32
    {"on_a_mark_taken_over_from_a_dead_publisher", [] { leave_dead_owners_mark(0); }, false},
    // The contest found there may be the dead publisher's or this one's: the fresh mark is
    // contested again by the publisher that contests.
    {"on_a_mark_whose_dead_publisher_left_a_contest", [] { leave_dead_owners_mark(1); }, true},
#endif
};
INSTANTIATE_TEST_SUITE_P(Marks, EarlyContest, ::testing::ValuesIn(early_contest_rows), row_name);

#ifndef _WIN32
// The contest of a publisher that is gone is not carried into this one's life: a fresh mark
// replaces the one that holds it, and readers that still hold the old one find it contested.
TEST_F(CompletionMark, AContestLeftByADeadPublisherIsLeftBehindWithItsMark)
{
	ASSERT_NO_FATAL_FAILURE(leave_dead_owners_mark(1));
	section_probe old_mark = {};
	ASSERT_TRUE(probe_open_mark(&old_mark));
	make_frame(2, 2, 0x43);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(read_mark(&old_mark).contested, 1u);
	probe_release(&old_mark);
	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.contested, 0u);
	EXPECT_EQ(now.owner_pid, own_process_id());
	EXPECT_EQ(now.end, now.begin);
	EXPECT_TRUE(same(now.header, header_in(&reader)));
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"}}));
}

// Where the kernel refuses the owner lock, a second publisher goes by the identity: it contests
// us once it can read our id. The contest a dead publisher left is cleared before that, never
// after, or it would erase the contest of the publisher that read our id.
TEST_F(CompletionMark, WithoutTheLockAStaleContestIsClearedBeforeTheOwnerIsWrittenIn)
{
	ASSERT_NO_FATAL_FAILURE(leave_dead_owners_mark(1));
	recording_platform::fail("lock_mark", EINVAL);
	bool identity_written = false, contested_once = false;
	recording_platform::before_write_mark([&](uint32_t offset, uint32_t) {
		// The first write after the magic, the identity's last: the other publisher has read it.
		if (identity_written && !contested_once) {
			contested_once = true;
			section_probe other = {};
			ASSERT_TRUE(probe_open_mark(&other));
			probe_put_u32(&other, offsetof(completion_mark_record, contested), 1);
			probe_release(&other);
		}
		if (offset == offsetof(completion_mark_record, magic))
			identity_written = true;
	});
	make_frame(2, 2, 0x48);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	recording_platform::before_write_mark(nullptr);
	recording_platform::stop_failing();

	ASSERT_TRUE(contested_once);
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.owner_pid, own_process_id());
	EXPECT_EQ(now.contested, 1u) << "the stale contest was cleared after the owner was written in";
}

// Two publishers started together: the other one (played by the test) has created the mark and
// not yet sized it when this one opens the region. A frame written now would carry no mark of
// ours, and once the other one owns the mark, its finished mark would name our frame's header
// (two publishers that start together write the same headers): a reader would prove a copy torn
// by our writes. So the frame waits, and the mark is tried again at the next one.
TEST_F(CompletionMark, AFrameWaitsWhileAnotherPublisherMakesTheMark)
{
	const int other = shm_open("/qrm_grabber.done", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	ASSERT_GE(other, 0);
	make_frame(2, 2, 0x44);

	EXPECT_FALSE(publish_frame(&filter, 2, 2));
	EXPECT_FALSE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(filter.frame_count, 0u);
	EXPECT_EQ(first_section_write(recording_platform::writes()), recording_platform::writes().size())
	    << "a frame went out while another publisher was making the mark";

	// The other one sizes the mark, takes its lock and writes itself in.
	ASSERT_EQ(ftruncate(other, 64), 0);
	ASSERT_EQ(qrm_owner_lock_take(other), QRM_OWNER_LOCK_TAKEN);
	completion_mark_record others = {};
	others.magic = completion_mark_magic;
	others.version = completion_mark_version;
	others.owner_pid = (uint32_t)getppid();
	others.owner_start = qrm_process_start_time(others.owner_pid);
	others.flags = qrm_mark_flag_owner_locks;
	ASSERT_EQ(pwrite(other, &others, sizeof(others), 0), (ssize_t)sizeof(others));

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	const std::vector<std::string> writes = recording_platform::writes();
	EXPECT_LT(first_write(writes, "mark 8+4"), first_section_write(writes))
	    << "the frame went out before the mark was contested";
	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.contested, 1u);
	EXPECT_EQ(now.owner_pid, others.owner_pid);
	EXPECT_EQ(obs_double::logs(),
		  (log_lines{{LOG_INFO, "Opened shared memory connection"},
			     {LOG_WARNING, "Another publisher writes the shared memory too; its readers cannot rely on "
					   "the completion mark"}}));
	close(other);
}

uint64_t test_ms = 0;

// An empty mark left by a creator that died before sizing it: while it could be another
// publisher's in the making, frames wait; once it has stood empty for 2 s it is replaced, with
// the region open all along.
TEST_F(CompletionMark, AnEmptyMarkIsReplacedAfterTwoSecondsWhileTheRegionStaysOpen)
{
	test_ms = 1000000;
	uint64_t (*const real_clock)(void) = shm_monotonic_ms;
	shm_monotonic_ms = [] { return test_ms; };
	const int left = shm_open("/qrm_grabber.done", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	ASSERT_GE(left, 0);
	struct stat planted = {};
	ASSERT_EQ(fstat(left, &planted), 0);
	close(left);
	make_frame(2, 2, 0x45);

	EXPECT_FALSE(publish_frame(&filter, 2, 2));
	test_ms += 1999;
	EXPECT_FALSE(publish_frame(&filter, 2, 2));
	EXPECT_TRUE(filter.shm_connected);
	test_ms += 1;
	const bool published = publish_frame(&filter, 2, 2);
	shm_monotonic_ms = real_clock;

	EXPECT_TRUE(published);
	ASSERT_TRUE(probe_open(&reader));
	ASSERT_TRUE(probe_open_mark(&mark));
	struct stat owned = {};
	ASSERT_EQ(fstat((int)mark.handle, &owned), 0);
	EXPECT_NE(owned.st_ino, planted.st_ino);
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.magic, completion_mark_magic);
	EXPECT_EQ(now.owner_pid, own_process_id());
	EXPECT_EQ(now.end, now.begin);
	EXPECT_TRUE(same(now.header, header_in(&reader)));
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"}}));
}

// A publisher that forked a child without exec (a script's os.fork, a multiprocessing worker)
// and died without closing: the child lives on, and must not hold the owner lock, or the next
// publisher would take itself for a second one and the mark would be contested for the child's
// whole life.
TEST_F(CompletionMark, AChildForkedByAPublisherThatDiedDoesNotHoldItsLock)
{
	int ready[2], child_input[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(child_input), 0);
	const pid_t first = fork();
	ASSERT_GE(first, 0);
	if (first == 0) {
		image_capture_filter_data earlier = {};
		std::vector<uint8_t> frame(16, 0x46);
		earlier.image_data = frame.data();
		if (!publish_frame(&earlier, 2, 2))
			_exit(1);
		const pid_t child = fork();
		if (child == 0) {
			// Lives until the test lets it go.
			close(child_input[1]);
			char c;
			while (read(child_input[0], &c, 1) > 0) {
			}
			_exit(0);
		}
		const char line = child > 0 ? 'y' : 'n';
		(void)!write(ready[1], &line, 1);
		// Dies as a killed OBS would: nothing closed.
		_exit(0);
	}
	close(ready[1]);
	close(child_input[0]);
	char line = 0;
	ASSERT_EQ(read(ready[0], &line, 1), 1);
	close(ready[0]);
	ASSERT_EQ(line, 'y');
	int status = 0;
	ASSERT_EQ(waitpid(first, &status, 0), first);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	make_frame(2, 2, 0x47);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	ASSERT_TRUE(probe_open_mark(&mark));
	const completion_mark_record now = read_mark(&mark);
	EXPECT_EQ(now.contested, 0u);
	EXPECT_EQ(now.owner_pid, own_process_id());
	EXPECT_EQ(now.flags, qrm_mark_flag_owner_locks);
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"}}));
	close(child_input[1]);
}
#endif

} // namespace
