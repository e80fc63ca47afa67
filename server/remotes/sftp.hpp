// The file operations over SFTP on an SSH connection.
#pragma once

#include <memory>

#include "server/remotes/fs.hpp"
#include "server/remotes/ssh.hpp"

namespace zvt::remotes {

// Opens the SFTP subsystem; the Err "这台主机没有开文件传输(SFTP):%s" when the host has none.
Res<std::shared_ptr<FS>> newSFTP(const std::shared_ptr<SSHConn>& c);

}  // namespace zvt::remotes
