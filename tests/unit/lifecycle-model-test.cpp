// Random sequences of creates, destroys (some from two threads at once), renders of all sizes and
// injected failures, run against the libobs and section doubles and checked after every step
// against a small reference model of the instance, capture and publisher states.
//
// Every run is seeded. A failing run prints its seed and the shortest step list that still fails;
// QRM_MODEL_SEED=S reruns one seed, QRM_MODEL_STEPS=N changes the number of random steps.

#include "lifecycle-model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// Seeds that once found a fault; each stays a case of its own.
const uint64_t regression_seeds[] = {
    // destroy gave the single-instance claim up before it had closed the region
    1,
    5,
};

uint64_t env_number(const char *name, uint64_t fallback)
{
	const char *text = getenv(name);
	return text && *text ? strtoull(text, nullptr, 0) : fallback;
}

void expect_seed_passes(uint64_t seed, size_t steps)
{
	const model_result result = model_check_seed(seed, steps);
	EXPECT_TRUE(result.passed) << result.report;
}

TEST(LifecycleModel, RegressionSeeds)
{
	for (const uint64_t seed : regression_seeds) {
		SCOPED_TRACE("seed " + std::to_string(seed));
		expect_seed_passes(seed, 2000);
	}
}

// At least 100,000 steps in runs of a few thousand, each run from a fresh process state, so that
// the starts of instances and of sections are drawn as often as their long lives.
TEST(LifecycleModel, RandomSeeds)
{
	const uint64_t first =
	    env_number("QRM_MODEL_SEED",
		       std::random_device{}() ^ (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
	const size_t total = (size_t)env_number("QRM_MODEL_STEPS", 100000);
	const size_t per_run = 5000;

	printf("lifecycle model: seed %llu, %zu steps (rerun with QRM_MODEL_SEED=%llu)\n", (unsigned long long)first,
	       total, (unsigned long long)first);
	fflush(stdout);

	size_t run = 0;
	for (size_t done = 0; done < total; done += per_run, run++) {
		const size_t steps = total - done < per_run ? total - done : per_run;
		const model_result result = model_check_seed(first + run, steps);
		ASSERT_TRUE(result.passed) << result.report;
	}
	printf("lifecycle model: %zu steps in %zu runs passed\n", total, run);
}

} // namespace
