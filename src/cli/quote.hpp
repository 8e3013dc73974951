#pragma once
#include <span>
#include <string>

namespace kestrune {

// A list of words as [`a` `b`]; a word that back quotes cannot hold is double-quoted instead.
std::string backquoteList(std::span<const std::string> words);

}  // namespace kestrune
