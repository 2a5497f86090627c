// The printed text of a caught error, for notices that quote it.
#pragma once

#include <exception>
#include <string>

namespace vora {

// what() of a std::exception; a fixed text for anything else.
std::string errorText(const std::exception_ptr& error);

}  // namespace vora
