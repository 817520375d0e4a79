// Failure reports: the one way a module tells the user that something failed.
//
// A module calls ReportError with a text; the user answers C to continue (the
// call returns) or any other key to abort (the program ends with exit code 0).
// The question is asked by AskAbort, on the console at first and in a message
// window once the window primitives have started. Both are procedure variables
// that callers always call through. A report raised while another is being
// handled is ignored.
#pragma once

#include <span>

// The standard report (initial value): asks AskAbort, halts on abort.
extern void (*ReportError)(std::span<const char> message);
// TRUE means abort. Initial value: ConsoleAskAbort.
extern bool (*AskAbort)(std::span<const char> message);

void StandardReport(std::span<const char> message);
// Writes the message and ". Press C to continue, anything else to abort." to
// standard error and reads one key.
bool ConsoleAskAbort(std::span<const char> message);
// As the standard report, but an abort ends the program with exit code 1.
void FatalError(std::span<const char> message);

// TRUE while a report is being handled.
extern bool Reporting;

void StartReportError();
