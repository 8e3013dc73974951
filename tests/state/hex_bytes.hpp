#pragma once
#include <string>
#include <string_view>

namespace kestrune::testing {

// Bytes from hex pairs separated by spaces ("FF 81 03"); text between quotes is taken as it is
// ("01 0B \"StateStruct\" 01").
std::string hexBytes(std::string_view pattern);

// Upper-case hex pairs separated by spaces, for readable failure output.
std::string toHex(std::string_view bytes);

}  // namespace kestrune::testing
