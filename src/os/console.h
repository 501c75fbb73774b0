#pragma once
// The process's console output and the program's one message box.
//
// kavo.exe is a GUI-subsystem program: started by double-click it has no console, and message
// boxes carry what the user must see. Started from a console, platformInit attaches to it so that
// output, errors and the log appear there. On Linux the console is always there and a message box
// is just its text on standard error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::os {

// Message box types (the caller's value; msgBox always adds MB_SETFOREGROUND | MB_TOPMOST).
inline constexpr uint32_t kBoxError = 0x10;     // MB_ICONERROR
inline constexpr uint32_t kBoxQuestion = 0x24;  // MB_YESNO | MB_ICONQUESTION
inline constexpr uint32_t kBoxInfo = 0x40;      // MB_ICONINFORMATION

// Button identifiers msgBox returns.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// Called first thing, before anything is logged. Windows: when standard output or standard error
// is not usable, attaches to the parent's console and puts its output device in place of the
// unusable ones, pointing the logger at standard error; with no console to attach to, the logger
// discards everything. Linux: the logger writes to standard error.
void platformInit();

// Shows `text` under the title "Solvane VPN" and returns the button pressed. Windows: MessageBoxW.
// Linux: the text is a line on standard error; a question is asked on the terminal ("… [s/N]")
// and answered No when standard input is not a terminal.
int msgBox(std::string_view text, uint32_t type);

// True where a message box is only a line on standard error, beside the log lines, so that a
// caller that logs an error need not show it a second time.
bool msgBoxIsConsoleLine();

// Whether standard input is a terminal (a console on Windows) rather than a file, a pipe or
// nothing.
bool stdinIsTerminal();

// The process's arguments after the program path, in UTF-8 (on Windows read from the wide
// command line, since argv is in the ANSI code page).
std::vector<std::string> processArgs(int argc, char** argv);

}  // namespace kavo::os
