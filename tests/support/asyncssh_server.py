#!/usr/bin/python3
"""A second SSH server for the tests, built on AsyncSSH (Debian's python3-asyncssh).

Not OpenSSH: it sends its extension info right after its NEWKEYS, and its keyboard-interactive
questions are whatever the accounts file sets. Listens on 127.0.0.1 on three ports of the kernel's
choice, the second taking RSA signatures by SHA-1 alone, the third (terminals only, no SFTP) with a
shell that greets before it answers the shell request, and logs "listening on 127.0.0.1 port N,
with SHA-1 RSA signatures only on port M, greeting before the shell's reply on port K" once it
does.

    asyncssh_server.py HOST_KEY ACCOUNTS_JSON SFTP_ROOT

The accounts file is read at every login, so a test may change it while the server runs:

    {"user": {"methods": ["publickey", "password", "keyboard-interactive"],
              "authorized_keys": "/path/to/authorized_keys",
              "password": "secret",
              "rounds": [{"prompts": [["Password: ", false]], "answers": ["secret"]}],
              "rekey_every": 1048576}}

A keyboard-interactive login succeeds when each round is answered with its answers, in order.
Every question sent and every answer received is logged, so a test can see what a client sent.
Sessions run a tiny line shell (it greets with the user's name and repeats each line; "flood N"
prints N bytes of lines as fast as the channel takes them, then "flood of N bytes done") and SFTP
inside SFTP_ROOT. An account with "rekey_every" gets a new key exchange each time the server has
sent that many bytes to it (AsyncSSH's own limit is 1 GiB). On the third port an account with
"ends_at_once" ends its shell's output with its greeting and closes, as a shell that exits at once
does. An account with "without_posix_rename" gets an SFTP server of old, which neither announces
nor takes posix-rename@openssh.com; one with "renames_refused" gets such a server that refuses
every RENAME too.

An account with "stalls_at" stops answering for good at one step, as a hung server does:
"password" (a password is never judged), and on the third port "channel" (the session channel is
never opened) or "subsystem" (a subsystem request is never answered).
"""

import asyncio
import json
import logging
import sys
import time

import asyncssh
from asyncssh.connection import SSHConnection
from asyncssh.constants import MSG_KEX_LAST

log = logging.getLogger("tavro-test-server")


# AsyncSSH 2.10 goes on sending channel data after its own KEXINIT, which SSH forbids until its
# NEWKEYS; libssh then drops the connection with "rejected packet (type 94)". As OpenSSH does, this
# server holds every message but the exchange's own until the exchange is over (AsyncSSH sends what
# it held once it has sent NEWKEYS).
_send_packet = SSHConnection.send_packet


def _send_packet_holding_during_kex(self, pkttype, *args, handler=None):
    if pkttype > MSG_KEX_LAST and self._auth_complete:
        due = self._rekey_bytes_sent >= self._rekey_bytes or (
            self._rekey_seconds and time.monotonic() >= self._rekey_time
        )
        if self._kex_complete and due:
            self._send_kexinit()
            self._kexinit_sent = True
        if not self._kex_complete:
            self._deferred_packets.append((pkttype, args))
            return
    _send_packet(self, pkttype, *args, handler=handler)


SSHConnection.send_packet = _send_packet_holding_during_kex


def account(accounts_path, username):
    with open(accounts_path, encoding="utf-8") as f:
        return json.load(f).get(username)


class Server(asyncssh.SSHServer):
    def __init__(self, accounts_path):
        self._accounts_path = accounts_path
        self._conn = None
        self._user = None
        self._account = None
        self._round = 0

    def connection_made(self, conn):
        self._conn = conn
        log.info("connection opened from port %d", conn.get_extra_info("peername")[1])

    def connection_lost(self, exc):
        log.info("connection closed (user %s)", self._user)

    def begin_auth(self, username):
        self._user = username
        self._account = account(self._accounts_path, username) or {"methods": []}
        log.info("login of %s offers %s", username, ",".join(self._account["methods"]))
        if "rekey_every" in self._account:
            self._conn._rekey_bytes = self._account["rekey_every"]
        return True

    def _offers(self, method):
        return self._account is not None and method in self._account["methods"]

    def public_key_auth_supported(self):
        return self._offers("publickey")

    def validate_public_key(self, username, key):
        # AsyncSSH checks the signature, if any, after this.
        keys = self._account.get("authorized_keys")
        allowed = keys is not None and any(
            key.public_data == k.public_data for k in asyncssh.read_public_key_list(keys)
        )
        log.info("public key offered by %s: %s %s", username, key.get_fingerprint(),
                 "allowed" if allowed else "refused")
        return allowed

    def password_auth_supported(self):
        return self._offers("password")

    def _stalls(self, step):
        if self._account.get("stalls_at") != step:
            return False
        log.info("stalling %s of %s", step, self._user)
        return True

    def validate_password(self, username, password):
        log.info("password from %s: %s", username, json.dumps(password))
        if self._stalls("password"):
            return asyncio.get_running_loop().create_future()  # never done
        expected = self._account.get("password")
        return expected is not None and password == expected

    def session_requested(self):
        # Asked only where no process factory is given: the third port's.
        if self._stalls("channel"):
            return asyncio.get_running_loop().create_future()  # awaited for the session, never done
        if self._account.get("stalls_at") == "subsystem":
            return StallingSubsystem(self._user)
        return EarlyGreetingShell(self._user, bool(self._account.get("ends_at_once")))

    def kbdint_auth_supported(self):
        return self._offers("keyboard-interactive")

    def _challenge(self):
        rounds = self._account.get("rounds", [])
        if self._round >= len(rounds):
            return True
        prompts = [(text, echo) for text, echo in rounds[self._round]["prompts"]]
        log.info("questions to %s: %s", self._user, json.dumps(prompts))
        return ("", "", "", prompts)

    def get_kbdint_challenge(self, username, lang, submethods):
        self._round = 0
        return self._challenge()

    def validate_kbdint_response(self, username, responses):
        log.info("answers from %s: %s", username, json.dumps(list(responses)))
        expected = self._account["rounds"][self._round]["answers"]
        if list(responses) != expected:
            return False
        self._round += 1
        return self._challenge()


async def line_shell(process):
    user = process.get_extra_info("username")
    process.stdout.write(f"asyncssh shell for {user}\r\n")
    while True:
        try:
            line = await process.stdin.readline()
        except asyncssh.TerminalSizeChanged:
            continue
        except asyncssh.BreakReceived:
            continue
        if not line:
            break
        words = line.split()
        if len(words) == 2 and words[0] == "flood" and words[1].isdigit():
            await flood(process, int(words[1]))
            continue
        process.stdout.write(f"you said: {line.strip()}\r\n")
    process.exit(0)


class StallingSubsystem(asyncssh.SSHServerSession):
    """A session whose subsystem request is never answered: AsyncSSH replies to a request only
    once its handler gives True or False."""

    def __init__(self, user):
        self._user = user

    def subsystem_requested(self, subsystem):
        log.info("stalling subsystem %s of %s", subsystem, self._user)
        return None


FLOOD_LINE = "flood of lines 0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789\r\n"
FLOOD_BLOCK = FLOOD_LINE * 700


async def flood(process, size):
    left = size
    while left > 0:
        piece = FLOOD_BLOCK[:left]
        process.stdout.write(piece)
        left -= len(piece)
        # Holds the rest back until the client's window takes it.
        await process.stdout.drain()
    process.stdout.write(f"\r\nflood of {size} bytes done\r\n")


class EarlyGreetingShell(asyncssh.SSHServerSession):
    """The line shell, but its greeting goes out before the answer to the shell request, which
    SSH allows: a client reads it while it waits for that answer."""

    def __init__(self, user, ends_at_once):
        self._user = user
        self._ends_at_once = ends_at_once
        self._chan = None

    def connection_made(self, chan):
        self._chan = chan

    def pty_requested(self, term_type, term_size, term_modes):
        return True

    def shell_requested(self):
        self._chan.write(f"asyncssh early shell for {self._user}\r\n")
        if self._ends_at_once:
            self._chan.write_eof()
        return True

    def session_started(self):
        if self._ends_at_once:
            self._chan.exit(0)

    def data_received(self, data, datatype):
        # AsyncSSH's line editor hands over whole lines.
        for line in data.splitlines():
            self._chan.write(f"you said: {line.strip()}\r\n")


class SftpWithoutPosixRename(asyncssh.SFTPServer):
    def posix_rename(self, oldpath, newpath):
        raise asyncssh.SFTPOpUnsupported("posix-rename@openssh.com is not offered")


class SftpRefusingRenames(SftpWithoutPosixRename):
    def rename(self, oldpath, newpath):
        log.info("refusing rename from %s to %s", oldpath.decode(), newpath.decode())
        raise asyncssh.SFTPFailure("renames are refused here")


# AsyncSSH announces the extensions of its handler's class: the server of old lacks one of them.
_announced = asyncssh.sftp.SFTPServerHandler._extensions
asyncssh.sftp.SFTPServerHandler._extensions = property(
    lambda handler: [
        (name, data) for name, data in _announced
        if name != b"posix-rename@openssh.com"
        or not isinstance(handler._server, SftpWithoutPosixRename)
    ]
)


def sftp_server(accounts_path, sftp_root, chan):
    user = chan.get_extra_info("username")
    settings = account(accounts_path, user) or {}
    old = settings.get("without_posix_rename", False)
    refusing = settings.get("renames_refused", False)
    log.info("SFTP session of %s%s", user, " without posix-rename" if old or refusing else "")
    kind = SftpRefusingRenames if refusing else SftpWithoutPosixRename if old else asyncssh.SFTPServer
    return kind(chan, chroot=sftp_root)


async def listen(host_key, accounts_path, sftp_root, early_greeting=False, **options):
    if not early_greeting:
        options.update(
            process_factory=line_shell,
            sftp_factory=lambda chan: sftp_server(accounts_path, sftp_root, chan),
        )
    server = await asyncssh.create_server(
        lambda: Server(accounts_path),
        "127.0.0.1",
        0,
        server_host_keys=[host_key],
        allow_scp=False,
        **options,
    )
    return server, server.sockets[0].getsockname()[1]


async def serve(host_key, accounts_path, sftp_root):
    # A second port stands for an old server that verifies RSA signatures by SHA-1 alone.
    sha1, sha1_port = await listen(host_key, accounts_path, sftp_root, signature_algs=["ssh-rsa"])
    early, early_port = await listen(host_key, accounts_path, sftp_root, early_greeting=True)
    server, port = await listen(host_key, accounts_path, sftp_root)
    log.info(
        "listening on 127.0.0.1 port %d, with SHA-1 RSA signatures only on port %d,"
        " greeting before the shell's reply on port %d",
        port, sha1_port, early_port,
    )
    await asyncio.gather(server.wait_closed(), sha1.wait_closed(), early.wait_closed())


def main():
    logging.basicConfig(
        stream=sys.stderr, level=logging.DEBUG, format="%(asctime)s %(name)s: %(message)s"
    )
    asyncssh.set_log_level(logging.DEBUG)
    asyncssh.set_debug_level(1)
    host_key, accounts_path, sftp_root = sys.argv[1:4]
    asyncio.run(serve(host_key, accounts_path, sftp_root))


if __name__ == "__main__":
    main()
