#pragma once

#include <stdint.h>

struct image_capture_filter_data;

// Which step of opening the shared memory failed.
enum shm_open_step : uint8_t {
	SHM_OPEN_CREATE = 1,
	SHM_OPEN_MAP = 2,
};

// A failed open is tried again on every frame. A lasting cause (a /dev/shm that OBS may not
// write, a sandbox's rules, a reader holding a smaller section) would otherwise log the same
// failure at the frame rate; these keep one account of a run of failures in the record instead:
// the first failure and every change of error are logged, with the system's own words for it,
// and the open that ends the run says how many tries failed.
void log_open_failure(image_capture_filter_data *filter, shm_open_step step, unsigned long code);
void log_open_success(image_capture_filter_data *filter);

// Whether OBS's log was told that a snap's confinement refuses the section's name: once per
// process. Tests clear it.
extern bool snap_confinement_said;
