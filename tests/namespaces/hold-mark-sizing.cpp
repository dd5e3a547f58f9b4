// Put into a publisher with LD_PRELOAD: its ftruncate of the completion mark, which it has just
// created, stops until a line arrives on its standard input, after it said "sizing the mark" on
// its standard output. The publisher then stands exactly where a second one started at the same
// moment finds the mark made but not sized, for as long as the test wants.

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static bool is_the_mark(int fd)
{
	char link[64], target[512];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	const ssize_t got = readlink(link, target, sizeof(target) - 1);
	if (got <= 0)
		return false;
	target[got] = '\0';
	const char name[] = "/qrm_grabber.done";
	const size_t length = strlen(target);
	return length >= sizeof(name) - 1 && strcmp(target + length - (sizeof(name) - 1), name) == 0;
}

static void hold()
{
	static const char said[] = "sizing the mark\n";
	if (write(STDOUT_FILENO, said, sizeof(said) - 1) != (ssize_t)(sizeof(said) - 1))
		return;
	char c;
	while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
	}
}

extern "C" int ftruncate(int fd, off_t length)
{
	static auto real = reinterpret_cast<int (*)(int, off_t)>(dlsym(RTLD_NEXT, "ftruncate"));
	if (is_the_mark(fd))
		hold();
	return real(fd, length);
}
