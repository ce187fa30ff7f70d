// The failure of an operation that the builder's state does not allow, such as writing an
// instruction whose operand was never given an id.
#pragma once

#include <stdexcept>

namespace Vantor
{

class InvalidOperationException : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

} // namespace Vantor
