#!/usr/bin/env python3
"""free_port_run.py N: prints the first of N consecutive ports that are
free on 127.0.0.1 right now (a cluster takes several ports in a row: the
agent's gossip port and its RPC port after it, the gateways' ports)."""
import random
import socket
import sys

n = int(sys.argv[1])
for _ in range(200):
    base = random.randrange(20000, 60000 - n)
    socks = []
    try:
        for p in range(base, base + n):
            s = socket.socket()
            s.bind(("127.0.0.1", p))
            socks.append(s)
        print(base)
        break
    except OSError:
        pass
    finally:
        for s in socks:
            s.close()
else:
    sys.exit("no run of free ports")
