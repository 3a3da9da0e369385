// The staging code may not reach up to the application that registers every command.
#include "app/all_commands.hpp"
