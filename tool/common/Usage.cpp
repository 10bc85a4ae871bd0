/*
 * Builds the usage error sentence; text goes in as typed, unescaped.
 */
#include "tool/common/Usage.h"

namespace tool {

std::string NotWhatItTakes(const std::string& name, const std::string& what, const std::string& text) {
    return name + " takes " + what + ", not '" + text + "'";
}

}  // namespace tool
