#include "app/config_setup.hpp"

namespace kestrune {

// Configuration loading arrives with the configuration store's file readers.
void initConfig() {}

}  // namespace kestrune
