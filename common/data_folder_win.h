// The user's application-data folder of the programs: %APPDATA%\Corvalen.
// An object of its own, so that a program that only needs the folder links
// nothing of the log. Windows only.
#pragma once

#include <string>

// The folder "Corvalen" in the user's application-data folder (made when
// missing), where the local CA, the log and the accepted serials live; empty
// when it cannot be had.
std::string CorvalenDataFolder();
