#pragma once

// The randomized lifecycle model: steps drawn from a seed, run against the plug-in over the libobs
// and section doubles, each checked against a reference model of what the plug-in must do.

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

enum class model_action {
	create,
	destroy,
	destroy_null,
	render,
	// Two calls from two threads at once.
	create_pair,
	create_and_destroy,
	destroy_pair,
	// A reader in another process takes or lets go of the section.
	reader_hold,
};

// A libobs or platform call made to fail once during the step.
enum class model_failure {
	none,
	bmalloc,
	brealloc,
	texrender_create,
	filter_get_target,
	stagesurface_create,
	texrender_begin,
	stagesurface_map,
	base_effect,
	section_create,
	section_map,
	section_close,
};

enum class model_effect { handed, none, without_image };

struct model_step {
	model_action action;
	// Which live instances the step works on, taken modulo their number, so that a step stays
	// meaningful when steps before it are dropped while shrinking.
	uint32_t pick;
	uint32_t other_pick;
	uint32_t width;
	uint32_t height;
	bool has_target;
	model_effect effect;
	model_failure failure;
	bool hold;
};

std::vector<model_step> model_draw_steps(uint64_t seed, size_t count);
std::string model_describe(const model_step &step);

// Runs the steps from a clean state and tears down what is left. Empty when every step matched
// the model, else what differed, at which step.
struct model_outcome {
	bool failed;
	size_t failed_step;
	std::string message;
};
model_outcome model_run(const std::vector<model_step> &steps);

// Draws, runs and, on a failure, shrinks. The report names the seed and lists the shortest
// failing steps found.
struct model_result {
	bool passed;
	std::string report;
};
model_result model_check_seed(uint64_t seed, size_t count);
