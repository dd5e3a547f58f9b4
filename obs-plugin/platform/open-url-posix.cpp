#include "open-url.h"

#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// There is no command processor with `start` here; xdg-open finds the desktop's browser. It gets
// the address as its one argument, never through a shell. xdg-open may wait for the browser to
// exit, so it is started from a short-lived middle process: the panel only waits for that one,
// and xdg-open, orphaned, is adopted and reaped by init instead of lingering as the host's zombie.
void open_web_page_native(const web_page *page)
{
	const pid_t middle = fork();
	if (middle < 0)
		return;

	if (middle == 0) {
		// Only the forking thread lives on here; glibc's posix_spawnp searches PATH without
		// allocating, so no lock another host thread held at the fork is ever waited for.
		// A missing xdg-open just ends the middle process, as quietly as the rest.
		char *argv[] = {const_cast<char *>("xdg-open"), const_cast<char *>(page->address), nullptr};
		pid_t launcher;
		posix_spawnp(&launcher, "xdg-open", nullptr, nullptr, argv, environ);
		_exit(0);
	}

	while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
	}
}

void (*open_web_page)(const web_page *page) = open_web_page_native;
