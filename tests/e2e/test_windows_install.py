"""kavo.exe installs and uninstalls itself under Wine, which has a service control manager and a
registry: `install -quiet` copies the program and wintun.dll (the in-memory double) into the
program folder, registers the "SolvaneVPN" service, writes the uninstall entry and starts the
service, whose panel then answers `status`; `stop` and `start` control it; `install` again from the
installed copy updates it in place and asks for a viewer password; that password then guards
`uninstall`; `uninstall -quiet -purge` with it from the installed copy removes the service, the
entry, the Start menu folder and the state directory, and the program folder goes away once the
detached cmd.exe gets to it: the system's own cmd.exe, never a stand-in planted beside the program
or in the user's temporary folder (where the uninstallation moves its working folder). Likewise
`viewer`, with no browser installed, opens the page through the system's own rundll32.exe and the
handler for web addresses, not through a rundll32.exe planted beside the program or in the working
folder.

Wine's stand-ins for netsh and powershell.exe do nothing and succeed, so the install runs with
the recording tool doubles first on its PATH (the only place tools are looked for): they record
their arguments and fail, which shows that the firewall failures are ignored and the
shortcut failure is only logged. Wine keeps no recovery settings (ChangeServiceConfig2 answers
ERROR_INVALID_LEVEL for them); that failure is silent, as it must be.

Binaries: $KAVO_WINDOWS_BUILD, else $KAVO_BUILD/windows (default build/windows): kavo.exe,
fakes/wintun-full/wintun.dll, fakes/tools/{netsh,powershell}.exe and fakes/planted/cmd.exe (also
planted as rundll32.exe). Missing ones, or no Wine, skip the test."""

from __future__ import annotations

import base64
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

pytestmark = pytest.mark.wine

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KAVO_WINDOWS_BUILD", Path(os.environ.get("KAVO_BUILD", REPO / "build")) / "windows"))

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\SolvaneVPN"
UNINSTALL_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\SolvaneVPN"
INSTALLED = r"C:\Program Files\SolvaneVPN\kavo.exe"
MENU = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\Solvane VPN"
LOG_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "


class Wine:
    """One private Wine prefix under the test's temporary folder."""

    def __init__(self, root: Path):
        self.prefix = root / "prefix"
        self.env = dict(os.environ, WINEPREFIX=str(self.prefix), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # Without a display a message box returns at once (as if closed) instead of waiting.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        subprocess.run(["wineboot", "-i"], env=self.env, capture_output=True, timeout=120, check=True)
        # The prefix's first server must be gone before the next starts, or a second services.exe
        # comes up beside the first and each answers every other request.
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)
        self.keep()

    def keep(self):
        # Wine ends services.exe and its services when no other process is left in the prefix, so a
        # command prompt waits on its input for as long as the test runs. Nothing else may start
        # until its services.exe is up: two processes starting the server at once can bring up two.
        self.keeper = subprocess.Popen(["wine", "cmd.exe"], env=self.env, stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert poll(self.services_running, 30), "services.exe does not start"

    def services_running(self) -> bool:
        """Whether this prefix's services.exe runs."""
        mark = b"WINEPREFIX=" + str(self.prefix).encode() + b"\0"
        for proc in Path("/proc").iterdir():
            try:
                if b"services.exe" in (proc / "cmdline").read_bytes() and mark in (proc / "environ").read_bytes():
                    return True
            except OSError:
                continue
        return False

    def restart(self):
        """Ends every process of the prefix, as a reboot would; services.exe reads the services'
        configuration from the registry again when it next starts."""
        self.close()
        subprocess.run(["wineserver", "-w"], env=self.env, capture_output=True, timeout=60)

    def c(self, windows_path: str) -> Path:
        """The Linux path of a path on drive C:."""
        assert windows_path[:3].upper() == "C:\\"
        return self.prefix / "drive_c" / windows_path[3:].replace("\\", "/")

    def run(self, *args: str, env: dict | None = None, timeout: float = 60, cwd: Path | None = None
            ) -> subprocess.CompletedProcess:
        return subprocess.run(["wine", *args], env={**self.env, **(env or {})}, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=timeout, cwd=cwd)

    def kavo(self, exe: str, *args: str, env: dict | None = None, input: bytes | None = None,
             cwd: Path | None = None) -> subprocess.CompletedProcess:
        if input is None:
            return self.run(exe, *args, env=env, cwd=cwd)
        return subprocess.run(["wine", exe, *args], env={**self.env, **(env or {})}, capture_output=True,
                              input=input, timeout=60)

    def registry(self, key: str, out: Path) -> dict[str, str] | None:
        """The values of a registry key (exported, since reg query prints in the console's code
        page), as name -> the exported data text; None when the key does not exist."""
        res = self.run("reg", "export", key, "Z:" + str(out).replace("/", "\\"), "/y")
        if res.returncode != 0 or not out.exists():
            return None
        values = {}
        for line in out.read_bytes().decode("utf-16").splitlines():
            m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(.*)', line)
            if m:
                data = m.group(2)
                if data.startswith('"'):
                    data = re.sub(r"\\(.)", r"\1", data[1:-1])
                values[m.group(1)] = data
        return values

    def service_state(self) -> int | None:
        res = self.run("sc", "query", "SolvaneVPN", timeout=20)
        m = re.search(rb"STATE\s*:\s*(\d)", res.stdout)
        return int(m.group(1)) if m else None

    def close(self):
        self.keeper.stdin.close()
        try:
            self.keeper.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.keeper.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=30)


def build_file(relative: str) -> Path:
    path = BUILD / relative
    if not path.is_file():
        pytest.skip(f"not built: {path}")
    return path


def poll(what, timeout: float, every: float = 0.25):
    deadline = time.monotonic() + timeout
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(every)


@pytest.fixture
def wine(tmp_path):
    if not shutil.which("wine") or not shutil.which("wineboot"):
        pytest.skip("wine is not installed")
    w = Wine(tmp_path)
    yield w
    w.close()


def state_dir_of_service(wine: Wine) -> str:
    # Wine gives services a ProgramData of C:\users\Public, unlike every other process, so the
    # service keeps its state there.
    for candidate in (r"C:\ProgramData\SolvaneVPN", r"C:\users\Public\SolvaneVPN"):
        if wine.c(candidate + r"\admin.key").exists():
            return candidate
    return ""


def status_answers(wine: Wine) -> bool:
    state = state_dir_of_service(wine)
    if not state:
        return False
    res = wine.kavo(INSTALLED, "status", "-state", state)
    return res.returncode == 0 and "Estado: " in res.stdout.decode()


def dialog_answering(password: str | None, log: str) -> dict:
    """The environment in which the recording powershell.exe answers every dialog with `password`
    (None: the user cancels)."""
    env = {"WINEPATH": r"C:\descargas", "KAVO_FAKE_TOOL_LOG": log}
    if password is None:
        env["KAVO_FAKE_TOOL_EXIT"] = "1"
    else:
        env["KAVO_FAKE_TOOL_STDOUT"] = base64.b64encode(password.encode()).decode()
    return env


def scripts_run(log: Path) -> list[str]:
    """The PowerShell scripts that the recording tool was given, decoded."""
    if not log.exists():
        return []
    calls = [line.split("\t") for line in log.read_text(encoding="utf-8").splitlines()]
    return [base64.b64decode(c[7]).decode("utf-16-le") for c in calls if c[0] == "powershell"]


def test_install_control_and_uninstall(wine, tmp_path):
    exe = build_file("src/cmd/kavo/kavo.exe")
    wintun = build_file("fakes/wintun-full/wintun.dll")
    tools = [build_file(f"fakes/tools/{t}.exe") for t in ("netsh", "powershell")]
    download = wine.c(r"C:\descargas")
    download.mkdir()
    for f in (exe, wintun, *tools):
        shutil.copy(f, download)
    tool_log = download / "tools.log"

    res = wine.kavo(r"C:\descargas\kavo.exe", "install", "-quiet", "-server", "vpn.example.org",
                    env={"WINEPATH": r"C:\descargas", "KAVO_FAKE_TOOL_LOG": r"C:\descargas\tools.log",
                         "KAVO_FAKE_TOOL_EXIT": "3"})
    err = res.stderr.decode()
    assert res.returncode == 0, err
    # Only the shortcut failure is reported; the firewall failures and the recovery settings that
    # Wine refuses are ignored.
    lines = err.splitlines()
    assert len(lines) == 1 and re.fullmatch(LOG_LINE + r"accesos directos: .+", lines[0]), err

    assert (wine.c(INSTALLED)).read_bytes() == exe.read_bytes()
    assert (wine.c(r"C:\Program Files\SolvaneVPN\wintun.dll")).read_bytes() == wintun.read_bytes()
    assert wine.c(MENU).is_dir()

    calls = [line.split("\t") for line in tool_log.read_text(encoding="utf-8").splitlines()]
    assert calls[:2] == [
        ["netsh", "advfirewall", "firewall", "delete", "rule", "name=Solvane VPN (programa)"],
        ["netsh", "advfirewall", "firewall", "add", "rule", "name=Solvane VPN (programa)", "dir=in", "action=allow",
         "program=" + INSTALLED, "protocol=udp", "profile=any", "enable=yes"],
    ]
    shell = calls[2]
    assert shell[:7] == ["powershell", "-STA", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                         "-EncodedCommand"]
    script = base64.b64decode(shell[7]).decode("utf-16-le")
    assert script.startswith("$w = New-Object -ComObject WScript.Shell\n")
    assert (f"$s = $w.CreateShortcut('{MENU}\\Solvane VPN - Cambiar contraseña.lnk'); "
            f"$s.TargetPath = '{INSTALLED}'; $s.Arguments = 'set-password'; "
            r"$s.WorkingDirectory = 'C:\Program Files\SolvaneVPN'; "
            f"$s.IconLocation = '{INSTALLED},0'; $s.Description = 'Cambiar la contraseña del visor'; $s.Save()\n"
            ) in script
    assert len(calls) == 3, calls

    service = wine.registry(SERVICE_KEY, tmp_path / "service.reg")
    assert service is not None
    # The self-hoster's server is the service's default for joins that name none.
    assert service["ImagePath"] == f'"{INSTALLED}" service -server https://vpn.example.org'
    assert service["DisplayName"] == "Solvane VPN"
    assert service["Description"] == ("Red privada virtual de Solvane Informática. "
                                      "Mantiene este equipo conectado a su red Solvane VPN.")
    assert service["Start"] == "dword:00000002"  # automatic
    assert service["Type"] == "dword:00000010"  # own process
    assert service["ErrorControl"] == "dword:00000001"
    assert service["ObjectName"] == "LocalSystem"

    entry = wine.registry(UNINSTALL_KEY, tmp_path / "uninstall.reg")
    assert entry is not None
    assert {k: entry[k] for k in ("DisplayName", "DisplayVersion", "Publisher", "DisplayIcon", "InstallLocation",
                                  "UninstallString", "NoModify", "NoRepair")} == {
        "DisplayName": "Solvane VPN", "DisplayVersion": "0.5.2", "Publisher": "Solvane Informática",
        "DisplayIcon": INSTALLED, "InstallLocation": r"C:\Program Files\SolvaneVPN",
        "UninstallString": f'"{INSTALLED}" uninstall', "NoModify": "dword:00000001", "NoRepair": "dword:00000001"}
    assert entry["EstimatedSize"] == "dword:%08x" % (exe.stat().st_size // 1024)
    assert "QuietUninstallString" not in entry

    assert wine.service_state() == 4
    assert poll(lambda: status_answers(wine), 15), "the service's panel does not answer"
    status = wine.kavo(INSTALLED, "status", "-json", "-state", state_dir_of_service(wine))
    assert json.loads(status.stdout)["default_server"] == "https://vpn.example.org", status

    # Without a browser the viewer opens through the system's handler for web addresses (here a
    # recording stand-in), by the system folder's rundll32.exe: never one planted beside the
    # program or in the working folder, where a search for "rundll32" would look first.
    shutil.copy(tools[0], download / "navegador.exe")
    handler = r'"C:\descargas\navegador.exe" "%1"'
    res = wine.run("reg", "add", r"HKCR\http\shell\open\command", "/ve", "/d", handler, "/f")
    assert res.returncode == 0, res.stderr.decode()
    for folder in (wine.c(INSTALLED).parent, download):
        shutil.copy(build_file("fakes/planted/cmd.exe"), folder / "rundll32.exe")
    viewer_log = download / "viewer.log"
    res = wine.kavo(INSTALLED, "viewer", env={"KAVO_FAKE_TOOL_LOG": r"C:\descargas\viewer.log"}, cwd=download)
    assert res.returncode == 0, res.stderr.decode()
    opened = poll(lambda: viewer_log.exists() and viewer_log.read_text(encoding="utf-8").splitlines(), 30)
    assert opened == ["navegador\thttp://127.0.0.1:7781/"], opened

    res = wine.kavo(INSTALLED, "stop")
    assert res.returncode == 0, res.stderr.decode()
    assert wine.service_state() == 1
    res = wine.kavo(INSTALLED, "start")
    assert res.returncode == 0, res.stderr.decode()
    assert wine.service_state() == 4
    assert poll(lambda: status_answers(wine), 15), "the panel does not come back after start"

    # Someone makes the service manual and its errors ignored, behind the installer's back.
    wine.restart()
    edit = " & ".join(f"reg add {SERVICE_KEY} /v {name} /t REG_DWORD /d {value} /f"
                      for name, value in (("Start", 3), ("ErrorControl", 0)))
    assert wine.run("cmd.exe", "/c", edit).returncode == 0
    wine.restart()
    wine.keep()
    assert wine.service_state() == 1, "a manual service stays stopped"

    # Installing again from the installed copy (an update in place) copies nothing, asks for the
    # missing viewer password in its dialog, registers the service again (automatic again, the
    # error control kept; stopped, it tells no server to keep) and leaves it running.
    res = wine.kavo(INSTALLED, "install", env=dialog_answering("secreta1", r"C:\descargas\install.log"))
    assert res.returncode == 0, res.stderr.decode()
    dialog = scripts_run(download / "install.log")[0]
    assert "Add-Label 'Crea la contraseña del visor' 20 16 380 22" in dialog
    assert "$first.Text.Length -lt 6)" in dialog and "__" not in dialog
    assert wine.c(INSTALLED).read_bytes() == exe.read_bytes()
    again = wine.registry(SERVICE_KEY, tmp_path / "service-again.reg")
    assert again["ImagePath"] == f'"{INSTALLED}" service'
    assert (again["Start"], again["ErrorControl"], again["ObjectName"]) == ("dword:00000002", "dword:00000000",
                                                                            "LocalSystem")
    assert wine.service_state() == 4
    assert poll(lambda: status_answers(wine), 15), "the panel does not come back after the update"

    # Now a viewer password guards the uninstallation: a wrong one in a file, three wrong ones in
    # the dialog and a cancelled dialog leave everything in place.
    wrong = wine.c(r"C:\descargas\mal.txt")
    wrong.write_text("mal\r\n")
    res = wine.kavo(INSTALLED, "uninstall", "-quiet", "-password-file", r"C:\descargas\mal.txt")
    assert res.returncode == 1
    assert res.stderr.decode().endswith("error: la contraseña no es correcta: no se ha desinstalado Solvane VPN\n")
    assert not wrong.exists(), "the password file is deleted after reading"
    res = wine.kavo(INSTALLED, "uninstall", env=dialog_answering("mal", r"C:\descargas\uninstall.log"))
    assert res.returncode == 1
    assert res.stderr.decode().endswith("error: la contraseña no es correcta: no se ha desinstalado Solvane VPN\n")
    asked = scripts_run(download / "uninstall.log")
    assert len(asked) == 3 and "Add-Label 'Desinstalar Solvane VPN' 20 16 380 22" in asked[0]
    res = wine.kavo(INSTALLED, "uninstall", env=dialog_answering(None, r"C:\descargas\cancel.log"))
    assert res.returncode == 0 and res.stderr == b"", res.stderr.decode()
    assert len(scripts_run(download / "cancel.log")) == 1
    assert wine.service_state() == 4 and wine.c(INSTALLED).exists()

    # A stand-in cmd.exe that records being run waits beside the program and in the temporary folder.
    temp = wine.run("cmd.exe", "/c", "echo %TEMP%").stdout.decode().strip()
    planted = [wine.c(INSTALLED).parent / "cmd.exe", wine.c(temp) / "cmd.exe"]
    for place in planted:
        shutil.copy(build_file("fakes/planted/cmd.exe"), place)
    planted_log = download / "planted.log"
    res = wine.kavo(INSTALLED, "uninstall", "-quiet", "-purge", "-password-stdin", input=b"secreta1\n",
                    env={"KAVO_FAKE_TOOL_LOG": r"C:\descargas\planted.log"})
    assert res.returncode == 0, res.stderr.decode()
    assert res.stderr == b"" and res.stdout == b""
    assert wine.service_state() is None
    assert wine.registry(SERVICE_KEY, tmp_path / "service-after.reg") is None
    assert wine.registry(UNINSTALL_KEY, tmp_path / "uninstall-after.reg") is None
    assert not wine.c(MENU).exists()
    assert not wine.c(r"C:\ProgramData\SolvaneVPN").exists()
    # The detached cmd.exe takes the folder once this process has released kavo.exe; its 60
    # rounds last about a minute.
    assert poll(lambda: not wine.c(r"C:\Program Files\SolvaneVPN").exists(), 60, every=0.5), \
        "the program folder is still there"
    assert not planted_log.exists(), planted_log.read_text(encoding="utf-8")
