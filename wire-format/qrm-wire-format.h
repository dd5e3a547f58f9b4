#pragma once

// What the publisher and its readers agree on, byte for byte: the section's name and header,
// and the completion mark beside it. Both sides include this, so that the format changes in one
// place. Every multi-byte field is little-endian.

#include <stdint.h>

// The section: "qrm_grabber", a 16-byte header, then the packed BGRA pixels.
#define QRM_SECTION_NAME "qrm_grabber"
#define QRM_SECTION_NAME_W L"qrm_grabber"
#define QRM_SECTION_POSIX_NAME "/" QRM_SECTION_NAME
#define QRM_SECTION_POSIX_PATH "/dev/shm/" QRM_SECTION_NAME

constexpr uint32_t qrm_header_size = 16;
constexpr uint32_t qrm_header_width = 0;
constexpr uint32_t qrm_header_height = 4;
constexpr uint32_t qrm_header_stride = 8;
constexpr uint32_t qrm_header_frame_number = 12;
// Width, height and stride of the closed mark; its frame number is 0. No frame has this width.
constexpr uint32_t qrm_closed_value = 0xFFFFFFFFu;

// The completion mark: "qrm_grabber.done", 64 bytes.
#define QRM_MARK_NAME QRM_SECTION_NAME ".done"
#define QRM_MARK_NAME_W QRM_SECTION_NAME_W L".done"
#define QRM_MARK_POSIX_NAME "/" QRM_MARK_NAME
#define QRM_MARK_POSIX_PATH "/dev/shm/" QRM_MARK_NAME

constexpr uint32_t qrm_mark_size = 64;
constexpr uint32_t qrm_mark_magic = 0x444D5251u; // "QRMD"
constexpr uint32_t qrm_mark_version = 1;
constexpr uint32_t qrm_mark_magic_at = 0;
constexpr uint32_t qrm_mark_version_at = 4;
// Non-zero for good once the publisher saw another writer in the section.
constexpr uint32_t qrm_mark_contested_at = 8;
constexpr uint32_t qrm_mark_owner_pid_at = 12;
// Written before the section's header, with the header about to be written.
constexpr uint32_t qrm_mark_begin_at = 16;
constexpr uint32_t qrm_mark_header_at = 24;
// Written after the last pixel: equal to begin.
constexpr uint32_t qrm_mark_end_at = 40;
// When the owner's process started (Linux: /proc/PID/stat's start time in clock ticks since
// boot; Windows: its creation time as a FILETIME), so that a reused process id is not taken for
// the owner. 0 in marks of publishers that did not write it.
constexpr uint32_t qrm_mark_owner_start_at = 48;
// What the owner promises about itself, written with owner_start. 0 in marks of publishers that
// promised nothing; readers of those go by owner_pid and owner_start alone.
constexpr uint32_t qrm_mark_flags_at = 56;
// The owner holds an open-file-description write lock (F_OFD_SETLK) on the whole mark object for
// as long as it owns it, and the kernel drops that lock when the owner closes the object or dies.
// A reader asks with F_OFD_GETLK, which takes nothing: held, the owner runs; free, it is gone,
// in whatever pid or time namespace either of them runs. Linux only; never set on Windows.
constexpr uint32_t qrm_mark_flag_owner_locks = 1u;
// Bytes a copy must find unchanged to be proven: contested, owner, begin, header and end.
constexpr uint32_t qrm_mark_live_at = qrm_mark_contested_at;
constexpr uint32_t qrm_mark_live_size = qrm_mark_end_at + 8 - qrm_mark_contested_at;
