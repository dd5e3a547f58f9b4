// OBS in a Flatpak sandbox: the section is made in a /dev/shm of the sandbox's own unless the
// device "shm" was granted, and OBS's log must say so once, with the command that grants it.

#include "shared-frame-fixture.h"

#include "platform/shm-platform.h"

#include <errno.h>
#include <fcntl.h>
#include <ostream>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct sandbox_case {
	const char *name;
	const char *info;       // null: no /.flatpak-info, not in a sandbox
	const char *warned_app; // null: nothing to say
};

void PrintTo(const sandbox_case &c, std::ostream *os)
{
	*os << c.name;
}

class SandboxNoticeTest : public SharedFrameTest {
      protected:
	void SetUp() override
	{
		SharedFrameTest::SetUp();
		snprintf(info_path, sizeof(info_path), "/tmp/qrm-flatpak-info-%d", (int)getpid());
		shm_flatpak_info_path = info_path;
		shm_sandbox_notice_said = false;
	}

	void TearDown() override
	{
		if (unlink(info_path) != 0)
			rmdir(info_path);
		shm_flatpak_info_path = "/.flatpak-info";
		SharedFrameTest::TearDown();
	}

	// Opens, closes and opens again: the notice, if any, comes once, after the first open.
	void expect_notice(const char *warned_app)
	{
		make_frame(2, 2, 0x10);

		ASSERT_TRUE(publish_frame(&filter, 2, 2));
		close_shared_memory(&filter);
		ASSERT_TRUE(publish_frame(&filter, 2, 2));

		log_lines expected = {{LOG_INFO, "Opened shared memory connection"}};
		if (warned_app)
			expected.push_back(
			    {LOG_WARNING, std::string("OBS runs in a Flatpak sandbox with a /dev/shm of its own: "
						      "readers outside OBS cannot see the shared memory "
						      "qrm_grabber. To share it, run 'flatpak override --user "
						      "--device=shm ") +
					      warned_app + "' and restart OBS"});
		expected.push_back({LOG_INFO, "Closed the shared memory"});
		expected.push_back({LOG_INFO, "Opened shared memory connection"});
		EXPECT_EQ(obs_double::logs(), expected);
	}

	char info_path[64] = "";
};

class SandboxNotice : public SandboxNoticeTest, public ::testing::WithParamInterface<sandbox_case> {};

TEST_P(SandboxNotice, IsSaidOnceAtTheFirstOpenWhereShmIsNotGranted)
{
	const sandbox_case &c = GetParam();
	if (c.info) {
		FILE *file = fopen(info_path, "w");
		ASSERT_NE(file, nullptr);
		fputs(c.info, file);
		fclose(file);
	}
	expect_notice(c.warned_app);
}

// As flatpak writes the file: the app's id, then its permissions with the user's overrides.
const sandbox_case sandbox_rows[] = {
    {"not_in_a_sandbox", nullptr, nullptr},
    {"obs_from_flathub",
     "[Application]\nname=com.obsproject.Studio\nruntime=runtime/org.kde.Platform/x86_64/6.8\n\n[Context]\n"
     "shared=network;ipc;\nsockets=x11;wayland;pulseaudio;\ndevices=all;\n",
     "com.obsproject.Studio"},
    {"shm_granted", "[Application]\nname=com.obsproject.Studio\n\n[Context]\nshared=ipc;\ndevices=all;shm;\n", nullptr},
    {"shm_alone_granted", "[Application]\nname=com.obsproject.Studio\n\n[Context]\ndevices=shm\n", nullptr},
    {"shm_taken_away", "[Application]\nname=com.obsproject.Studio\n\n[Context]\ndevices=all;!shm;\n",
     "com.obsproject.Studio"},
    {"no_devices_at_all", "[Application]\nname=org.example.Obs\n\n[Context]\nshared=ipc;\n", "org.example.Obs"},
    // A word that only looks like the device, or the key outside [Context], grants nothing.
    {"shm_elsewhere",
     "[Application]\nname=com.obsproject.Studio\ndevices=shm;\n\n[Context]\ndevices=dri;shmem;\n[Instance]\n"
     "devices=shm;\n",
     "com.obsproject.Studio"},
    {"crlf_lines", "[Application]\r\nname=com.obsproject.Studio\r\n\r\n[Context]\r\ndevices=all;shm;\r\n", nullptr},
    // The id goes into a command the user is asked to run: only a well-formed one is taken.
    {"an_id_not_fit_for_a_command", "[Application]\nname=x; rm -rf ~\n\n[Context]\ndevices=all;\n",
     "com.obsproject.Studio"},
    {"no_id", "[Context]\ndevices=dri;\n", "com.obsproject.Studio"},
};
INSTANTIATE_TEST_SUITE_P(Rows, SandboxNotice, ::testing::ValuesIn(sandbox_rows), row_name);

// What else can stand at the path: the notice runs on OBS's graphics thread, which must neither
// wait on it nor read it without end, nor take what is no file of flatpak's for one.
struct odd_file_case {
	const char *name;
	bool (*make)(const char *path);
	const char *warned_app;
};

void PrintTo(const odd_file_case &c, std::ostream *os)
{
	*os << c.name;
}

bool write_file(const char *path, const std::string &text)
{
	FILE *file = fopen(path, "w");
	if (!file)
		return false;
	const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
	return fclose(file) == 0 && written;
}

const odd_file_case odd_file_rows[] = {
    // No writer: a blocking open would wait for one for ever.
    {"a_fifo", [](const char *path) { return mkfifo(path, 0600) == 0; }, nullptr},
    // Reads without end.
    {"a_link_to_dev_zero", [](const char *path) { return symlink("/dev/zero", path) == 0; }, nullptr},
    {"a_directory", [](const char *path) { return mkdir(path, 0700) == 0; }, nullptr},
    // A list of devices longer than any line buffer keeps its last word.
    {"a_long_devices_line",
     [](const char *path) {
	     std::string devices;
	     while (devices.size() < 5000)
		     devices += "dri;input;";
	     return write_file(path,
			       "[Application]\nname=com.obsproject.Studio\n\n[Context]\ndevices=" + devices + "shm;\n");
     },
     nullptr},
    {"a_long_name_line",
     [](const char *path) {
	     return write_file(path, "[Application]\nname=" + std::string(3000, 'a') + "\n\n[Context]\ndevices=all;\n");
     },
     "com.obsproject.Studio"},
    // Only the start of a huge file is read: the grant 16 MiB in is not seen.
    {"a_huge_file",
     [](const char *path) {
	     if (!write_file(path, "[Application]\nname=org.example.Huge\n\n[Context]\ndevices=all;\n\n"))
		     return false;
	     const int fd = open(path, O_WRONLY | O_APPEND);
	     if (fd < 0)
		     return false;
	     const std::string grant = "\n[Context]\ndevices=all;shm;\n";
	     const bool made = ftruncate(fd, 16 << 20) == 0 &&
			       pwrite(fd, grant.data(), grant.size(), 16 << 20) == (ssize_t)grant.size();
	     return close(fd) == 0 && made;
     },
     "org.example.Huge"},
};

class SandboxNoticeFile : public SandboxNoticeTest, public ::testing::WithParamInterface<odd_file_case> {};

TEST_P(SandboxNoticeFile, IsNeitherHeldNorMisledByWhatStandsThere)
{
	ASSERT_TRUE(GetParam().make(info_path)) << strerror(errno);
	expect_notice(GetParam().warned_app);
}
INSTANTIATE_TEST_SUITE_P(Rows, SandboxNoticeFile, ::testing::ValuesIn(odd_file_rows), row_name);

} // namespace
