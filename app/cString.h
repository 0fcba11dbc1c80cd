#pragma once

#include <string>

// The front end's string: the standard string's operations, nothing more.
class cString : public std::string {
  public:
    virtual ~cString() {}
};
