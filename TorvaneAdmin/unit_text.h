// The unit file the tool installs for a server under systemd: the unit
// shipped with the server, with the program's real path and the service's
// display name filled in.
#pragma once

#include <string>

#include "TorvaneAdmin/service_control.h"

// A word for a unit file's command line: in double quotes, with "\" and '"'
// escaped, "%" doubled (no specifier) and "$" doubled (no variable). False
// for text that a unit file cannot hold (a control character).
bool QuoteUnitWord(const std::string& word, std::string* quoted);

// The shipped unit with its ExecStart program replaced by the service's
// program path (its arguments kept) and its Description by the display name.
// False with the reason in `why` when the shipped unit has no ExecStart or a
// value cannot be written in the unit format.
bool RenderServiceUnit(const ServiceDefinition& service, std::string* unit, std::string* why);
