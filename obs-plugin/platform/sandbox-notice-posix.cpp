#include "shm-platform.h"

#include "qrm-wire-format.h"

#include <obs-module.h>

#include <stdio.h>
#include <string.h>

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

// Whether a key file's list ("dri;all;shm;") holds the word; "!shm" takes it away.
static bool list_has(const char *list, const char *word)
{
	const size_t length = strlen(word);
	for (const char *item = list; *item;) {
		const char *end = strchr(item, ';');
		const size_t size = end ? (size_t)(end - item) : strlen(item);
		if (size == length && strncmp(item, word, length) == 0)
			return true;
		if (!end)
			break;
		item = end + 1;
	}
	return false;
}

static void trim_line_end(char *line)
{
	size_t length = strlen(line);
	while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
		line[--length] = '\0';
}

void shm_sandbox_notice(void)
{
	if (shm_sandbox_notice_said)
		return;
	shm_sandbox_notice_said = true;

	FILE *info = fopen(shm_flatpak_info_path, "re");
	if (!info)
		return;
	char app_id[256] = "";
	bool shm_granted = false;
	bool in_application = false, in_context = false;
	char line[1024];
	while (fgets(line, sizeof(line), info)) {
		trim_line_end(line);
		if (line[0] == '[') {
			in_application = strcmp(line, "[Application]") == 0;
			in_context = strcmp(line, "[Context]") == 0;
		} else if (in_application && strncmp(line, "name=", 5) == 0) {
			snprintf(app_id, sizeof(app_id), "%.255s", line + 5);
		} else if (in_context && strncmp(line, "devices=", 8) == 0) {
			shm_granted = list_has(line + 8, "shm");
		}
	}
	fclose(info);
	if (shm_granted)
		return;
	blog(LOG_WARNING,
	     "OBS runs in a Flatpak sandbox with a /dev/shm of its own: readers outside OBS cannot see the shared "
	     "memory " QRM_SECTION_NAME ". To share it, run 'flatpak override --user --device=shm %s' and restart OBS",
	     plain_app_id(app_id) ? app_id : default_app_id);
}
