// Build information fixed when the program is built.
#pragma once

#include <string>

namespace qel::version {

const char* Version();
const char* BuildDate();
// "version=<version>, date=<build date>"
std::string Full();

}  // namespace qel::version
