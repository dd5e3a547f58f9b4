// Where POSIX shared memory would make the Windows behaviour unsafe or leaky, the Linux layer
// mends it; each mend against a real /dev/shm object.

#include "shared-frame-fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char object_path[] = "/dev/shm/qrm_grabber";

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
};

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
	make_frame(2, 2, 0x10);

	EXPECT_FALSE(open_shared_memory(&filter, 2, 2));
	EXPECT_FALSE(publish_frame(&filter, 2, 2));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, "Failed to create shared memory"},
						 {LOG_ERROR, "Failed to create shared memory"}}));
	EXPECT_EQ(recording_platform::calls(), (std::vector<std::string>{"create_or_open 32", "create_or_open 32"}));
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(filter.frame_count, 0u);
	EXPECT_EQ(probe_bytes(&planted, 0, 272), std::vector<uint8_t>(272, 0x5A));
	const struct stat st = stat_by_name();
	EXPECT_EQ(st.st_size, 272);
	EXPECT_EQ(st.st_mode & 0777, c.mode);
}

const foreign_case foreign_rows[] = {
    {"group_readable", 0640, 0}, {"world_readable", 0644, 0},   {"group_writable", 0620, 0},
    {"other_writable", 0602, 0}, {"group_executable", 0610, 0}, {"other_user", 0600, 4242},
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

TEST_F(PosixMend, HostAllocationFailureIsAFailedCreateThatKeepsNoDescriptor)
{
	obs_double::fail("bmalloc");

	EXPECT_FALSE(open_shared_memory(&filter, 1, 1));

	EXPECT_EQ(obs_double::logs(), (log_lines{{LOG_ERROR, "Failed to create shared memory"}}));
	EXPECT_EQ(filter.shm_handle, nullptr);
	EXPECT_EQ(open_descriptors(), descriptors_before);
}

struct new_object_case {
	const char *name;
	// An empty object of our own under the name first, as a publisher that died between
	// creating and sizing it leaves behind.
	bool empty_object_first;
};

void PrintTo(const new_object_case &c, std::ostream *os)
{
	*os << c.name;
}

class NewObject : public PosixMend, public ::testing::WithParamInterface<new_object_case> {};

TEST_P(NewObject, IsPrivateSizedToTheRegionAndReadsAsZeros)
{
	if (GetParam().empty_object_first) {
		const int fd = shm_open("/qrm_grabber", O_RDWR | O_CREAT | O_EXCL, 0600);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	// Whatever the umask lets through, the object is the owner's alone.
	const mode_t saved_umask = umask(0);

	const bool opened = open_shared_memory(&filter, 3, 2);

	umask(saved_umask);
	ASSERT_TRUE(opened);
	const struct stat st = stat_by_name();
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(st.st_mode & 07777, 0600u);
	EXPECT_EQ(st.st_uid, geteuid());
	EXPECT_EQ(st.st_size, 40);
	ASSERT_TRUE(probe_open(&reader));
	EXPECT_EQ(probe_bytes(&reader, 0, 40), std::vector<uint8_t>(40, 0));
}

const new_object_case new_object_rows[] = {
    {"none_before", false},
    {"empty_before", true},
};
INSTANTIATE_TEST_SUITE_P(Objects, NewObject, ::testing::ValuesIn(new_object_rows), row_name);

} // namespace
