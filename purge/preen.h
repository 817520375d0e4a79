// Unattended answers (--preen): a damaged message store is repaired without a
// person at the keyboard, the way a file-system check in preen mode repairs
// what is safe to repair and stops at anything else.
//
// The answers reach the library through its own procedure variables, so no
// module below the driver knows that nobody is there. While the index of a
// damaged store is being rebuilt, every report is continued (the rebuild is
// the repair) and the truncation question is answered "no": the damaged bytes
// are skipped up to the next record head, so that no whole record behind the
// damage is lost, and the file is never cut. Every other question aborts the
// run, with the abort's exit code. Each answer is also written to standard
// error, so a log shows what was decided.
#pragma once

// Installs the answers. Call after the start-up steps, which install the
// interactive ones.
void InstallPreenAnswers();
