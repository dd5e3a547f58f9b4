/*
 * Turns a seed into a verdict: it draws the steps, runs them and, on failure, searches for a
 * shorter list that still fails. Every candidate is a complete model_run from a fresh state, so a
 * list can be cut anywhere. Shrinking accepts any failure, so the final message may differ from
 * the first one, and the report carries both.
 */
#include "lifecycle-model.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Enough to bring a few thousand steps down to a handful; a run of a short list is quick.
constexpr unsigned shrink_budget = 4000;

// Drops ever smaller blocks of steps for as long as what is left still fails.
std::vector<model_step> shrink(std::vector<model_step> steps)
{
	unsigned runs = 0;
	for (size_t chunk = steps.size() / 2; chunk >= 1 && runs < shrink_budget;) {
		bool dropped = false;
		for (size_t at = 0; at < steps.size() && runs < shrink_budget;) {
			std::vector<model_step> fewer = steps;
			// The last block may be short: with 5 steps, chunk 2 and at 4, one step goes.
			fewer.erase(fewer.begin() + (ptrdiff_t)at,
				    fewer.begin() + (ptrdiff_t)std::min(steps.size(), at + chunk));
			runs++;
			const model_outcome outcome = model_run(fewer);
			if (outcome.failed) {
				// Steps after the failing one are cut too. A failure found in the final cleanup
				// has the index fewer.size(), and then the whole list stays.
				fewer.resize(outcome.failed_step < fewer.size() ? outcome.failed_step + 1
										: fewer.size());
				// `at` stays put, because the next block has moved into the gap.
				steps = fewer;
				dropped = true;
			} else {
				at += chunk;
			}
		}
		if (!dropped)
			chunk /= 2;
		// Keeps a block to at most half of what is left: chunk 4 with 5 steps becomes 2. A chunk
		// of 0 stays 0 and ends the loop.
		chunk = std::min(chunk, steps.size() / 2 ? steps.size() / 2 : 1);
		if (steps.size() == 1 && !dropped)
			break;
	}
	return steps;
}

} // namespace

model_result model_check_seed(uint64_t seed, size_t count)
{
	const std::vector<model_step> steps = model_draw_steps(seed, count);
	const model_outcome outcome = model_run(steps);
	if (!outcome.failed)
		return {true, ""};

	std::vector<model_step> failing(steps.begin(),
					steps.begin() + (ptrdiff_t)std::min(steps.size(), outcome.failed_step + 1));
	failing = shrink(failing);
	const model_outcome shortest = model_run(failing);

	std::string report = "lifecycle model: seed " + std::to_string(seed) + " failed at step " +
			     std::to_string(outcome.failed_step) + ": " + outcome.message + "\n";
	report += "shortest failing steps found (" + std::to_string(failing.size()) +
		  "), failing with: " + shortest.message + "\n";
	for (size_t i = 0; i < failing.size(); i++)
		report += "  " + std::to_string(i) + ": " + model_describe(failing[i]) + "\n";
	report += "rerun with QRM_MODEL_SEED=" + std::to_string(seed) + "\n";
	fputs(report.c_str(), stderr);
	return {false, report};
}
