// The reader's hold on the completion mark against what its name leads to: the publisher leaves a
// mark whose name was removed or replaced for a new one under the name, and a reader that went on
// trusting the mark it holds would take a mark that never moves again for the publisher's.

#include "section-view.h"

#include "test-rows.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Makes a mark of 64 bytes under `name`, of our user with mode 600 as the publisher makes it.
void make_mark(const char *name)
{
	const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, 64), 0);
	close(fd);
}

struct name_case {
	const char *name;
	// What happens to the name while the reader holds the mark.
	void (*change)();
	bool still_named;
};

void PrintTo(const name_case &c, std::ostream *os)
{
	*os << c.name;
}

class CompanionName : public testing::TestWithParam<name_case> {
      protected:
	void SetUp() override
	{
		shm_unlink("/qrm_grabber.done");
		shm_unlink("/qrm_grabber.done.new");
	}

	void TearDown() override
	{
		shm_unlink("/qrm_grabber.done");
		shm_unlink("/qrm_grabber.done.new");
	}
};

TEST_P(CompanionName, IsStillNamedOnlyWhileItsNameLeadsToIt)
{
	ASSERT_NO_FATAL_FAILURE(make_mark("/qrm_grabber.done"));
	section_view held;
	char why[256] = "";
	ASSERT_EQ(companion_view_open(&held, 64, why, sizeof(why)), SECTION_OPENED) << why;

	ASSERT_NO_FATAL_FAILURE(GetParam().change());

	EXPECT_EQ(companion_still_named(&held), GetParam().still_named);
	section_view_close(&held);
}

const name_case name_rows[] = {
    {"kept", [] {}, true},
    {"removed", [] { ASSERT_EQ(shm_unlink("/qrm_grabber.done"), 0); }, false},
    // A fresh object under the name, as a publisher that found its mark removed makes one.
    {"removed_and_made_again",
     [] {
	     ASSERT_EQ(shm_unlink("/qrm_grabber.done"), 0);
	     ASSERT_NO_FATAL_FAILURE(make_mark("/qrm_grabber.done"));
     },
     false},
    // mv over it: the name leads to another object at once, with no moment without one.
    {"replaced_by_a_rename",
     [] {
	     ASSERT_NO_FATAL_FAILURE(make_mark("/qrm_grabber.done.new"));
	     ASSERT_EQ(rename("/dev/shm/qrm_grabber.done.new", "/dev/shm/qrm_grabber.done"), 0);
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Names, CompanionName, testing::ValuesIn(name_rows), row_name);

} // namespace
