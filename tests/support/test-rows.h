#pragma once

#include <cctype>
#include <string>

// A parameterised test's name from its row's `name`, made fit for GoogleTest: anything other than
// a letter or a digit becomes '_'.
inline auto row_name = [](const auto &info) {
	std::string name = info.param.name;
	for (char &c : name)
		if (!isalnum((unsigned char)c))
			c = '_';
	return name;
};
