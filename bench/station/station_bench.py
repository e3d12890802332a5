#!/usr/bin/env python3
"""The production station's figures, each beside the machine's cores and load.

  station_bench.py PRAXLOAD MAKE_EXAMPLE [efficiency|soak|all]

efficiency: `praxload station` serving one `simulate --line-rate` port at
921600 baud, then 32 at once; each port's line efficiency (wire time of the
data area's bytes and the answers over the measured transfer time, as
bench/line/line_efficiency.sh has it) against the one port alone. Target:
the lowest of the 32 at least 0.97 of the one alone.

soak: 10,000 devices through one station at --time-scale 50, on 20 ports of
`simulate --after-download run`, each device followed by the next (SIGUSR1)
once the station says it left. Targets: 10,000 complete records in the log,
every line of it valid JSON, and the station's resident memory growing by
less than 4 MiB from the 500th record to the last.

Exits 1 when a figure misses its target. Figures depend on how busy the
machine is: each line gives the load average at its end.
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

PRAXLOAD, MAKE_EXAMPLE = sys.argv[1], sys.argv[2]
WHAT = sys.argv[3] if len(sys.argv) > 3 else "all"
RATE = 921600
missed = False


def machine():
    with open("/proc/loadavg") as f:
        load = f.read().split()[0]
    return f"load average {load}, {os.cpu_count()} cores"


def report(name, value, op, limit, detail):
    global missed
    met = value >= limit if op == "min" else value <= limit
    missed = missed or not met
    word = "least" if op == "min" else "most"
    shown = str(value) if isinstance(value, int) else f"{value:.4f}"
    print(f"{name} {shown} (target: at {word} {limit}; {detail}; {machine()}) {'met' if met else 'MISSED'}",
          flush=True)


def serve(count, work, *args):
    """Starts count simulators; returns their processes and paths."""
    servers, paths = [], []
    for i in range(count):
        out = open(os.path.join(work, f"server{i}.out"), "w+")
        servers.append(subprocess.Popen([PRAXLOAD, "simulate", *args], stdout=out, stderr=subprocess.DEVNULL))
        servers[-1].out = out
    for server in servers:
        for _ in range(200):
            server.out.seek(0)
            line = server.out.readline()
            if line.endswith("\n"):
                paths.append(line.strip())
                break
            time.sleep(0.05)
    return servers, paths


def stop(servers):
    for server in servers:
        server.send_signal(signal.SIGTERM)
    for server in servers:
        server.wait()


def efficiencies(work, count, image):
    servers, paths = serve(count, work, "--line-rate")
    ports = [arg for path in paths for arg in ("-p", path)]
    run = subprocess.run([PRAXLOAD, "station", image, *ports, "--baud", str(RATE), "--count", str(count), "--json"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, timeout=600)
    stop(servers)
    figures = {}
    for line in run.stdout.splitlines():
        event = json.loads(line)
        if event.get("event") != "result":
            continue
        if not event["ok"]:
            raise SystemExit(f"a download failed: {line}")
        wire = (event["bytes_sent"] + event["bytes_received"]) * 10 / RATE
        figures[event["port"]] = wire / event["transfer_seconds"]
    if len(figures) != count:
        raise SystemExit(f"{len(figures)} of {count} ports downloaded")
    return figures


def efficiency(work):
    image = os.path.join(work, "bench.prg")
    # Seven-bit segment lengths, about 3.5 s of transfer a port.
    subprocess.run([MAKE_EXAMPLE, image] + ["32512"] * 10, check=True, stdout=subprocess.DEVNULL)
    alone = list(efficiencies(work, 1, image).values())[0]
    many = efficiencies(work, 32, image)
    lowest = min(many.values())
    report("station_32x921600_ratio", lowest / alone, "min", 0.97,
           f"lowest of 32 ports {lowest:.4f}, highest {max(many.values()):.4f}, one port alone {alone:.4f}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def soak(work, devices=int(os.environ.get("SOAK_DEVICES", "10000")), port_count=20, scale="50"):
    image = os.path.join(work, "soak.prg")
    subprocess.run([MAKE_EXAMPLE, image, "100"], check=True, stdout=subprocess.DEVNULL)
    servers, paths = serve(port_count, work, "--after-download", "run", "--time-scale", scale, "--no-program-ms", "40")
    by_path = dict(zip(paths, servers))
    log = os.path.join(work, "soak.jsonl")
    ports = [arg for path in paths for arg in ("-p", path)]
    station = subprocess.Popen([PRAXLOAD, "station", image, *ports, "--count", str(devices), "--log", log, "--json",
                                "--time-scale", scale], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    start = time.monotonic()
    records = 0
    warm = None
    for line in station.stdout:
        if '"event":"record"' in line:
            records += 1
            if records == min(500, devices // 10):
                warm = rss_kib(station.pid)
        elif '"state":"left"' in line:
            by_path[json.loads(line)["port"]].send_signal(signal.SIGUSR1)
        elif '"event":"summary"' in line:
            end = rss_kib(station.pid)
            summary = json.loads(line)
    code = station.wait()
    seconds = time.monotonic() - start
    stop(servers)
    with open(log, "rb") as f:
        lines = f.read().split(b"\n")
    complete = 0
    valid = True
    for raw in lines[:-1]:
        try:
            complete += json.loads(raw)["ok"] is True
        except ValueError:
            valid = False
    detail = (f"{summary['ok']} ok and {summary['failed']} failed {json.dumps(summary['failures'])} in "
              f"{seconds:.0f} s on {port_count} ports at --time-scale {scale}, exit {code}")
    report("station_soak_complete_records", complete if valid else 0, "min", devices, detail)
    report("station_soak_rss_growth_mib", (end - warm) / 1024, "max", 4,
           f"resident {warm} KiB at the 500th record, {end} KiB at the last")


with tempfile.TemporaryDirectory() as work:
    if WHAT in ("efficiency", "all"):
        efficiency(work)
    if WHAT in ("soak", "all"):
        soak(work)
sys.exit(1 if missed else 0)
