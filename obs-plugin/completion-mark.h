#pragma once

#include "shared-frame.h"
#include "qrm-wire-format.h"

#include <cstddef>
#include <stdint.h>

struct image_capture_filter_data;

// The completion mark: a small object beside the region, "qrm_grabber.done", that lets a reader
// prove that no publication overlapped its copy of a frame. The region itself stays exactly as
// it always was, for readers that know nothing of the mark. Around every write into the region
// the publisher writes `begin`, with the header it is about to write, and after the last byte
// the same value into `end`: a reader that finds begin == end, that header in the region, and
// the mark unchanged after its copy, copied a whole frame.
struct completion_mark_record {
	uint32_t magic;
	uint32_t version;
	// Set for good once the publisher saw another writer in the region; a reader then cannot
	// tell whose bytes it copied and must not trust the mark.
	uint32_t contested;
	uint32_t owner_pid;
	uint64_t begin;
	shared_frame_header header;
	uint64_t end;
	// With owner_pid, names the owner so that a later process given its id is not taken for it.
	uint64_t owner_start;
	// qrm_mark_flag_owner_locks: the owner holds the mark's lock while it owns it.
	uint32_t flags;
	uint8_t reserved[4];
};

constexpr uint32_t completion_mark_magic = qrm_mark_magic;
constexpr uint32_t completion_mark_version = qrm_mark_version;

static_assert(sizeof(completion_mark_record) == qrm_mark_size);
static_assert(offsetof(completion_mark_record, magic) == qrm_mark_magic_at);
static_assert(offsetof(completion_mark_record, version) == qrm_mark_version_at);
static_assert(offsetof(completion_mark_record, contested) == qrm_mark_contested_at);
static_assert(offsetof(completion_mark_record, owner_pid) == qrm_mark_owner_pid_at);
static_assert(offsetof(completion_mark_record, begin) == qrm_mark_begin_at);
static_assert(offsetof(completion_mark_record, header) == qrm_mark_header_at);
static_assert(offsetof(completion_mark_record, end) == qrm_mark_end_at);
static_assert(offsetof(completion_mark_record, owner_start) == qrm_mark_owner_start_at);
static_assert(offsetof(completion_mark_record, flags) == qrm_mark_flags_at);

// Opens the mark for a region just opened. Failing costs no frame: the region goes on without
// a mark, and the failure is logged once per instance.
void completion_mark_open(image_capture_filter_data *filter);
// Before each publication: opens the mark again if it could not be had, as publish_frame does for
// the region. False while another publisher is making the mark: that one is about to own it, and
// a frame written now, without a mark of ours, would pass for its own, so the frame waits.
bool completion_mark_ready(image_capture_filter_data *filter);
// Opens the mark again when another process removed or replaced its name, as publish_frame does
// for the region itself.
void completion_mark_keep_named(image_capture_filter_data *filter);
// Around one write of `header` (a frame or the closed mark) and what follows it in the region.
void completion_mark_begin(image_capture_filter_data *filter, const shared_frame_header &header);
void completion_mark_end(image_capture_filter_data *filter);
void completion_mark_close(image_capture_filter_data *filter);
