#pragma once
// logger-cli: headless acquisition. One run through the window's own run
// control and front end (app::FrontEnd, with ConsoleView as its view), so
// that its log files and records are byte for byte what the window makes
// with the same settings; and the board list as the window shows it.
//
// Threads: the main thread runs everything here; run control's worker and
// log writer are its own threads, as in the window.
#include <ostream>
#include <string>
#include <vector>

namespace cli {

// Runs logger-cli with args (the arguments after the program's name,
// UTF-8); out is standard output (the board list, JSON lines), err standard
// error (the message lines, the progress line). Returns the exit status
// (cli_options.h). A second stop request during a run does not return: it
// ends the process with kExitGaveUp (EndProcessNow).
int RunLoggerCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace cli
