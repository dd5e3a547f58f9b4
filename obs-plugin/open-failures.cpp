#include "open-failures.h"
#include "image-capture-filter.h"
#include "platform/shm-platform.h"

#include <obs-module.h>

#include <stdlib.h>
#include <string.h>

// A snap's name is lower-case letters, digits and dashes; anything else in the variable is not
// put into OBS's log.
static bool plain_snap_name(const char *name)
{
	if (!*name || strlen(name) > 64)
		return false;
	for (const char *c = name; *c; c++)
		if (!((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_'))
			return false;
	return true;
}

// snapd's confinement lets a snap create shared memory only under names of its own
// ("snap.<name>.*"), and Quorrim+ looks for exactly one name: nothing on our side can fix that,
// so the user is told once where to go instead.
bool snap_confinement_said;

static void explain_snap_confinement(void)
{
	const char *snap = getenv("SNAP_NAME");
	if (snap_confinement_said || !snap)
		return;
	snap_confinement_said = true;
	if (plain_snap_name(snap))
		blog(LOG_ERROR,
		     "OBS runs as the snap %s, whose confinement allows only shared memory named snap.%s.*: the snap "
		     "is not supported; the plug-in's README names the install routes that work",
		     snap, snap);
	else
		blog(LOG_ERROR, "OBS runs as a snap, whose confinement allows only shared memory named after the snap: "
				"the snap is not supported; the plug-in's README names the install routes that work");
}

void log_open_failure(image_capture_filter_data *filter, shm_open_step step, unsigned long code)
{
	const bool same =
	    filter->open_failures > 0 && filter->open_failure_step == step && filter->open_failure_code == code;
	if (filter->open_failures < UINT32_MAX)
		filter->open_failures++;
	if (same)
		return;
	filter->open_failure_step = step;
	filter->open_failure_code = code;

	if (step == SHM_OPEN_CREATE)
		blog(LOG_ERROR, "Failed to create shared memory");
	else
		blog(LOG_ERROR, "Failed to map shared memory: %lu", code);
	char text[256];
	shm_error_text(code, text, sizeof(text));
	blog(LOG_ERROR,
	     "The shared memory %s could not be %s: %s (%lu); trying again every frame, logged again only if the "
	     "error changes",
	     shm_section_display_name, step == SHM_OPEN_CREATE ? "created" : "mapped", text, code);
	explain_snap_confinement();
}

void log_open_success(image_capture_filter_data *filter)
{
	blog(LOG_INFO, "Opened shared memory connection");
	if (filter->open_failures) {
		blog(LOG_INFO, "The shared memory opened after %u failed tries", filter->open_failures);
		filter->open_failures = 0;
	}
}
