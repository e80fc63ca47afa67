// The functions of libssh the SSH client and SFTP use, looked up when the library is first
// opened: linked, libssh brings the Kerberos libraries into every start of the server.
#pragma once

#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace zvt::remotes::sshlib {

#define ZVT_SSH_FUNCTIONS(X)                                                                          \
  X(ssh_new) X(ssh_free) X(ssh_options_set) X(ssh_connect) X(ssh_disconnect) X(ssh_get_error)         \
  X(ssh_get_error_code) X(ssh_is_connected) X(ssh_get_server_publickey) X(ssh_get_publickey_hash)     \
  X(ssh_clean_pubkey_hash) X(ssh_key_free) X(ssh_pki_import_privkey_base64)                           \
  X(ssh_userauth_publickey) X(ssh_userauth_agent) X(ssh_set_agent_socket) X(ssh_userauth_password)    \
  X(ssh_userauth_kbdint) X(ssh_userauth_kbdint_getnprompts) X(ssh_userauth_kbdint_getprompt)          \
  X(ssh_userauth_kbdint_setanswer) X(ssh_channel_cancel_forward) X(ssh_string_free_char)              \
  X(sftp_new) X(sftp_init) X(sftp_free) X(sftp_get_error) X(sftp_canonicalize_path) X(sftp_opendir)  \
  X(sftp_readdir) X(sftp_dir_eof) X(sftp_closedir) X(sftp_attributes_free) X(sftp_stat) X(sftp_lstat) \
  X(sftp_mkdir) X(sftp_rename) X(sftp_unlink) X(sftp_rmdir) X(sftp_open) X(sftp_close) X(sftp_fstat) \
  X(sftp_read) X(sftp_write) X(sftp_async_read_begin) X(sftp_async_read) X(sftp_seek64)              \
  X(ssh_channel_new) X(ssh_channel_open_session) X(ssh_channel_request_pty_size)                      \
  X(ssh_channel_request_shell) X(ssh_channel_read_nonblocking) X(ssh_channel_write)                   \
  X(ssh_channel_change_pty_size) X(ssh_channel_is_eof) X(ssh_channel_is_closed)                      \
  X(ssh_channel_get_exit_status) X(ssh_channel_close) X(ssh_channel_free)

struct Api {
  bool ok = false;
#define ZVT_SSH_SLOT(name) decltype(&::name) name = nullptr;
  ZVT_SSH_FUNCTIONS(ZVT_SSH_SLOT)
#undef ZVT_SSH_SLOT
};

// The table; `ok` false when libssh cannot be opened.
const Api& api();

}  // namespace zvt::remotes::sshlib
