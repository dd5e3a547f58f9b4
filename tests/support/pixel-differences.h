#pragma once

// Two BGRA images compared pixel by pixel, as the end-to-end tests on both platforms compare a
// published frame or a canvas with what it must hold.

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <vector>

// Counts the pixels where the two differ by more than `tolerance` in a channel, and reports the
// first few, and a difference in size, as test failures.
inline int count_differences(const std::vector<uint8_t> &got, const std::vector<uint8_t> &expected, uint32_t width,
			     const char *what, int tolerance)
{
	int differences = 0;
	for (size_t i = 0; i + 4 <= got.size() && i + 4 <= expected.size(); i += 4) {
		bool within = true;
		for (int c = 0; c < 4; c++)
			within = within && abs((int)got[i + c] - (int)expected[i + c]) <= tolerance;
		if (!within && ++differences <= 5) {
			const size_t pixel = i / 4;
			ADD_FAILURE() << what << " at " << pixel % width << "," << pixel / width << ": got BGRA "
				      << (int)got[i] << " " << (int)got[i + 1] << " " << (int)got[i + 2] << " "
				      << (int)got[i + 3] << ", expected " << (int)expected[i] << " "
				      << (int)expected[i + 1] << " " << (int)expected[i + 2] << " "
				      << (int)expected[i + 3];
		}
	}
	if (got.size() != expected.size())
		ADD_FAILURE() << what << ": " << got.size() << " bytes, expected " << expected.size();
	return differences;
}
