// Where POSIX shared memory would make the Windows behaviour unsafe or leaky, the Linux layer
// mends it; each mend against a real /dev/shm object.

#include "shared-frame-fixture.h"
#include "completion-mark.h"
#include "platform/shm-platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <string.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const char object_path[] = "/dev/shm/qrm_grabber";

// What a refused create logs the first time, with the system's words for the reason.
log_lines create_failed(const std::string &reason)
{
	return {{LOG_ERROR, "Failed to create shared memory"},
		{LOG_ERROR, "The shared memory /dev/shm/qrm_grabber could not be created: " + reason +
				"; trying again every frame, logged again only if the error changes"}};
}

int open_descriptors()
{
	int count = 0;
	DIR *dir = opendir("/proc/self/fd");
	while (dir && readdir(dir))
		count++;
	if (dir)
		closedir(dir);
	return count;
}

// Also checks that no path through the layer leaves a descriptor open.
class PosixMend : public SharedFrameTest {
      protected:
	void SetUp() override
	{
		SharedFrameTest::SetUp();
		descriptors_before = open_descriptors();
	}

	void TearDown() override
	{
		close_shared_memory(&filter);
		remove_section_name();
		probe_release(&planted);
		probe_release(&reader);
		EXPECT_EQ(open_descriptors(), descriptors_before);
		SharedFrameTest::TearDown();
	}

	static struct stat stat_by_name()
	{
		struct stat st = {};
		EXPECT_EQ(stat(object_path, &st), 0) << "no object under the name";
		return st;
	}

	// An object that was there before the publisher looked.
	section_probe planted = {};
	int descriptors_before = 0;
};

struct foreign_case {
	const char *name;
	unsigned mode;
	// Owner other than ourselves, or 0 to keep our own.
	uid_t other_uid;
	// Also reachable by a second name, as a hard link would make it.
	bool hard_linked;
};

const char second_name[] = "/dev/shm/qrm_grabber.second-name";

void PrintTo(const foreign_case &c, std::ostream *os)
{
	*os << c.name;
}

class ForeignObject : public PosixMend, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(ForeignObject, IsRefusedLikeAFailedCreateAndLeftUntouched)
{
	const foreign_case &c = GetParam();
	ASSERT_TRUE(probe_create(&planted, 272, 0x5A, c.mode));
	if (c.other_uid && fchown((int)planted.handle, c.other_uid, (gid_t)-1) != 0)
		GTEST_SKIP() << "changing an object's owner needs root";
	unlink(second_name);
	if (c.hard_linked)
		ASSERT_EQ(link(object_path, second_name), 0);
	make_frame(2, 2, 0x10);

	EXPECT_FALSE(open_shared_memory(&filter, 2, 2));
	EXPECT_FALSE(publish_frame(&filter, 2, 2));

	// Refused the same way twice: said once.
	EXPECT_EQ(obs_double::logs(), create_failed("Permission denied (13)"));
	EXPECT_EQ(recording_platform::calls(),
		  (std::vector<std::string>{"create_or_open 32", "last_error", "create_or_open 32", "last_error"}));
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.frame_count, 0u);
	EXPECT_EQ(probe_bytes(&planted, 0, 272), std::vector<uint8_t>(272, 0x5A));
	const struct stat st = stat_by_name();
	EXPECT_EQ(st.st_size, 272);
	EXPECT_EQ(st.st_mode & 0777, c.mode);
	unlink(second_name);
}

const foreign_case foreign_rows[] = {
    {"group_readable", 0640, 0, false}, {"world_readable", 0644, 0, false},   {"group_writable", 0620, 0, false},
    {"other_writable", 0602, 0, false}, {"group_executable", 0610, 0, false}, {"other_user", 0600, 4242, false},
    {"hard_linked", 0600, 0, true},
};
INSTANTIATE_TEST_SUITE_P(Objects, ForeignObject, ::testing::ValuesIn(foreign_rows), row_name);

TEST_F(PosixMend, StaleSmallerObjectIsReplacedAndItsReaderKeepsItsBytes)
{
	ASSERT_TRUE(probe_create(&planted, 20, 0x5A));
	struct stat old_object;
	ASSERT_EQ(fstat((int)planted.handle, &old_object), 0);
	make_frame(3, 2, 0x20);

	ASSERT_TRUE(publish_frame(&filter, 3, 2));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"}}));
	EXPECT_EQ(probe_bytes(&planted, 0, 20), std::vector<uint8_t>(20, 0x5A));
	const struct stat st = stat_by_name();
	EXPECT_NE(st.st_ino, old_object.st_ino);
	EXPECT_EQ(st.st_size, 40);
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 0), 3u);
	EXPECT_EQ(probe_bytes(&reader, 16, 24), pixels);
}

TEST_F(PosixMend, LargerObjectIsNeverTruncated)
{
	ASSERT_TRUE(probe_create(&planted, 1000, 0x5A));
	make_frame(1, 1, 0x30);

	ASSERT_TRUE(publish_frame(&filter, 1, 1));
	EXPECT_EQ(stat_by_name().st_size, 1000);
	close_shared_memory(&filter);

	struct stat st;
	ASSERT_EQ(fstat((int)planted.handle, &st), 0);
	EXPECT_EQ(st.st_size, 1000);
	EXPECT_EQ(probe_bytes(&planted, 16, 4), pixels);
	EXPECT_EQ(probe_bytes(&planted, 20, 980), std::vector<uint8_t>(980, 0x5A));
}

// What the platform holds of the section and the mark lives in the instance's record: opening,
// publishing and closing ask the host for no memory, so a host out of memory costs no frame.
TEST_F(PosixMend, TheSectionAndItsMarkAskTheHostForNoMemory)
{
	obs_double::fail("bmalloc");
	const long allocations_before = obs_double::live_allocations();
	make_frame(2, 2, 0x41);

	ASSERT_TRUE(open_shared_memory(&filter, 2, 2));
	EXPECT_NE(filter.mark, nullptr);
	EXPECT_TRUE(publish_frame(&filter, 2, 2));
	EXPECT_EQ(obs_double::live_allocations(), allocations_before);
	close_shared_memory(&filter);

	EXPECT_EQ(obs_double::live_allocations(), allocations_before);
	EXPECT_EQ(obs_double::logs(),
		  (log_lines{{LOG_INFO, "Opened shared memory connection"}, {LOG_INFO, "Closed the shared memory"}}));
	EXPECT_EQ(open_descriptors(), descriptors_before);
}

// Another publisher (a second OBS) between creating its object and sizing it, replayed step by
// step. Sizing that object ourselves would let its creator's own sizing shrink it under our copy.
TEST_F(PosixMend, AnObjectBeingSizedByItsCreatorIsNeverSizedByUs)
{
	const int creator = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(creator, 0);
	make_frame(4, 4, 0x40);

	EXPECT_FALSE(publish_frame(&filter, 4, 4)) << "the creator has not sized its object yet";
	EXPECT_EQ(obs_double::logs(), create_failed("Resource temporarily unavailable (11)"));
	EXPECT_EQ(stat_by_name().st_size, 0);

	// The creator sizes it for its own, smaller frame and publishes.
	ASSERT_EQ(ftruncate(creator, 20), 0);
	void *creators_view = mmap(nullptr, 20, PROT_READ | PROT_WRITE, MAP_SHARED, creator, 0);
	ASSERT_NE(creators_view, MAP_FAILED);
	memset(creators_view, 0x77, 20);
	obs_double::clear_records();

	// Too small for us now: replaced by an object of our own, the creator's left whole.
	ASSERT_TRUE(publish_frame(&filter, 4, 4));
	ASSERT_TRUE(publish_frame(&filter, 4, 4));
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "Opened shared memory connection"},
						 {LOG_INFO, "The shared memory opened after 1 failed tries"}}));
	EXPECT_EQ(
	    std::vector<uint8_t>(static_cast<uint8_t *>(creators_view), static_cast<uint8_t *>(creators_view) + 20),
	    std::vector<uint8_t>(20, 0x77));
	struct stat creators = {};
	ASSERT_EQ(fstat(creator, &creators), 0);
	EXPECT_EQ(creators.st_size, 20);
	EXPECT_NE(stat_by_name().st_ino, creators.st_ino);
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 12), 1u);
	EXPECT_EQ(probe_bytes(&reader, 16, 64), pixels);

	munmap(creators_view, 20);
	close(creator);
}

// Two records stand for two publishers: the second replaced the first one's smaller object, and
// the first one closes afterwards.
TEST_F(PosixMend, CloseLeavesTheNameToAnotherPublishersObject)
{
	make_frame(1, 1, 0x50);
	ASSERT_TRUE(publish_frame(&filter, 1, 1));
	std::vector<uint8_t> others_pixels(4 * 4 * 4, 0x66);
	image_capture_filter_data other = {};
	other.image_data = others_pixels.data();
	ASSERT_TRUE(publish_frame(&other, 4, 4));
	const struct stat others_object = stat_by_name();

	close_shared_memory(&filter);

	const struct stat st = stat_by_name();
	EXPECT_EQ(st.st_ino, others_object.st_ino) << "the name must still lead to the other publisher";
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 0), 4u);
	EXPECT_EQ(probe_bytes(&reader, 16, 64), others_pixels);

	close_shared_memory(&other);
	EXPECT_FALSE(section_exists()) << "the last publisher removes its own name";
}

void expect_new_private_object_of_40_bytes(section_probe *reader)
{
	struct stat st = {};
	ASSERT_EQ(stat(object_path, &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_EQ(st.st_size, 40);
	ASSERT_TRUE(probe_open(reader));
	EXPECT_EQ(probe_bytes(reader, 0, 40), std::vector<uint8_t>(40, 0));
}

TEST_F(PosixMend, NewObjectIsPrivateSizedToTheRegionAndReadsAsZeros)
{
	// Whatever the umask lets through, the object is the owner's alone.
	const mode_t saved_umask = umask(0);

	const bool opened = open_shared_memory(&filter, 3, 2);

	umask(saved_umask);
	ASSERT_TRUE(opened);
	expect_new_private_object_of_40_bytes(&reader);
}

// The clock by which the layer measures how long it has seen an object empty; each test moves it.
uint64_t fake_now_ms;
uint64_t fake_clock()
{
	return fake_now_ms;
}

struct empty_object_case {
	const char *name;
	// The empty object's time stamps, relative to now: a wall clock stepped back leaves them in
	// the future. None of them may matter.
	time_t stamped_seconds_from_now;
};

void PrintTo(const empty_object_case &c, std::ostream *os)
{
	*os << c.name;
}

class EmptyObject : public PosixMend, public ::testing::WithParamInterface<empty_object_case> {
      protected:
	void SetUp() override
	{
		PosixMend::SetUp();
		fake_now_ms = 1000000;
		shm_monotonic_ms = fake_clock;
	}
	void TearDown() override
	{
		shm_monotonic_ms = real_clock;
		PosixMend::TearDown();
	}
	uint64_t (*const real_clock)(void) = shm_monotonic_ms;
};

// A publisher that died between creating and sizing its object leaves it empty. It is waited for
// two seconds from the moment we first saw it empty, as its creator may still be sizing it, and
// then replaced.
TEST_P(EmptyObject, IsReplacedTwoSecondsAfterWeFirstSawItEmpty)
{
	const int fd = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0);
	const time_t stamp = time(nullptr) + GetParam().stamped_seconds_from_now;
	const struct timespec stamps[2] = {{stamp, 0}, {stamp, 0}};
	ASSERT_EQ(futimens(fd, stamps), 0);
	close(fd);

	EXPECT_FALSE(open_shared_memory(&filter, 3, 2));
	fake_now_ms += 1999;
	EXPECT_FALSE(open_shared_memory(&filter, 3, 2));
	EXPECT_EQ(stat_by_name().st_size, 0);
	fake_now_ms += 1;
	ASSERT_TRUE(open_shared_memory(&filter, 3, 2));

	log_lines expected = create_failed("Resource temporarily unavailable (11)");
	expected.push_back({LOG_INFO, "Opened shared memory connection"});
	expected.push_back({LOG_INFO, "The shared memory opened after 2 failed tries"});
	EXPECT_EQ(obs_double::logs(), expected);
	expect_new_private_object_of_40_bytes(&reader);
}

const empty_object_case empty_object_rows[] = {
    {"stamped_a_minute_ago", -60},
    {"stamped_now", 0},
    {"stamped_an_hour_ahead", 3600},
};
INSTANTIATE_TEST_SUITE_P(Stamps, EmptyObject, ::testing::ValuesIn(empty_object_rows), row_name);

// What another process of the same user may do to the object while OBS writes into it. OBS must
// come through with its frames still reaching the name.
struct tampering_case {
	const char *name;
	off_t truncated_to;
};

void PrintTo(const tampering_case &c, std::ostream *os)
{
	*os << c.name;
}

class TruncatedObject : public PosixMend, public ::testing::WithParamInterface<tampering_case> {};

TEST_P(TruncatedObject, IsWrittenWholeAgainWithoutAFault)
{
	make_frame(8, 8, 0x11);
	ASSERT_TRUE(publish_frame(&filter, 8, 8));
	const int other = shm_open("/qrm_grabber", O_RDWR, 0);
	ASSERT_GE(other, 0);
	ASSERT_EQ(ftruncate(other, GetParam().truncated_to), 0);
	close(other);

	make_frame(8, 8, 0x22);
	ASSERT_TRUE(publish_frame(&filter, 8, 8));

	EXPECT_EQ(stat_by_name().st_size, 16 + 8 * 8 * 4);
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 0), 8u);
	EXPECT_EQ(probe_u32(&reader, 12), 1u);
	EXPECT_EQ(probe_bytes(&reader, 16, 8 * 8 * 4), pixels);
}

const tampering_case truncation_rows[] = {
    {"to_nothing", 0},
    {"into_the_header", 9},
    {"into_the_pixels", 100},
};
INSTANTIATE_TEST_SUITE_P(Sizes, TruncatedObject, ::testing::ValuesIn(truncation_rows), row_name);

// The name taken away from the object we write into. Readers opening the name would never see our
// frames again, so the next frame opens the name anew.
struct lost_name_case {
	const char *name;
	void (*take_the_name)(image_capture_filter_data *other);
};

void PrintTo(const lost_name_case &c, std::ostream *os)
{
	*os << c.name;
}

class LostName : public PosixMend, public ::testing::WithParamInterface<lost_name_case> {};

TEST_P(LostName, TheNextFrameReachesTheNameAgain)
{
	make_frame(4, 4, 0x31);
	ASSERT_TRUE(publish_frame(&filter, 4, 4));
	std::vector<uint8_t> others_pixels(16 * 16 * 4, 0x66);
	image_capture_filter_data other = {};
	other.image_data = others_pixels.data();
	GetParam().take_the_name(&other);
	close_shared_memory(&other);
	obs_double::clear_records();

	make_frame(4, 4, 0x32);
	ASSERT_TRUE(publish_frame(&filter, 4, 4));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_INFO, "The shared memory lost its name; opening it again"},
						 {LOG_INFO, "Closed the shared memory"},
						 {LOG_INFO, "Opened shared memory connection"}}));
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_u32(&reader, 0), 4u);
	EXPECT_EQ(probe_u32(&reader, 12), 1u);
	EXPECT_EQ(probe_bytes(&reader, 16, 64), pixels);
	unlink("/dev/shm/qrm_grabber.moved");
}

const lost_name_case lost_name_rows[] = {
    // A second OBS of the same size shares our object; its close removes the name.
    {"by_a_publisher_of_the_same_size_that_leaves",
     [](image_capture_filter_data *other) {
	     ASSERT_TRUE(publish_frame(other, 4, 4));
	     close_shared_memory(other);
     }},
    // A second OBS with a larger frame replaces our object, then leaves.
    {"by_a_larger_publisher", [](image_capture_filter_data *other) { ASSERT_TRUE(publish_frame(other, 16, 16)); }},
    // A cleanup script.
    {"by_hand", [](image_capture_filter_data *) { ASSERT_EQ(shm_unlink("/qrm_grabber"), 0); }},
    // Moved away: the object keeps its one link, under another name.
    {"by_a_rename",
     [](image_capture_filter_data *) { ASSERT_EQ(rename("/dev/shm/qrm_grabber", "/dev/shm/qrm_grabber.moved"), 0); }},
};
INSTANTIATE_TEST_SUITE_P(Ways, LostName, ::testing::ValuesIn(lost_name_rows), row_name);

// The completion mark moved away under the publisher: the next frame marks the name again, so
// that readers opening it find the marks of the frames they read.
TEST_F(PosixMend, ARenamedMarkIsOpenedAgainUnderItsName)
{
	make_frame(4, 4, 0x41);
	ASSERT_TRUE(publish_frame(&filter, 4, 4));
	ASSERT_EQ(rename("/dev/shm/qrm_grabber.done", "/dev/shm/qrm_grabber.done.moved"), 0);

	ASSERT_TRUE(publish_frame(&filter, 4, 4));

	const int fd = shm_open("/qrm_grabber.done", O_RDONLY, 0);
	unlink("/dev/shm/qrm_grabber.done.moved");
	ASSERT_GE(fd, 0);
	completion_mark_record mark;
	ASSERT_EQ(pread(fd, &mark, sizeof(mark), 0), (ssize_t)sizeof(mark));
	close(fd);
	EXPECT_EQ(mark.magic, completion_mark_magic);
	EXPECT_NE(mark.begin, 0u);
	EXPECT_EQ(mark.end, mark.begin);
	EXPECT_EQ(mark.header.frame_number, 1u);
}

TEST_F(PosixMend, AFailedWriteIsLoggedOnceUntilAWriteSucceeds)
{
	make_frame(2, 2, 0x41);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	recording_platform::fail("write", ENOSPC);
	obs_double::clear_records();

	EXPECT_FALSE(publish_frame(&filter, 2, 2));
	EXPECT_FALSE(publish_frame(&filter, 2, 2));
	recording_platform::fail("", 0);
	EXPECT_TRUE(publish_frame(&filter, 2, 2));
	recording_platform::fail("write", ENOSPC);
	EXPECT_FALSE(publish_frame(&filter, 2, 2));

	const std::string message = "Failed to write the shared memory: " + std::to_string(ENOSPC);
	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, message}, {LOG_ERROR, message}}));
	recording_platform::fail("", 0);
}

} // namespace
