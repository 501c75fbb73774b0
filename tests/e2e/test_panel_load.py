"""A node under a crowd of idle connections to its panel: a hostile local user holds more of them
than the node may open descriptors, and the node's owner still reads `kavo status` while the tunnel
keeps carrying traffic.

Lab: the switch, server and nodes of test_node."""

from __future__ import annotations

import time

from netns import wait_until
from test_node import world  # noqa: F401  (the fixture)

DESCRIPTOR_LIMIT = 1024
CROWD = 1200

# Opens CROWD connections to the panel, says how many it holds, and keeps them until killed.
CROWD_SCRIPT = f"""
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
held = []
for _ in range({CROWD}):
    s = socket.socket()
    s.connect(("127.0.0.1", 7781))
    held.append(s)
print("held", len(held), flush=True)
time.sleep(3600)
"""


def test_idle_crowd_beyond_the_descriptor_limit_leaves_status_and_tunnel_working(world):  # noqa: F811
    a, b = world.node("a"), world.node("b")
    proc = a.start(create=True)
    a.wait_connected()
    b.start()
    sb = b.wait_connected()
    a.ns.wait_ping(sb["ip"], timeout=20)
    a.ns.run("prlimit", "--pid", str(proc.pid), f"--nofile={DESCRIPTOR_LIMIT}:{DESCRIPTOR_LIMIT}")

    crowd = a.ns.spawn("python3", "-c", CROWD_SCRIPT, log="crowd")
    crowd.wait_log(rf"held {CROWD}", timeout=30)

    pings = a.ns.ping_stream(sb["ip"])
    started = time.monotonic()
    for _ in range(3):
        t = time.monotonic()
        status = a.status_json()
        assert status.get("state") == "conectado", f"kavo status failed under the crowd: {status}"
        assert time.monotonic() - t < 5, "kavo status took too long under the crowd"
    # The tunnel is untouched: pings go on answering while the crowd stays.
    wait_until(lambda: time.monotonic() - started > 3, 10, "a few seconds of pings")
    replies = pings.stop()
    assert len(replies) >= 5, f"only {len(replies)} ping replies under the crowd"
    assert proc.alive(), "the node died under the crowd"
    assert a.ns.link_exists(a.ifname)
