/*
 * Spawns a program with its standard input and output on pipes and steps it: starting fills the
 * struct, saying a line writes a cue, expecting one blocks until the program prints. The three
 * endings differ in what they send first (SIGKILL to the child, SIGKILL to the child's own
 * children, or nothing but end of input), then share reap, which resets the struct so that ending
 * it twice does no harm.
 */
#include "mid-frame-publisher-run.h"

#include <errno.h>
#include <stdio.h>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool mid_frame_publisher_start(mid_frame_publisher *p, const char *program, uint32_t width, uint32_t height)
{
	char width_text[16], height_text[16];
	snprintf(width_text, sizeof(width_text), "%u", width);
	snprintf(height_text, sizeof(height_text), "%u", height);
	char *argv[] = {const_cast<char *>(program), width_text, height_text, nullptr};
	return mid_frame_publisher_run(p, argv);
}

bool mid_frame_publisher_run(mid_frame_publisher *p, char *const argv[])
{
	*p = {-1, -1, nullptr};
	int to_child[2], from_child[2];
	// Close-on-exec keeps the raw pipe ends out of the program; the dup2 copies on 0 and 1 do not
	// carry the flag. A child that kept a write end of to_child would never see end of input.
	if (pipe2(to_child, O_CLOEXEC) != 0)
		return false;
	if (pipe2(from_child, O_CLOEXEC) != 0) {
		close(to_child[0]);
		close(to_child[1]);
		return false;
	}
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
	posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
	const bool started = posix_spawnp(&p->pid, argv[0], &actions, nullptr, argv, environ) == 0;
	posix_spawn_file_actions_destroy(&actions);
	// The child's ends are closed here, or fgets would not meet end of file after the child is
	// gone.
	close(to_child[0]);
	close(from_child[1]);
	if (!started) {
		close(to_child[1]);
		close(from_child[0]);
		p->pid = -1;
		return false;
	}
	p->cues = to_child[1];
	p->lines = fdopen(from_child[0], "r");
	return p->lines != nullptr;
}

bool mid_frame_publisher_expect(mid_frame_publisher *p, const char *expected, char *got, size_t got_size)
{
	// A line longer than got_size - 1 is cut, and the next call reads its rest.
	got[0] = '\0';
	if (!p->lines || !fgets(got, (int)got_size, p->lines))
		return false;
	got[strcspn(got, "\n")] = '\0';
	return strcmp(got, expected) == 0;
}

bool mid_frame_publisher_go_on(mid_frame_publisher *p)
{
	return mid_frame_publisher_say(p, "");
}

bool mid_frame_publisher_say(mid_frame_publisher *p, const char *line)
{
	// A publisher that died already would raise SIGPIPE here.
	signal(SIGPIPE, SIG_IGN);
	const std::string text = std::string(line) + "\n";
	return p->cues >= 0 && write(p->cues, text.data(), text.size()) == (ssize_t)text.size();
}

static void reap(mid_frame_publisher *p)
{
	// Input closes before the wait: a child waiting for a cue then exits, where waiting first
	// would block both.
	if (p->cues >= 0)
		close(p->cues);
	if (p->lines)
		fclose(p->lines);
	if (p->pid > 0)
		while (waitpid(p->pid, nullptr, 0) < 0 && errno == EINTR) {
		}
	*p = {-1, -1, nullptr};
}

void mid_frame_publisher_kill(mid_frame_publisher *p)
{
	if (p->pid > 0)
		kill(p->pid, SIGKILL);
	reap(p);
}

void mid_frame_publisher_kill_inside(mid_frame_publisher *p)
{
	if (p->pid <= 0)
		return;
	// The wrapper waits for the one process it started, which is the namespace's first: that
	// one's death takes the rest of the namespace with it before the wrapper can reap it.
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/task/%d/children", (int)p->pid, (int)p->pid);
	FILE *children = fopen(path, "r");
	int child = 0, killed = 0;
	while (children && fscanf(children, "%d", &child) == 1)
		killed += kill((pid_t)child, SIGKILL) == 0;
	if (children)
		fclose(children);
	if (killed == 0)
		kill(p->pid, SIGKILL);
	reap(p);
}

void mid_frame_publisher_stop(mid_frame_publisher *p)
{
	reap(p);
}
