// Name rule of a downloaded release package: only a wheel file name is ever
// handed to the package installer.
#pragma once
#include <string_view>

namespace qel::release {

// Whether `name` is the base name of a wheel file:
// distribution-version[-build]-python-abi-platform.whl, each part non-empty
// and made of letters, digits, "_" and "." (the version also "+" and "!"),
// the distribution and version starting with a letter or digit and a build
// tag with a digit. Source archives, option-like names ("-..."), markers
// (";") and path separators are all refused.
bool is_wheel_filename(std::string_view name);

}  // namespace qel::release
