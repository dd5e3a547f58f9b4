#include "platform/open-url.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

// The launcher runs on its own; this waits for a trace of it, long enough for a loaded machine.
bool wait_for(const fs::path &path)
{
	for (int i = 0; i < 2000; i++) {
		if (fs::exists(path))
			return true;
		usleep(10000);
	}
	return false;
}

// Neither a running nor a dead-but-unreaped child of the test process is left.
bool no_children_left()
{
	return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// PATH holds only a scratch directory, so "xdg-open" is whatever the test puts there, or nothing.
class OpenUrlPosix : public testing::Test {
      protected:
	void SetUp() override
	{
		char name[] = "/tmp/qrm-open-url-XXXXXX";
		ASSERT_NE(mkdtemp(name), nullptr);
		dir = name;
		const char *path = getenv("PATH");
		saved_path = path ? path : "";
		setenv("PATH", dir.c_str(), 1);
	}

	void TearDown() override
	{
		setenv("PATH", saved_path.c_str(), 1);
		if (fs::exists(dir / "xdg-open")) {
			std::ofstream(dir / "release").close();
			wait_for(dir / "finished");
		}
		fs::remove_all(dir);
	}

	// Writes down its arguments, then stays until the test releases it (or gives up after 30 s,
	// so that a failed test leaves nothing running).
	void install_fake_xdg_open()
	{
		std::ofstream script(dir / "xdg-open");
		script << "#!/bin/sh\n"
		       << "cd '" << dir.string() << "' || exit 1\n"
		       << "printf '%s\\n' \"$#\" \"$1\" > args.tmp\n"
		       << "/bin/mv args.tmp args\n"
		       << "i=0\n"
		       << "while [ ! -e release ] && [ $i -lt 600 ]; do /bin/sleep 0.05; i=$((i + 1)); done\n"
		       << ": > finished\n";
		script.close();
		fs::permissions(dir / "xdg-open", fs::perms::owner_all);
	}

	fs::path dir;

      private:
	std::string saved_path;
};

TEST_F(OpenUrlPosix, HandsTheAddressToXdgOpenAsOneArgumentWithoutWaitingForIt)
{
	install_fake_xdg_open();
	// Everything a shell would act on: none of it may be interpreted on the way.
	const std::string address = "https://example.invalid/a?b=1&c=$(touch pwned) 'd' \"e\" #f|g;h";
	const web_page page = {address.c_str(), "start unused"};

	open_web_page_native(&page);

	EXPECT_FALSE(fs::exists(dir / "finished")) << "the call waited for xdg-open to end";
	EXPECT_TRUE(no_children_left());
	ASSERT_TRUE(wait_for(dir / "args"));
	EXPECT_EQ(read_file(dir / "args"), "1\n" + address + "\n");
}

TEST_F(OpenUrlPosix, MissingXdgOpenIsIgnoredSilently)
{
	const web_page page = {"https://example.invalid/", "start https://example.invalid/"};

	const fs::path errors = dir / "stderr";
	fflush(stderr);
	const int saved_stderr = dup(STDERR_FILENO);
	const int capture = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(capture, 0);
	dup2(capture, STDERR_FILENO);
	close(capture);

	open_web_page_native(&page);

	fflush(stderr);
	dup2(saved_stderr, STDERR_FILENO);
	close(saved_stderr);

	EXPECT_TRUE(no_children_left());
	EXPECT_EQ(read_file(errors), "");
}

} // namespace
