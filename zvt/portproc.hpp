// Finding a running server from outside it: its port, the process listening there, and
// whether a process is this program.
#pragma once

#include <sys/types.h>

#include <string>

#include "zvt/config.hpp"

namespace zvt::cli {

// The port part of a listen address; "7280" when it does not split into host and port or
// its port is empty.
std::string portOfAddr(const std::string& addr);
std::string serverPort(const Config& c);
// A TCP connection to 127.0.0.1 at the port succeeds within 500 ms.
bool portListening(const std::string& port);
// The process listening on the TCP port: lsof's answer, else (without lsof, or when it
// names none) the owner of the listening socket found through /proc; 0 when none is found.
pid_t pidOnPort(const std::string& port);
// The owner of a listening TCP socket on the port, from /proc/net/tcp{,6} and /proc/*/fd.
pid_t pidOnPortProc(const std::string& port, const std::string& proc_root = "/proc");
// The process's command name (from ps) names this program. The kernel cuts command names at
// 15 characters, so a name of that length is checked against the executable's own name too.
bool isQuorrelProcess(pid_t pid);

}  // namespace zvt::cli
