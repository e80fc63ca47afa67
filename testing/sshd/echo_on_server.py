"""An SSH server that logs in by keyboard-interactive only and asks, in one round, an
echo-on question and an echo-off password prompt. Prints its port, then one line per
round with the answers as JSON, and refuses the login."""
import json
import socket
import sys
import threading

import paramiko


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "keyboard-interactive"

    def check_auth_interactive(self, username, submethods):
        q = paramiko.InteractiveQuery("", "")
        q.add_prompt("Your favourite colour: ", True)
        q.add_prompt("Password: ", False)
        return q

    def check_auth_interactive_response(self, responses):
        print(json.dumps(list(responses)), flush=True)
        return paramiko.AUTH_FAILED


def serve(conn, key):
    t = paramiko.Transport(conn)
    t.add_server_key(key)
    try:
        t.start_server(server=Server())
        t.join(20)
    except Exception:
        pass


def main():
    key = paramiko.Ed25519Key.from_private_key_file(sys.argv[1])
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, key), daemon=True).start()


main()
