#pragma once

#include <string>

namespace paneld {

// vantorel-paneld --check-config PATH: reads PATH as the daemon reads its description, with no
// device, socket or right needed, and prints "PATH: good" and what it maps on standard output
// (0), or "PATH:LINE: reason" on standard error (1).
int checkConfig(const std::string& path);

}  // namespace paneld
