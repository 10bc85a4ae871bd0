// The one-line usage errors of kt47 (exit 2, nothing opened) for an argument
// that is not what it takes, worded alike for every option and argument.
#pragma once

#include <string>

namespace tool {

// "NAME takes WHAT, not 'TEXT'": "--id takes a number from 0 to 255, not '256'".
std::string NotWhatItTakes(const std::string& name, const std::string& what, const std::string& text);

}  // namespace tool
