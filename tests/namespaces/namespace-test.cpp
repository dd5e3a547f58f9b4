// The plug-in's publisher and the reader library on two sides of a namespace: a pid namespace
// with its own /proc or the host's, a Flatpak-like sandbox (bubblewrap: its own root and pid
// namespace, the host's /dev/shm granted, the publisher its pid 2), a time namespace with a
// boottime offset. A pid or a start time means something else on the other side, or nothing;
// the mark's owner lock means the same on both. Every frame handed out is proven by the mark, no
// copy reports a stopped publisher while it runs, and one killed in the middle of a frame is
// reported stopped at once. And the mark taken from under both: the reader follows its name.
// Both sides are driven by cues, in a /dev/shm of the test's own, which every namespace shares.

#include "mid-frame-publisher-run.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using wrapper = std::vector<std::string>;

const wrapper none = {};
const wrapper pid_namespace = {"unshare", "--pid", "--fork", "--mount-proc"};
// Its getpid() is 1, and /proc/1 there is the host's first process, which runs for ever.
const wrapper pid_namespace_with_the_hosts_proc = {"unshare", "--pid", "--fork"};
const wrapper sandbox = {"bwrap", "--ro-bind", "/",      "/",        "--unshare-pid", "--proc", "/proc",
			 "--dev", "/dev",      "--bind", "/dev/shm", "/dev/shm",      "--"};
// Its start time in /proc/PID/stat counts from another boot time than the host's.
const wrapper boottime_offset = {"unshare", "--time", "--boottime", "86400", "--fork"};

struct placement {
	const char *name;
	const wrapper *publisher;
	const wrapper *reader;
};

void PrintTo(const placement &c, std::ostream *os)
{
	*os << c.name;
}

// A mount namespace with a tmpfs of its own on /dev/shm, once per process: nothing here meets
// another test's section, and every namespace started from here sees this one.
void private_dev_shm()
{
	static bool made = false;
	if (made)
		return;
	ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
	ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
	ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
	made = true;
}

// A publisher and a reader, each started through a wrapper, driven by cues.
class Peers : public testing::Test {
      protected:
	static void SetUpTestSuite() { ASSERT_NO_FATAL_FAILURE(private_dev_shm()); }

	void SetUp() override
	{
		// What a killed publisher of the case before left behind.
		shm_unlink("/qrm_grabber");
		shm_unlink("/qrm_grabber.done");
	}

	void TearDown() override
	{
		mid_frame_publisher_stop(&publisher);
		mid_frame_publisher_stop(&reader);
	}

	static bool run(mid_frame_publisher *child, const wrapper &around, std::vector<std::string> command)
	{
		std::vector<std::string> words = around;
		words.insert(words.end(), command.begin(), command.end());
		std::vector<char *> argv;
		for (std::string &word : words)
			argv.push_back(word.data());
		argv.push_back(nullptr);
		return mid_frame_publisher_run(child, argv.data());
	}

	static std::string ask(mid_frame_publisher *child, const char *cue)
	{
		char got[256];
		if (!mid_frame_publisher_say(child, cue))
			return "(no answer)";
		mid_frame_publisher_expect(child, "", got, sizeof(got));
		return got;
	}

	std::string publish(const char *cue) { return ask(&publisher, cue); }
	std::string copy() { return ask(&reader, "copy"); }

	void start_both(const wrapper &around_publisher, const wrapper &around_reader)
	{
		ASSERT_TRUE(run(&publisher, around_publisher, {PLUGIN_PUBLISHER_PATH, "64", "32"}));
		// Another build of the reader, such as one of an earlier release, where the environment
		// names one.
		const char *cue_reader = getenv("QRM_CUE_READER");
		ASSERT_TRUE(run(&reader, around_reader, {cue_reader ? cue_reader : CUE_READER_PATH}));
	}

	void three_frames_proven()
	{
		for (int n = 1; n <= 3; n++) {
			ASSERT_EQ(publish("frame"), "published " + std::to_string(n));
			EXPECT_EQ(copy(), "frame " + std::to_string(n) + " whole " + std::to_string(n) + " 0");
		}
	}

	mid_frame_publisher publisher = {-1, -1, nullptr};
	mid_frame_publisher reader = {-1, -1, nullptr};
};

class Namespaces : public Peers, public testing::WithParamInterface<placement> {};

TEST_P(Namespaces, FramesAreProvenByTheMark)
{
	ASSERT_NO_FATAL_FAILURE(start_both(*GetParam().publisher, *GetParam().reader));
	ASSERT_NO_FATAL_FAILURE(three_frames_proven());
}

TEST_P(Namespaces, APublisherHeldMidwayIsWaitedForAndOneKilledThereIsToldStoppedAtOnce)
{
	ASSERT_NO_FATAL_FAILURE(start_both(*GetParam().publisher, *GetParam().reader));
	ASSERT_NO_FATAL_FAILURE(three_frames_proven());

	// Held in the middle of frame 4, it still runs: waited for, never called stopped.
	ASSERT_EQ(publish("mid-frame"), "mid-frame 4");
	EXPECT_EQ(copy(), "timeout: the publisher is still writing frame 4");
	ASSERT_EQ(publish(""), "finished 4");
	EXPECT_EQ(copy(), "frame 4 whole 4 0");

	ASSERT_EQ(publish("mid-frame"), "mid-frame 5");
	mid_frame_publisher_kill_inside(&publisher);
	EXPECT_EQ(copy(), "timeout: the publisher stopped in the middle of frame 5");
}

const placement placements[] = {
    {"same_namespaces", &none, &none},
    {"publisher_in_a_pid_namespace", &pid_namespace, &none},
    {"publisher_in_a_pid_namespace_with_the_hosts_proc", &pid_namespace_with_the_hosts_proc, &none},
    {"publisher_in_a_sandbox", &sandbox, &none},
    {"publisher_with_a_boottime_offset", &boottime_offset, &none},
    {"reader_in_a_pid_namespace", &none, &pid_namespace},
    {"reader_in_a_sandbox", &none, &sandbox},
};
INSTANTIATE_TEST_SUITE_P(Placements, Namespaces, testing::ValuesIn(placements),
			 [](const testing::TestParamInfo<placement> &info) { return std::string(info.param.name); });

// The mark taken from under an attached reader: removed, or replaced by a copy of itself (cp and
// mv), which no publisher owns. The publisher notices at its next frame, makes the mark it leaves
// unusable and owns one under the name again; the reader follows the name and proves that frame
// by the new mark, or, with the publisher stopped in its middle as a starved one is, waits for
// it. No frame goes out unproven, let alone torn.
struct taken_mark_case {
	const char *name;
	const char *take_away;
	bool stops_midway;
};

void PrintTo(const taken_mark_case &c, std::ostream *os)
{
	*os << c.name;
}

class TakenMark : public Peers, public testing::WithParamInterface<taken_mark_case> {};

TEST_P(TakenMark, TheReaderFollowsTheNameToTheNewMark)
{
	const taken_mark_case &c = GetParam();
	ASSERT_NO_FATAL_FAILURE(start_both(none, none));
	ASSERT_EQ(publish("frame"), "published 1");
	ASSERT_EQ(copy(), "frame 1 whole 1 0");

	ASSERT_EQ(system(c.take_away), 0) << c.take_away;
	if (c.stops_midway) {
		ASSERT_EQ(publish("mid-frame"), "mid-frame 2");
		EXPECT_EQ(copy(), "timeout: the publisher is still writing frame 2");
		ASSERT_EQ(publish(""), "finished 2");
	} else {
		ASSERT_EQ(publish("frame"), "published 2");
	}
	EXPECT_EQ(copy(), "frame 2 whole 2 0");
	ASSERT_EQ(publish("frame"), "published 3");
	EXPECT_EQ(copy(), "frame 3 whole 3 0");
}

const char removed[] = "rm /dev/shm/qrm_grabber.done";
const char replaced_by_a_copy[] =
    "cp /dev/shm/qrm_grabber.done /dev/shm/.copy && mv /dev/shm/.copy /dev/shm/qrm_grabber.done";
const taken_mark_case taken_marks[] = {
    {"removed", removed, false},
    {"replaced_by_a_copy", replaced_by_a_copy, false},
    {"removed_then_stopped_midway", removed, true},
    {"replaced_by_a_copy_then_stopped_midway", replaced_by_a_copy, true},
};
INSTANTIATE_TEST_SUITE_P(Ways, TakenMark, testing::ValuesIn(taken_marks),
			 [](const testing::TestParamInfo<taken_mark_case> &info) {
				 return std::string(info.param.name);
			 });

// Two publishers started together: the first one held between creating the mark and sizing it
// (an LD_PRELOAD hold on its ftruncate), the second one opening the section it made meanwhile.
// The second one's frames wait until the mark can be had, and then contest it; before, it gave
// the mark up and published without one, the first one's finished mark named the same header as
// the second one's half-written frame, and a reader proved that copy.
class StartedTogether : public Peers {
      protected:
	void TearDown() override
	{
		mid_frame_publisher_stop(&second);
		Peers::TearDown();
	}

	// The mark's contested field, read as a reader in another process reads it.
	static uint32_t contested()
	{
		uint32_t value = 0xFFFFFFFFu;
		const int fd = open("/dev/shm/qrm_grabber.done", O_RDONLY | O_CLOEXEC);
		if (fd >= 0 && pread(fd, &value, sizeof(value), 8) != (ssize_t)sizeof(value))
			value = 0xFFFFFFFFu;
		if (fd >= 0)
			close(fd);
		return value;
	}

	mid_frame_publisher second = {-1, -1, nullptr};
};

TEST_F(StartedTogether, NoCopyTornByTheSecondPublisherIsProven)
{
	// A sanitized publisher's runtime would refuse to come after the hold in the list of libraries.
	const wrapper held = {"env", "LD_PRELOAD=" HOLD_MARK_SIZING_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"};
	ASSERT_TRUE(run(&publisher, held, {PLUGIN_PUBLISHER_PATH, "64", "32"}));
	ASSERT_TRUE(run(&second, none, {PLUGIN_PUBLISHER_PATH, "64", "32"}));
	ASSERT_TRUE(run(&reader, none, {CUE_READER_PATH}));

	ASSERT_EQ(publish("frame"), "sizing the mark");
	EXPECT_EQ(ask(&second, "frame"), "held 1");
	ASSERT_EQ(publish(""), "published 1");
	ASSERT_EQ(publish("frame"), "published 2");
	const std::string midway = ask(&second, "mid-frame");
	ASSERT_EQ(midway.rfind("mid-frame ", 0), 0u) << midway;

	EXPECT_EQ(contested(), 1u);
	// "frame N whole|torn P V": P, the frames proven, must stay 0.
	const std::string got = copy();
	SCOPED_TRACE(got);
	unsigned number = 0, proven = 99, verified = 0;
	char kind[8] = "";
	if (sscanf(got.c_str(), "frame %u %7s %u %u", &number, kind, &proven, &verified) == 4)
		EXPECT_EQ(proven, 0u) << got;
	ASSERT_EQ(ask(&second, ""), midway == "mid-frame 1" ? "finished 1" : "finished 2");
}

} // namespace
