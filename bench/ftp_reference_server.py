"""The reference FTP server of the FTP benchmark: Debian's pyftpdlib, one
account whose password comes from the environment (FTP_BENCH_PASSWORD),
serving a directory with write permission, on port 21 of the given address."""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

address, root = sys.argv[1], sys.argv[2]
authorizer = DummyAuthorizer()
authorizer.add_user("bench", os.environ["FTP_BENCH_PASSWORD"], root, perm="elradfmw")
handler = FTPHandler
handler.authorizer = authorizer
handler.banner = "pyftpdlib ready."
server = FTPServer((address, 21), handler)
server.serve_forever()
