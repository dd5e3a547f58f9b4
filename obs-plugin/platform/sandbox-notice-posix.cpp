#include "shm-platform.h"

#include "qrm-wire-format.h"

#include <obs-module.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Flatpak mounts a /dev/shm of the app's own unless the app was granted the device "shm"; OBS
// from Flathub is not, by default (its "all" devices leave /dev/shm private). The section is
// then made and written as always, but in a place no reader outside the sandbox can open, and
// nothing else would tell the user why Quorrim+ sees nothing. Flatpak describes the sandbox, with
// the user's overrides applied, in this file.
const char *shm_flatpak_info_path = "/.flatpak-info";
bool shm_sandbox_notice_said;

static const char default_app_id[] = "com.obsproject.Studio";

// An application id as flatpak allows it; anything else in the file is not put into OBS's log
// as a command to run.
static bool plain_app_id(const char *id)
{
	if (!*id || strlen(id) > 255)
		return false;
	for (const char *c = id; *c; c++)
		if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
		      *c == '_' || *c == '-'))
			return false;
	return true;
}

// Flatpak's own file takes a few hundred bytes; more is not a file flatpak wrote, and the notice
// runs on OBS's graphics thread, which must not spend long on it.
#define QRM_FLATPAK_INFO_LIMIT (64 * 1024)

// Whether a key file's list ("dri;all;shm;") of `size` bytes holds the word; "!shm" takes it away.
static bool list_has(const char *list, size_t size, const char *word)
{
	const size_t length = strlen(word);
	const char *const end = list + size;
	for (const char *item = list; item < end;) {
		const char *stop = (const char *)memchr(item, ';', (size_t)(end - item));
		if (!stop)
			stop = end;
		if ((size_t)(stop - item) == length && memcmp(item, word, length) == 0)
			return true;
		item = stop + 1;
	}
	return false;
}

static bool line_is(const char *line, size_t size, const char *text)
{
	return size == strlen(text) && memcmp(line, text, size) == 0;
}

static bool line_starts(const char *line, size_t size, const char *prefix)
{
	const size_t length = strlen(prefix);
	return size >= length && memcmp(line, prefix, length) == 0;
}

// Reads at most `limit` bytes of the file. Only a regular file is read, opened without waiting: a
// FIFO or a device in its place (a link to /dev/zero) would hold OBS's graphics thread for ever.
// The number of bytes read, or -1 when it is no such file.
static ssize_t read_info_file(const char *path, char *buffer, size_t limit)
{
	const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct stat info;
	if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
		close(fd);
		return -1;
	}
	size_t have = 0;
	while (have < limit) {
		const ssize_t got = read(fd, buffer + have, limit - have);
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		have += (size_t)got;
	}
	close(fd);
	return (ssize_t)have;
}

void shm_sandbox_notice(void)
{
	if (shm_sandbox_notice_said)
		return;
	shm_sandbox_notice_said = true;

	char *text = (char *)bmalloc(QRM_FLATPAK_INFO_LIMIT);
	const ssize_t size = text ? read_info_file(shm_flatpak_info_path, text, QRM_FLATPAK_INFO_LIMIT) : -1;
	if (size < 0) {
		bfree(text);
		return;
	}
	char app_id[256] = "";
	bool shm_granted = false;
	bool in_application = false, in_context = false;
	// Line by line, each of whatever length; a last line cut by the limit is taken as it is.
	for (const char *line = text, *const end = text + size; line < end;) {
		const char *newline = (const char *)memchr(line, '\n', (size_t)(end - line));
		const char *const next = newline ? newline + 1 : end;
		size_t length = (size_t)((newline ? newline : end) - line);
		while (length > 0 && line[length - 1] == '\r')
			length--;
		if (length > 0 && line[0] == '[') {
			in_application = line_is(line, length, "[Application]");
			in_context = line_is(line, length, "[Context]");
		} else if (in_application && line_starts(line, length, "name=")) {
			// A name longer than any application id, or with a NUL inside, is none.
			const size_t id_length = length - 5;
			if (id_length < sizeof(app_id) && !memchr(line + 5, '\0', id_length))
				snprintf(app_id, sizeof(app_id), "%.*s", (int)id_length, line + 5);
			else
				app_id[0] = '\0';
		} else if (in_context && line_starts(line, length, "devices=")) {
			shm_granted = list_has(line + 8, length - 8, "shm");
		}
		line = next;
	}
	bfree(text);
	if (shm_granted)
		return;
	blog(LOG_WARNING,
	     "OBS runs in a Flatpak sandbox with a /dev/shm of its own: readers outside OBS cannot see the shared "
	     "memory " QRM_SECTION_NAME ". To share it, run 'flatpak override --user --device=shm %s' and restart OBS",
	     plain_app_id(app_id) ? app_id : default_app_id);
}
