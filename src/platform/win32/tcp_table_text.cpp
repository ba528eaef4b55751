// The table text parser is the same on every system; only the reader differs (tcp_table.cpp
// asks the system's own table), so the text parser is built from the common source with its
// /proc reader renamed out of the way.
#define readTcpTable readProcTcpTable
#include "../posix/tcp_table.cpp"  // NOLINT(bugprone-suspicious-include)
