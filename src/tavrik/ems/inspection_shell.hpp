// The interactive inspection shell: started once after the first cycle when
// the daemon was asked for it (`-i`); it blocks the control loop until the
// user leaves it. It reads lines from the terminal (readline, with history)
// and prints the energy manager's objects: use cases, devices and their
// states, controllers, configuration records, the published state, the
// planning period and slots. It changes nothing and never shows a password
// (the nymea and optimizer passwords print as "***").
#pragma once

#include <iosfwd>
#include <string>

namespace tavrik {

class EMS;

// Runs the shell on standard input and output until "quit", "exit" or
// end of input.
void run_inspection_shell(EMS& ems);

// Answers one command line; false when the line ends the shell. Used by the
// terminal loop and by tests.
bool inspection_command(EMS& ems, const std::string& line, std::ostream& out);

}  // namespace tavrik
