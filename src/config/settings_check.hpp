#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

class Store;

// Every key of the key table whose value does not read as its rule says, one line each, in the
// table's order: "sleep: \"three\" in /etc/kestrune/kestrune.yaml line 4 is not a duration: write
// 30 or 30s". `config_path` names the file the store's file values came from. Empty when all
// read.
std::vector<std::string> settingProblems(const Store& store, std::string_view config_path);

}  // namespace kestrune
