"""kavo-wg as a program: detaching, refusing bad starts, and cleaning up on every way out."""

from __future__ import annotations

import signal
import subprocess

import pytest

from netns import wait_until
from wgnode import SOCKET_DIR, WgNode

pytestmark = pytest.mark.tooling


def test_detaches_once_ready_and_exits_when_the_interface_is_deleted(lab, bin_path):
    ns = lab.namespace("n")
    ifname = lab.unique("wg")
    sock = SOCKET_DIR / f"{ifname}.sock"
    res = ns.run(bin_path("kavo-wg"), ifname, timeout=10)
    assert res.returncode == 0, res.stderr
    # The starting process returns only when the interface and the socket are there.
    assert ns.link_exists(ifname)
    assert sock.exists()
    assert ns.run("wg", "show", ifname, "listen-port").stdout.strip().isdigit()
    assert len(ns.pids()) == 1, "not one background process"

    ns.run("ip", "link", "delete", ifname)
    wait_until(lambda: not ns.pids(), 5,
               "kavo-wg to exit after its interface was deleted")
    assert not sock.exists(), "the socket outlived the process"


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_a_termination_signal_removes_socket_and_interface(lab, bin_path, sig):
    ns = lab.namespace("n")
    node = WgNode(lab, ns, "kavo", "10.201.0.1/24", "10.200.0.1")
    node.setup()
    assert node.proc.stop(sig, timeout=5) == 0, node.proc.log()
    assert not node.socket.exists()
    assert not ns.link_exists(node.ifname)


def test_refuses_an_interface_that_is_already_served(lab, bin_path):
    ns = lab.namespace("n")
    node = WgNode(lab, ns, "kavo", "10.201.0.1/24", "10.200.0.1")
    for args in ([node.ifname], ["-f", node.ifname]):
        res = ns.run(bin_path("kavo-wg"), *args, check=False, timeout=10)
        assert res.returncode == 1, res
        assert res.stderr.strip(), "no reason given"
    assert node.proc.alive() and node.socket.exists(), "the running instance was disturbed"


@pytest.mark.parametrize("args", [[], ["-x", "wg0"], ["a", "b"]])
def test_usage_errors(bin_path, args):
    res = subprocess.run([bin_path("kavo-wg"), *args], capture_output=True, text=True, timeout=10)
    assert res.returncode == 2
    assert res.stderr.startswith("uso: kavo-wg")


def test_reports_configuration_errors_to_wg(lab, bin_path):
    ns = lab.namespace("n")
    node = WgNode(lab, ns, "kavo", "10.201.0.1/24", "10.200.0.1")
    res = node.wg("set", node.ifname, "peer", "not-a-key", check=False)
    assert res.returncode != 0
    # A bad request changes nothing and the device keeps serving.
    node.setup()
    assert node.wg("show", node.ifname, "listen-port").stdout.strip() == str(node.port)
