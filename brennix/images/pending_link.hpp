// Temporary stand-in for the link's failure type until the link lands.
#pragma once

#include <stdexcept>

namespace brennix {

class FatalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brennix
