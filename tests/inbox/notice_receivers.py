#!/usr/bin/python3
"""The far ends of the inbox's notices, on loopback ports of their own.

A real SMTP server (aiosmtpd) that refuses every mail with 451 for its first
--smtp-refuse seconds, and a web hook that answers --hook-status (503) for its
first --hook-refuse seconds and 200 after; each one's seconds counted from the
first mail or POST it gets, so that a slow start of the inbox under test cannot
use them up. Prints "smtp PORT" and "hook PORT",
then records what each took in OUT/mails.tsv and OUT/hooks.tsv, a line each,
tab-separated hex fields:
  mails: subject, To, attachment's name, attachment's bytes, text body, Message-ID, AUTH user
  hooks: X-Vexa-Signature, body
Runs until killed.
"""
import argparse
import asyncio
import email
import email.policy
import http.server
import logging
import os
import sys
import threading
import time
import warnings

from aiosmtpd.smtp import SMTP, AuthResult


def record(path, fields):
    line = "\t".join(f.hex() for f in fields) + "\n"
    with open(path, "a", encoding="ascii") as out:
        out.write(line)
        out.flush()
        os.fsync(out.fileno())


class Mails:
    def __init__(self, args):
        self.args, self.start = args, None

    async def handle_DATA(self, server, session, envelope):
        if self.start is None:
            self.start = time.monotonic()
        if time.monotonic() - self.start < self.args.smtp_refuse:
            return "451 4.3.2 not yet, try again later"
        message = email.message_from_bytes(envelope.content, policy=email.policy.default)
        name, data = b"", b""
        for part in message.iter_attachments():
            name = (part.get_filename() or "").encode()
            data = part.get_payload(decode=True) or b""
        body = message.get_body(("plain",))
        text = body.get_content().encode() if body is not None else b""
        user = session.auth_data.login if session.authenticated else b""
        record(os.path.join(self.args.out, "mails.tsv"),
               [str(message["subject"]).encode(), str(message["to"]).encode(), name, data, text,
                str(message["message-id"]).encode(), user or b""])
        return "250 OK"


def authenticator(args):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (auth_data.login.decode() == args.smtp_user and
              auth_data.password.decode() == args.smtp_password)
        return AuthResult(success=ok, auth_data=auth_data)
    return check


def hook_handler(args):
    first = []  # the time of the first POST
    class Hook(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if not first:
                first.append(time.monotonic())
            if time.monotonic() - first[0] < args.hook_refuse:
                self.send_response(args.hook_status)
                self.end_headers()
                return
            record(os.path.join(args.out, "hooks.tsv"),
                   [self.headers.get("X-Vexa-Signature", "").encode(), body])
            self.send_response(200)
            self.end_headers()

        def log_message(self, *_):
            pass
    return Hook


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--smtp-refuse", type=float, default=0)
    p.add_argument("--hook-refuse", type=float, default=0)
    p.add_argument("--hook-status", type=int, default=503)
    p.add_argument("--smtp-user")
    p.add_argument("--smtp-password")
    args = p.parse_args()
    # A plain-text AUTH on loopback is what the test asks for.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)

    hook = http.server.ThreadingHTTPServer(("127.0.0.1", 0), hook_handler(args))
    threading.Thread(target=hook.serve_forever, daemon=True).start()

    mails = Mails(args)  # one for every connection: the refusals' clock is shared
    loop = asyncio.new_event_loop()
    options = {}
    if args.smtp_user:
        options = dict(authenticator=authenticator(args), auth_required=True,
                       auth_require_tls=False)
    smtp = loop.run_until_complete(loop.create_server(
        lambda: SMTP(mails, **options), "127.0.0.1", 0))
    print("smtp", smtp.sockets[0].getsockname()[1])
    print("hook", hook.server_address[1])
    sys.stdout.flush()
    loop.run_forever()


if __name__ == "__main__":
    main()
