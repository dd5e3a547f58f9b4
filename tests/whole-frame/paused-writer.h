#pragma once

// A writer that moves on cue against the whole-frame reader, whose waits and clock the test
// drives (see section-double.h): shared by the tests of its decisions and of its deadlines.

#include "section-double.h"
#include "whole-frame.h"

#include <qrm_reader.h>

#include "little-endian.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string.h>
#include <string>
#include <vector>

using section_double::MARK;
using section_double::SECTION;
using section_double::state;

inline constexpr uint32_t width = 16, height = 8;
inline constexpr size_t frame_bytes = (size_t)width * 4 * height;

// A publisher that writes the section, and the mark when it has one, in the plug-in's order:
// begin with the header, the section's header, the pixels, end.
struct scripted_writer {
	bool marks = true;
	uint64_t sequence = 0x5EED000000000000ull;
	uint32_t number = 0;

	void begin(uint32_t n)
	{
		number = n;
		const uint32_t header[4] = {width, height, width * 4, n};
		if (marks) {
			put64(state().mark.data() + qrm_mark_begin_at, ++sequence);
			for (int i = 0; i < 4; i++)
				put32(state().mark.data() + qrm_mark_header_at + 4 * i, header[i]);
		}
		for (int i = 0; i < 4; i++)
			put32(state().section.data() + 4 * i, header[i]);
	}
	// Writes the pixels from byte `from` up to byte `to` of the frame.
	void pixels(size_t from, size_t to)
	{
		memset(state().section.data() + 16 + from, (int)(number & 0xFF), to - from);
	}
	void end()
	{
		if (marks)
			put64(state().mark.data() + qrm_mark_end_at, sequence);
	}
	void publish(uint32_t n)
	{
		begin(n);
		pixels(0, frame_bytes);
		end();
	}
};

inline bool owner_running = true;

inline bool owner_is(uint32_t, uint64_t)
{
	return owner_running;
}

class PausedWriter : public testing::Test {
      protected:
	void SetUp() override
	{
		state() = section_double::images{};
		state().section.assign(16 + frame_bytes, 0);
		state().mark.assign(qrm_mark_size, 0);
		owner_running = true;
		w = std::make_unique<whole_frame_reader>();
		whole_frame_init(w.get());
		w->owner_is = owner_is;
		w->pause_context = this;
		w->pause = [](whole_frame_reader *r, whole_frame_clock::duration) {
			auto *self = static_cast<PausedWriter *>(r->pause_context);
			self->pauses++;
			if (self->on_pause)
				self->on_pause(self->pauses);
		};
		pixels.assign(frame_bytes, 0xEE);
	}

	void TearDown() override { state() = section_double::images{}; }

	void with_mark()
	{
		state().mark_present = true;
		put32(state().mark.data() + qrm_mark_magic_at, qrm_mark_magic);
		put32(state().mark.data() + qrm_mark_version_at, qrm_mark_version);
		put32(state().mark.data() + qrm_mark_owner_pid_at, 1234);
	}

	region_state copy(whole_frame_clock::duration allowed = std::chrono::milliseconds(0))
	{
		const section_view section = section_double::section_view_of_image();
		return copy_whole_frame(w.get(), &section, &header, pixels.data(), pixels.size(),
					whole_frame_clock::now() + allowed, why, sizeof(why));
	}

	bool whole(uint32_t number) const
	{
		for (uint8_t b : pixels)
			if (b != (uint8_t)number)
				return false;
		return header.frame_number == number;
	}

	std::unique_ptr<whole_frame_reader> w;
	scripted_writer writer;
	int pauses = 0;
	std::function<void(int)> on_pause;
	std::vector<uint8_t> pixels;
	frame_header header = {};
	char why[256] = "";
};

// A clock that moves only when the reader waits, or reads a whole frame's bytes (a copy, or the
// comparison that verifies one): how long a call took follows from what it did.
inline whole_frame_clock::time_point fake_time;
inline whole_frame_clock::duration frame_read_cost;
// The reader's waits on that clock: how many, and where the last one ended.
inline int clocked_pauses;
inline whole_frame_clock::time_point last_pause_end;

class ClockedReader : public PausedWriter {
      protected:
	void SetUp() override
	{
		PausedWriter::SetUp();
		reader = qrm_reader_create(0);
		ASSERT_NE(reader, nullptr);
		whole_frame_reader *inside = qrm_reader_whole_frames(reader);
		inside->owner_is = owner_is;
		inside->now = [](whole_frame_reader *) { return fake_time; };
		inside->pause = [](whole_frame_reader *, whole_frame_clock::duration how_long) {
			fake_time += how_long;
			clocked_pauses++;
			last_pause_end = fake_time;
		};
		fake_time = whole_frame_clock::time_point{} + std::chrono::hours(1);
		frame_read_cost = {};
		clocked_pauses = 0;
		last_pause_end = {};
	}

	void TearDown() override
	{
		qrm_reader_destroy(reader);
		PausedWriter::TearDown();
	}

	qrm_reader *reader = nullptr;
};
