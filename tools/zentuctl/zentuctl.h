// zentuctl: the operators' diagnostic tool. Each command group is one function taking the arguments
// after the group's name; it returns the exit status (0 success, 1 failure) and, on failure, has written
// one line to standard error.
#pragma once

int zentuctl_ini(int argc, char** argv);
int zentuctl_audit(int argc, char** argv);
int zentuctl_queue(int argc, char** argv);
int zentuctl_log(int argc, char** argv);
int zentuctl_brand(int argc, char** argv);
int zentuctl_iso(int argc, char** argv);
int zentuctl_status(int argc, char** argv);

// Writes "zentuctl: <text>\n" to standard error and returns 1.
int zentuctl_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
