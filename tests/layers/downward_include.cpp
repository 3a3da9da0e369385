// The staging code may use the installations of the settings layer below it.
#include "settings/installations.hpp"
