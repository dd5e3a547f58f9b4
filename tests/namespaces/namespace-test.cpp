// The plug-in's publisher and the reader library on two sides of a namespace: a pid namespace
// with its own /proc or the host's, a Flatpak-like sandbox (bubblewrap: its own root and pid
// namespace, the host's /dev/shm granted, the publisher its pid 2), a time namespace with a
// boottime offset. A pid or a start time means something else on the other side, or nothing;
// the mark's owner lock means the same on both. Every frame handed out is proven by the mark, no
// copy reports a stopped publisher while it runs, and one killed in the middle of a frame is
// reported stopped at once. Both sides are driven by cues, and the test runs in a /dev/shm of its
// own, which every namespace below shares.

#include "mid-frame-publisher-run.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>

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

class Namespaces : public testing::TestWithParam<placement> {
      protected:
	static void SetUpTestSuite()
	{
		// A mount namespace with a tmpfs of its own on /dev/shm: nothing here meets another
		// test's section, and every namespace started from here sees this one.
		ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
		ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
		ASSERT_EQ(mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0) << strerror(errno);
	}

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

	mid_frame_publisher publisher = {-1, -1, nullptr};
	mid_frame_publisher reader = {-1, -1, nullptr};
};

TEST_P(Namespaces, FramesAreProvenByTheMarkAndAKilledPublisherIsToldAtOnce)
{
	ASSERT_TRUE(run(&publisher, *GetParam().publisher, {PLUGIN_PUBLISHER_PATH, "64", "32"}));
	ASSERT_TRUE(run(&reader, *GetParam().reader, {CUE_READER_PATH}));

	for (int n = 1; n <= 3; n++) {
		ASSERT_EQ(publish("frame"), "published " + std::to_string(n));
		EXPECT_EQ(copy(), "frame " + std::to_string(n) + " whole " + std::to_string(n) + " 0");
	}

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

} // namespace
