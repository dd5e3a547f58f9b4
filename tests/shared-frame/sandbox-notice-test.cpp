// OBS in a Flatpak sandbox: the section is made in a /dev/shm of the sandbox's own unless the
// device "shm" was granted, and OBS's log must say so once, with the command that grants it.

#include "shared-frame-fixture.h"

#include "platform/shm-platform.h"

#include <ostream>
#include <stdio.h>
#include <string>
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

class SandboxNotice : public SharedFrameTest, public ::testing::WithParamInterface<sandbox_case> {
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
		unlink(info_path);
		shm_flatpak_info_path = "/.flatpak-info";
		SharedFrameTest::TearDown();
	}

	char info_path[64] = "";
};

TEST_P(SandboxNotice, IsSaidOnceAtTheFirstOpenWhereShmIsNotGranted)
{
	const sandbox_case &c = GetParam();
	if (c.info) {
		FILE *file = fopen(info_path, "w");
		ASSERT_NE(file, nullptr);
		fputs(c.info, file);
		fclose(file);
	}
	make_frame(2, 2, 0x10);

	ASSERT_TRUE(publish_frame(&filter, 2, 2));
	close_shared_memory(&filter);
	ASSERT_TRUE(publish_frame(&filter, 2, 2));

	log_lines expected = {{LOG_INFO, "Opened shared memory connection"}};
	if (c.warned_app)
		expected.push_back(
		    {LOG_WARNING, std::string("OBS runs in a Flatpak sandbox with a /dev/shm of its own: "
					      "readers outside OBS cannot see the shared memory "
					      "qrm_grabber. To share it, run 'flatpak override --user "
					      "--device=shm ") +
				      c.warned_app + "' and restart OBS"});
	expected.push_back({LOG_INFO, "Closed the shared memory"});
	expected.push_back({LOG_INFO, "Opened shared memory connection"});
	EXPECT_EQ(obs_double::logs(), expected);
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

} // namespace
