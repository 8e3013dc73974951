#pragma once
#include "util/curl.hpp"  // the libcurl layer; include that instead
