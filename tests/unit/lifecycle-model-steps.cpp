#include "lifecycle-model.h"

#include <random>

namespace {

struct frame_size {
	uint32_t width;
	uint32_t height;
};

// Zero sides, the smallest frame, odd widths, and sizes whose region does not fit in 32 bits.
const frame_size sizes[] = {
    {0, 0},   {0, 7},   {9, 0},   {1, 1},  {2, 1},  {1, 2},         {3, 7},         {17, 5},
    {32, 18}, {33, 19}, {64, 36}, {65, 1}, {1, 65}, {65536, 16384}, {65535, 16385}, {0x100000, 0x100000},
};
constexpr size_t size_count = sizeof(sizes) / sizeof(sizes[0]);

// Failures a render step can inject. A drawn one need not be reached: base_effect, for one,
// matters only when the step hands over no effect.
const model_failure render_failures[] = {
    model_failure::bmalloc,           model_failure::brealloc,
    model_failure::filter_get_target, model_failure::stagesurface_create,
    model_failure::texrender_begin,   model_failure::stagesurface_map,
    model_failure::base_effect,       model_failure::section_create,
    model_failure::section_map,       model_failure::section_close,
};
const model_failure create_failures[] = {model_failure::bmalloc, model_failure::texrender_create};
const model_failure destroy_failures[] = {model_failure::section_close};

// Plain modulo on the engine's output: the same seed draws the same steps with any library.
struct draw {
	std::mt19937_64 engine;
	// `n` must not be 0. The slight bias of the modulo does not matter for the small ranges drawn
	// here.
	uint32_t below(uint32_t n) { return (uint32_t)(engine() % n); }
	bool chance(uint32_t percent) { return below(100) < percent; }
};

// Takes one draw when no failure is chosen and two when one is, so `percent` also affects which
// numbers later steps get.
template <size_t N> model_failure maybe_failure(draw &d, const model_failure (&table)[N], uint32_t percent)
{
	return d.chance(percent) ? table[d.below(N)] : model_failure::none;
}

} // namespace

std::vector<model_step> model_draw_steps(uint64_t seed, size_t count)
{
	draw d{std::mt19937_64(seed)};
	std::vector<model_step> steps;
	steps.reserve(count);
	// The last two sizes, so that a source often keeps its size or flips between two.
	frame_size recent[2] = {sizes[3], sizes[8]};

	for (size_t i = 0; i < count; i++) {
		model_step s = {};
		// Drawn for every action, also for those that use neither pick.
		s.pick = d.below(1u << 16);
		s.other_pick = d.below(1u << 16);
		s.has_target = true;
		s.effect = model_effect::handed;

		const uint32_t roll = d.below(100);
		// The limits are cumulative: create 12%, destroy 8%, destroy_null 1%, create_pair 2%,
		// create_and_destroy 2%, destroy_pair 1%, reader_hold 4%, and render the remaining 70%.
		if (roll < 12) {
			s.action = model_action::create;
			s.failure = maybe_failure(d, create_failures, 25);
		} else if (roll < 20) {
			s.action = model_action::destroy;
			s.failure = maybe_failure(d, destroy_failures, 15);
		} else if (roll < 21) {
			s.action = model_action::destroy_null;
		} else if (roll < 23) {
			s.action = model_action::create_pair;
		} else if (roll < 25) {
			s.action = model_action::create_and_destroy;
		} else if (roll < 26) {
			s.action = model_action::destroy_pair;
		} else if (roll < 30) {
			s.action = model_action::reader_hold;
			s.hold = d.chance(50);
		} else {
			s.action = model_action::render;
			const uint32_t which = d.below(100);
			// Half of the renders repeat the last size, 20% go back to the one before, and 30%
			// take any entry of the table, including empty and oversized ones.
			frame_size size = which < 50 ? recent[0] : which < 70 ? recent[1] : sizes[d.below(size_count)];
			// Only a change moves the pair, so the two entries stay different. Going back swaps
			// them: from A, B a pick of B leaves B, A.
			if (size.width != recent[0].width || size.height != recent[0].height) {
				recent[1] = recent[0];
				recent[0] = size;
			}
			s.width = size.width;
			s.height = size.height;
			s.has_target = !d.chance(3);
			const uint32_t effect = d.below(100);
			// 80% handed, 12% none, 8% without_image.
			s.effect = effect < 80   ? model_effect::handed
				   : effect < 92 ? model_effect::none
						 : model_effect::without_image;
			s.failure = maybe_failure(d, render_failures, 15);
		}
		steps.push_back(s);
	}
	return steps;
}

static const char *failure_name(model_failure f)
{
	switch (f) {
	case model_failure::none:
		return "";
	case model_failure::bmalloc:
		return " failing bmalloc";
	case model_failure::brealloc:
		return " failing brealloc";
	case model_failure::texrender_create:
		return " failing gs_texrender_create";
	case model_failure::filter_get_target:
		return " failing obs_filter_get_target";
	case model_failure::stagesurface_create:
		return " failing gs_stagesurface_create";
	case model_failure::texrender_begin:
		return " failing gs_texrender_begin_with_color_space";
	case model_failure::stagesurface_map:
		return " failing gs_stagesurface_map";
	case model_failure::base_effect:
		return " failing obs_get_base_effect";
	case model_failure::section_create:
		return " failing section create_or_open";
	case model_failure::section_map:
		return " failing section map";
	case model_failure::section_close:
		return " failing section close";
	}
	return " failing ?";
}

// Prints the picks as drawn: "destroy #7" with 3 instances alive destroys the one at index 1.
std::string model_describe(const model_step &s)
{
	char text[200];
	switch (s.action) {
	case model_action::create:
		snprintf(text, sizeof(text), "create%s", failure_name(s.failure));
		break;
	case model_action::destroy:
		snprintf(text, sizeof(text), "destroy #%u%s", s.pick, failure_name(s.failure));
		break;
	case model_action::destroy_null:
		snprintf(text, sizeof(text), "destroy null");
		break;
	case model_action::create_pair:
		snprintf(text, sizeof(text), "create || create");
		break;
	case model_action::create_and_destroy:
		snprintf(text, sizeof(text), "create || destroy #%u", s.pick);
		break;
	case model_action::destroy_pair:
		snprintf(text, sizeof(text), "destroy #%u || destroy #%u", s.pick, s.other_pick);
		break;
	case model_action::reader_hold:
		snprintf(text, sizeof(text), "reader %s the section", s.hold ? "holds" : "lets go of");
		break;
	case model_action::render: {
		const char *effect = s.effect == model_effect::handed ? "handed effect"
				     : s.effect == model_effect::none ? "no effect"
								      : "effect without image";
		snprintf(text, sizeof(text), "render #%u %ux%u%s, %s%s", s.pick, s.width, s.height,
			 s.has_target ? "" : " without target", effect, failure_name(s.failure));
		break;
	}
	}
	return text;
}
